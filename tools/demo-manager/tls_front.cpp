// SPDX-License-Identifier: MIT
#include "tls_front.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace demo {

namespace {

// Reports the earliest entry of this thread's OpenSSL error queue and keeps "unknown error" when
// the queue is empty.
std::string last_error(const std::string &what) {
  char text[256] = "unknown error";
  const unsigned long error = ERR_get_error();
  if (error)
    ERR_error_string_n(error, text, sizeof text);
  // Drops the entries behind the one taken, so that a later failure on this thread is not reported
  // with an old reason.
  ERR_clear_error();
  return what + ": " + text;
}

bool nonblocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// What a non-blocking SSL call that did not complete waits for: POLLIN, POLLOUT, or 0 when it
// failed for good.
short wants(SSL *ssl, int rc) {
  switch (SSL_get_error(ssl, rc)) {
  case SSL_ERROR_WANT_READ:
    return POLLIN;
  case SSL_ERROR_WANT_WRITE:
    return POLLOUT;
  default:
    return 0;
  }
}

// Relays between the TLS side and the plain end until the plain side has closed and everything
// it sent has gone out, or a wait runs past timeout_ms, or either side breaks.
void relay(SSL *ssl, int fd, int plain, int timeout_ms) {
  std::string to_plain, to_tls;
  bool client_done = false, plain_done = false, plain_shut = false;
  // TLS reads and writes can each need the opposite direction of the socket, so the direction they
  // asked for is carried into the next poll.
  short tls_wants = 0;
  char buffer[16384];
  for (;;) {
    if (client_done && to_plain.empty() && !plain_shut) {
      shutdown(plain, SHUT_WR);
      plain_shut = true;
    }
    // Tested before polling, so the last bytes of the plain side have gone into the TLS connection
    // before the loop ends.
    if (plain_done && to_tls.empty())
      break;
    pollfd fds[2] = {{fd, 0, 0}, {plain, 0, 0}};
    fds[0].events =
        static_cast<short>((client_done ? 0 : POLLIN) | tls_wants | (to_tls.empty() ? 0 : POLLOUT));
    fds[1].events =
        static_cast<short>((plain_done ? 0 : POLLIN) | (to_plain.empty() ? 0 : POLLOUT));
    const int ready = poll(fds, 2, timeout_ms);
    if (ready < 0 && errno == EINTR)
      continue;
    if (ready <= 0)
      break;
    tls_wants = 0;
    // Reads until OpenSSL would block: bytes it has already taken off the socket and holds inside
    // the SSL do not make poll report fd as readable.
    while (!client_done) {
      size_t got = 0;
      const int rc = SSL_read_ex(ssl, buffer, sizeof buffer, &got);
      if (rc == 1) {
        to_plain.append(buffer, got);
        continue;
      }
      const short more = wants(ssl, rc);
      if (more == 0)
        client_done = true; // its close_notify, its end of stream, or a broken connection
      else if (more == POLLOUT)
        tls_wants = POLLOUT;
      break;
    }
    while (!to_plain.empty()) {
      // What the plain end does not take now stays in to_plain, which makes the next poll ask for
      // POLLOUT there.
      const ssize_t n = send(plain, to_plain.data(), to_plain.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n <= 0)
        break;
      to_plain.erase(0, static_cast<size_t>(n));
    }
    while (!plain_done) {
      const ssize_t n = recv(plain, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) {
        to_tls.append(buffer, static_cast<size_t>(n));
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
        plain_done = true;
      break;
    }
    while (!to_tls.empty()) {
      size_t written = 0;
      // After a call that would block, the retry starts with the same bytes, but to_tls may have
      // grown and moved meanwhile; the modes set on the context allow that.
      const int rc = SSL_write_ex(ssl, to_tls.data(), to_tls.size(), &written);
      if (rc == 1) {
        to_tls.erase(0, written);
        continue;
      }
      const short more = wants(ssl, rc);
      if (more == 0)
        return; // the client is gone: nothing more can reach it
      tls_wants |= more;
      break;
    }
  }
  SSL_shutdown(ssl);
}

} // namespace

TlsFront::TlsFront(const std::string &cert_file, const std::string &key_file) {
  SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) {
    error_ = last_error("TLS");
    return;
  }
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // Partial writes let relay() erase just what went out. The moving buffer mode is needed because
  // relay() retries from a std::string whose storage can change between calls; without it OpenSSL
  // rejects the retry.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // A client that drops the connection without a close_notify counts as an ordinary end of stream.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  if (SSL_CTX_use_certificate_chain_file(ctx, cert_file.c_str()) != 1) {
    error_ = last_error("cannot use certificate " + cert_file);
  } else if (SSL_CTX_use_PrivateKey_file(ctx, key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    error_ = last_error("cannot use key " + key_file);
  } else if (SSL_CTX_check_private_key(ctx) != 1) {
    error_ = last_error("the key does not match the certificate");
  } else {
    // ctx_ is set only once the certificate and key are loaded and match, so ok() stays false on
    // each failure path, where the context is freed below.
    ctx_ = ctx;
    return;
  }
  SSL_CTX_free(ctx);
}

TlsFront::~TlsFront() { SSL_CTX_free(static_cast<SSL_CTX *>(ctx_)); }

bool TlsFront::serve(int fd, int timeout_ms, const std::function<void(int)> &serve_plain,
                     std::string *why) const {
  SSL *ssl = SSL_new(static_cast<SSL_CTX *>(ctx_));
  // SSL_set_fd leaves the descriptor with the caller, so the SSL_free calls here do not close fd.
  if (!ssl || !nonblocking(fd) || SSL_set_fd(ssl, fd) != 1) {
    *why = last_error("TLS");
    SSL_free(ssl);
    return false;
  }
  SSL_set_accept_state(ssl);
  for (;;) {
    const int rc = SSL_do_handshake(ssl);
    if (rc == 1)
      break;
    const short more = wants(ssl, rc);
    // timeout_ms bounds each wait, not the whole handshake: with 5000, three waits may take up to
    // 15 seconds.
    pollfd p{fd, more, 0};
    if (more == 0 || poll(&p, 1, timeout_ms) <= 0) {
      *why = more == 0 ? last_error("TLS handshake failed") : "TLS handshake: no answer in time";
      SSL_free(ssl);
      return false;
    }
  }
  int pair[2];
  // Only the relay's end is made non-blocking; serve_plain gets an ordinary blocking socket.
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0 || !nonblocking(pair[1])) {
    *why = std::string("socketpair: ") + std::strerror(errno);
    SSL_free(ssl);
    return false;
  }
  // The relay needs its own thread because serve_plain runs on this one. The lambda borrows ssl,
  // pair and the arguments by reference, which holds because it is joined before they go away.
  std::thread relaying([&] { relay(ssl, fd, pair[1], timeout_ms); });
  serve_plain(pair[0]);
  // The plain side is done: what it sent is relayed, then the relay ends.
  close(pair[0]);
  // The relay still uses ssl and pair[1] until it ends, so both are released only after the join.
  relaying.join();
  close(pair[1]);
  SSL_free(ssl);
  return true;
}

} // namespace demo

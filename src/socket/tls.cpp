// SPDX-License-Identifier: MIT
#include "socket/tls.h"

#include <arpa/inet.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "util/mutex.h"
#include "util/strings.h"

struct QrxTls {
  SSL *ssl = nullptr;
  qrx_socket sock = QRX_INVALID_SOCKET;
  short wants = 0;
  bool eof = false; // the socket has given its end of stream
};

namespace {

// The contexts are made once per CA file (null: the system's store) and kept until the last
// clean-up: loading a store costs milliseconds, a handshake from a kept context does not. The
// lock is held only to look one up or to keep a new one, never while a store loads.
struct Context {
  QrxText caFile;
  SSL_CTX *ctx = nullptr;
  Context *next = nullptr;
};
qrx_mutex contexts_lock = QRX_MUTEX_INITIALIZER;
Context *contexts = nullptr;
BIO_METHOD *socket_method = nullptr;

// A child of fork() must not inherit the lock held by a thread it does not have. The fork does
// not wait for the lock (a call holding the client lock may be waiting for it); the list it
// guards is whole at every single write, so the child may take it as it finds it.
void fork_child() { qrx_mutex_reset(&contexts_lock); }
pthread_once_t fork_handlers_once = PTHREAD_ONCE_INIT;
void set_fork_handlers() { pthread_atfork(nullptr, nullptr, fork_child); }

bool same_file(const char *a, const char *b) {
  return (!a && !b) || (a && b && std::strcmp(a, b) == 0);
}

// The reason of OpenSSL's last error on this thread, or fallback.
QrxText openssl_reason(const char *what, const char *fallback) {
  const unsigned long error = ERR_peek_last_error();
  const char *reason = error ? ERR_reason_error_string(error) : nullptr;
  return qrx_str_format("%s: %s", what, reason ? reason : fallback);
}

// The socket under TLS is read and written with recv and send, not read and write: a Manager that
// resets the connection must not raise SIGPIPE in the caller's process.
int bio_write(BIO *bio, const char *data, int length) {
  QrxTls *tls = static_cast<QrxTls *>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  const ssize_t n = send(tls->sock, data, static_cast<size_t>(length), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
    BIO_set_retry_write(bio);
  return static_cast<int>(n);
}

int bio_read(BIO *bio, char *data, int length) {
  QrxTls *tls = static_cast<QrxTls *>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  const ssize_t n = recv(tls->sock, data, static_cast<size_t>(length), MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
    BIO_set_retry_read(bio);
  if (n == 0)
    tls->eof = true;
  return static_cast<int>(n);
}

long bio_ctrl(BIO *bio, int command, long, void *) {
  switch (command) {
  case BIO_CTRL_FLUSH:
    return 1;
  case BIO_CTRL_EOF:
    return static_cast<QrxTls *>(BIO_get_data(bio))->eof ? 1 : 0;
  default:
    return 0;
  }
}

int bio_create(BIO *bio) {
  BIO_set_init(bio, 1);
  return 1;
}

BIO_METHOD *make_method() {
  BIO_METHOD *method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "quorix socket");
  if (!method)
    return nullptr;
  if (!BIO_meth_set_write(method, bio_write) || !BIO_meth_set_read(method, bio_read) ||
      !BIO_meth_set_ctrl(method, bio_ctrl) || !BIO_meth_set_create(method, bio_create)) {
    BIO_meth_free(method);
    return nullptr;
  }
  return method;
}

SSL_CTX *make_context(const char *caFile, QrxText *reason) {
  SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) {
    *reason = openssl_reason("context", "out of memory");
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // Many servers close without a close_notify; the answer's own framing says whether it is whole.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  const int loaded = caFile ? SSL_CTX_load_verify_locations(ctx, caFile, nullptr)
                            : SSL_CTX_set_default_verify_paths(ctx);
  if (loaded != 1) {
    QrxText what(caFile ? qrx_str_format("cannot read CA file %s", caFile)
                        : qrx_str_dup("cannot read the system's CA store"));
    *reason = openssl_reason(what ? what.get() : "CA", "no certificate");
    SSL_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

// The context for caFile, with a reference of the caller's own (SSL_CTX_free), or null.
SSL_CTX *context_for(const char *caFile, QrxText *reason) {
  pthread_once(&fork_handlers_once, set_fork_handlers);
  {
    QrxLock lock(&contexts_lock);
    if (!socket_method && !(socket_method = make_method())) {
      *reason = qrx_str_dup("out of memory");
      return nullptr;
    }
    for (Context *c = contexts; c; c = c->next)
      if (same_file(c->caFile.get(), caFile)) {
        SSL_CTX_up_ref(c->ctx);
        return c->ctx;
      }
  }
  ERR_clear_error();
  SSL_CTX *made = make_context(caFile, reason);
  if (!made)
    return nullptr;
  QrxLock lock(&contexts_lock);
  for (Context *c = contexts; c; c = c->next)
    if (same_file(c->caFile.get(), caFile)) {
      // Another thread kept one meanwhile.
      SSL_CTX_free(made);
      SSL_CTX_up_ref(c->ctx);
      return c->ctx;
    }
  void *block = qrx_mem_alloc(sizeof(Context));
  QrxText copy = caFile ? qrx_str_dup(caFile) : QrxText();
  if (!block || (caFile && !copy)) {
    qrx_mem_free(block);
    // Not kept, but good for this call.
    return made;
  }
  Context *kept = new (block) Context();
  kept->caFile = std::move(copy);
  kept->ctx = made;
  kept->next = contexts;
  contexts = kept;
  SSL_CTX_up_ref(made);
  return made;
}

// Sets the name that the certificate must carry, and sends it as the server name when it is no
// address.
bool set_peer_name(SSL *ssl, const char *host) {
  char name[256];
  const size_t length = std::strlen(host);
  if (length >= sizeof name)
    return false;
  if (host[0] == '[' && length >= 2 && host[length - 1] == ']') {
    std::memcpy(name, host + 1, length - 2);
    name[length - 2] = '\0';
  } else {
    std::memcpy(name, host, length + 1);
  }
  unsigned char address[sizeof(in6_addr)];
  if (inet_pton(AF_INET, name, address) == 1 || inet_pton(AF_INET6, name, address) == 1)
    return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name) == 1;
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  return SSL_set_tlsext_host_name(ssl, name) == 1 && SSL_set1_host(ssl, name) == 1;
}

// What an SSL call that did not complete means: 0 to go on later (wants set), -1 failed.
int went_on(QrxTls *tls, int rc) {
  switch (SSL_get_error(tls->ssl, rc)) {
  case SSL_ERROR_WANT_READ:
    tls->wants = POLLIN;
    return 0;
  case SSL_ERROR_WANT_WRITE:
    tls->wants = POLLOUT;
    return 0;
  default:
    tls->wants = 0;
    return -1;
  }
}

QrxText handshake_reason(QrxTls *tls, int rc) {
  const long verified = SSL_get_verify_result(tls->ssl);
  if (verified != X509_V_OK)
    return qrx_str_format("certificate verify failed: %s", X509_verify_cert_error_string(verified));
  if (ERR_peek_last_error())
    return openssl_reason("handshake failed", "unknown error");
  if (SSL_get_error(tls->ssl, rc) == SSL_ERROR_SYSCALL && errno != 0)
    return qrx_str_format("handshake failed: %s", std::strerror(errno));
  return qrx_str_dup("handshake failed: the connection closed");
}

} // namespace

QrxTls *qrx_tls_start(qrx_socket sock, const char *host, const char *caFile, QrxText *reason) {
  if (sock == QRX_INVALID_SOCKET || !host) {
    *reason = qrx_str_dup("no connection");
    return nullptr;
  }
  SSL_CTX *ctx = context_for(caFile, reason);
  if (!ctx)
    return nullptr;
  void *block = qrx_mem_alloc(sizeof(QrxTls));
  QrxTls *tls = block ? new (block) QrxTls() : nullptr;
  BIO *bio = tls ? BIO_new(socket_method) : nullptr;
  if (tls) {
    tls->sock = sock;
    tls->ssl = bio ? SSL_new(ctx) : nullptr;
  }
  SSL_CTX_free(ctx);
  if (!tls || !tls->ssl || !set_peer_name(tls->ssl, host)) {
    BIO_free(bio);
    qrx_tls_free(tls);
    *reason = qrx_str_dup("out of memory, or a name too long");
    return nullptr;
  }
  BIO_set_data(bio, tls);
  SSL_set_bio(tls->ssl, bio, bio);
  SSL_set_connect_state(tls->ssl);
  tls->wants = POLLOUT;
  return tls;
}

void qrx_tls_free(QrxTls *tls) {
  if (!tls)
    return;
  SSL_free(tls->ssl);
  tls->~QrxTls();
  qrx_mem_free(tls);
}

int qrx_tls_handshake(QrxTls *tls, QrxText *reason) {
  ERR_clear_error();
  errno = 0;
  const int rc = SSL_do_handshake(tls->ssl);
  if (rc == 1) {
    tls->wants = 0;
    return 1;
  }
  if (went_on(tls, rc) == 0)
    return 0;
  *reason = handshake_reason(tls, rc);
  return -1;
}

short qrx_tls_wants(const QrxTls *tls) { return tls ? tls->wants : 0; }

long qrx_tls_send_now(QrxTls *tls, const char *text, size_t length) {
  if (!tls || !text)
    return -1;
  size_t sent = 0;
  tls->wants = 0;
  while (sent < length) {
    ERR_clear_error();
    size_t written = 0;
    const int rc = SSL_write_ex(tls->ssl, text + sent, length - sent, &written);
    if (rc == 1) {
      sent += written;
      continue;
    }
    if (went_on(tls, rc) == 0)
      break;
    return -1;
  }
  return static_cast<long>(sent);
}

namespace {

// SSL_read as recv reads, for qrx_inbox_fill.
long tls_read(void *source, char *into, size_t room) {
  QrxTls *tls = static_cast<QrxTls *>(source);
  ERR_clear_error();
  size_t got = 0;
  const int rc = SSL_read_ex(tls->ssl, into, room, &got);
  if (rc == 1) {
    tls->wants = 0;
    return static_cast<long>(got);
  }
  const int error = SSL_get_error(tls->ssl, rc);
  if (error == SSL_ERROR_ZERO_RETURN) {
    tls->wants = 0;
    return 0;
  }
  if (went_on(tls, rc) == 0) {
    errno = EAGAIN;
    return -1;
  }
  if (errno == 0 || errno == EAGAIN || errno == EINTR)
    errno = ECONNRESET;
  return -1;
}

} // namespace

int qrx_tls_recv_into(QrxTls *tls, QrxInbox *inbox, uint64_t deadline, int *timedOut) {
  if (!tls) {
    *inbox = QrxInbox();
    if (timedOut)
      *timedOut = 0;
    return -1;
  }
  return qrx_inbox_fill(inbox, tls_read, tls, deadline, timedOut);
}

int qrx_tls_shutdown_send(QrxTls *tls, bool halfClose) {
  if (!tls)
    return -1;
  ERR_clear_error();
  const int rc = SSL_shutdown(tls->ssl);
  if (rc < 0 && went_on(tls, rc) == 0)
    return 0;
  tls->wants = 0;
  // A close_notify that could not be written is no reason to keep the socket's half-close back.
  if (halfClose && qrx_sock_shutdown_send(tls->sock) != 0)
    return -1;
  return rc >= 0 ? 1 : -1;
}

void qrx_tls_cleanup() {
  QrxLock lock(&contexts_lock);
  while (contexts) {
    Context *c = contexts;
    contexts = c->next;
    SSL_CTX_free(c->ctx);
    c->~Context();
    qrx_mem_free(c);
  }
  BIO_meth_free(socket_method);
  socket_method = nullptr;
}

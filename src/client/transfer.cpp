// SPDX-License-Identifier: MIT
#include "client/transfer.h"

#include <poll.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <strings.h>

#include "http/exchange.h"
#include "util/clock.h"
#include "util/strings.h"

namespace {

void finish(QrxTransfer *t, QrxTransfer::End end) {
  t->end = end;
  t->step = QrxTransfer::kDone;
  t->request.reset();
  qrx_connect_free(t->connecting);
  t->connecting = nullptr;
  qrx_tls_free(t->secure);
  t->secure = nullptr;
  if (t->sock == QRX_INVALID_SOCKET)
    return;
  // After the Manager's close there is nothing left to refuse.
  if (end == QrxTransfer::kReceived && !t->inbox.closed)
    qrx_sock_shutdown_recv(t->sock);
  // The rest of a request given up would only wait for a Manager that reads no more.
  if (t->early)
    qrx_sock_abort(t->sock);
  else
    qrx_sock_close(t->sock);
  t->sock = QRX_INVALID_SOCKET;
}

// Whether the sending side is shut once the request is out: in the classic profile, except
// through a tunnel, which a proxy closes at the half-close before the Manager has answered.
bool half_closes(const QrxTransfer *t) { return !t->standard && !(t->proxyHost && t->tunnel); }

bool passed(uint64_t deadline) {
  return deadline != 0 && qrx_time_left(deadline, qrx_clock_ms()) < 0;
}

// What the loop found ready on the transfer's socket.
short ready_on(const QrxTransfer *t, const pollfd *fds, int count) {
  for (int i = 0; i < count; ++i)
    if (fds[i].fd == t->sock)
      return fds[i].revents;
  return 0;
}

// How long the Manager's answer is in all, once its header block tells it; 0 until then, and for
// one whose length only its end shows.
size_t answer_size(const char *bytes, size_t length, void *framing) {
  HttpFraming *read = static_cast<HttpFraming *>(framing);
  static_cast<void>(httpcli_answer_complete(bytes, length, read));
  return read->headerEnd != 0 && read->sized ? read->end : 0;
}

int receive_some(QrxTransfer *t, int *timedOut) {
  t->inbox.sizer = answer_size;
  t->inbox.sizerContext = &t->framing;
  return t->secure ? qrx_tls_recv_into(t->secure, &t->inbox, t->deadline, timedOut)
                   : qrx_sock_recv_into(t->sock, &t->inbox, t->deadline, false, timedOut);
}

long send_some(QrxTransfer *t, const char *text, size_t length) {
  return t->secure ? qrx_tls_send_now(t->secure, text, length)
                   : qrx_sock_send_now(t->sock, text, length);
}

// A large answer's envelope is proven as it comes, between the pieces: the time the next piece
// takes to come is spent on the text that came, which the unwrap then does not read again.
void prove_some(QrxTransfer *t) {
  const size_t large = 256 * 1024;
  const HttpFraming &f = t->framing;
  if (f.headerEnd == 0 || !f.sized || f.end - f.headerEnd < large || t->proof.failed ||
      t->inbox.held() <= f.headerEnd)
    return;
  qrx_xml_soap_answer_prove(t->inbox.text() + f.headerEnd, t->inbox.held() - f.headerEnd,
                            &t->proof);
}

// Receives what has come, and ends the transfer once the answer is whole by its own framing (a
// Manager that keeps the connection open after a whole answer is not waited for), the Manager
// has closed, or the deadline has passed.
void receive(QrxTransfer *t) {
  int timedOut = 0;
  const int received = receive_some(t, &timedOut);
  if (received == 0)
    prove_some(t);
  if (received != 0 || httpcli_answer_complete(t->inbox.text(), t->inbox.held(), &t->framing)) {
    t->late = timedOut != 0;
    finish(t, QrxTransfer::kReceived);
  } else if (passed(t->deadline)) {
    t->inbox = QrxInbox();
    t->late = true;
    finish(t, QrxTransfer::kReceived);
  }
}

// The request has gone out (or could not): in the classic profile the sending side is closed,
// which tells a Manager that reads until the end of the stream that the request is whole. Over
// TLS that is the close_notify and then the socket's half-close, so that a TLS-terminating proxy
// passes the end on to the Manager behind it whichever of the two it acts on.
void sending_done(QrxTransfer *t) {
  // Through a tunnel the close_notify goes alone: the proxy sees no half-close, the Manager's TLS
  // side still sees the end of the request.
  if (t->secure && !t->standard) {
    if (qrx_tls_shutdown_send(t->secure, half_closes(t)) == 0 && !passed(t->deadline))
      return;
  } else if (half_closes(t)) {
    qrx_sock_shutdown_send(t->sock);
  }
  t->request.reset();
  t->step = QrxTransfer::kReceive;
  // What came before (with a tunnel's answer, or while the request went out) may be whole
  // already, and no more would come for it.
  if (t->inbox.held() != 0 &&
      httpcli_answer_complete(t->inbox.text(), t->inbox.held(), &t->framing)) {
    finish(t, QrxTransfer::kReceived);
    return;
  }
  // Otherwise the receive waits for the socket to be readable: a call in flight holds no receive
  // buffer until its answer comes.
  if (t->events && (passed(t->deadline) || t->inbox.held()))
    receive(t);
}

// Sends what the socket takes while watching for an answer that comes before the request has gone
// out: a proxy's refusal, or a Manager's fault. Such an answer is taken into the inbox; once it is
// whole (the Manager closed, or the answer's own framing says so while the Manager reads no more)
// the rest of the request is given up and that answer is the one read.
void send(QrxTransfer *t, short ready) {
  if ((ready & POLLIN) && !(ready & POLLOUT)) {
    int timedOut = 0;
    if (receive_some(t, &timedOut) != 0 || httpcli_answer_whole(t->inbox.text(), t->inbox.held())) {
      t->late = timedOut != 0;
      t->early = true;
      finish(t, QrxTransfer::kReceived);
      return;
    }
    // Over TLS a readable socket may hold only the handshake's late records.
    if (!t->secure || passed(t->deadline))
      return;
  }
  if (ready == 0 && !passed(t->deadline))
    return;
  const size_t length = std::strlen(t->request.get());
  const long n = ready == 0 ? 0 : send_some(t, t->request.get() + t->sent, length - t->sent);
  if (n > 0)
    t->sent += static_cast<size_t>(n);
  // What did not go out shows itself when the answer is read.
  if (n < 0 || t->sent == length || passed(t->deadline))
    sending_done(t);
}

// On to the sending, once the connection is there to carry the request.
void request_ready(QrxTransfer *t) {
  t->step = QrxTransfer::kSend;
  if (t->events)
    send(t, POLLOUT);
}

void unreachable(QrxTransfer *t, const QrxConnectEnd &why) {
  t->reason = qrx_sock_connect_failure(why,
                                       t->proxyHost ? t->proxyHost
                                       : t->named   ? t->named
                                                    : t->host,
                                       t->peer_port(), t->seconds);
  finish(t, QrxTransfer::kUnreachable);
}

// A TLS connection that could not be had: the Manager is as unreachable as one that refuses.
void unverified(QrxTransfer *t, const char *why) {
  t->reason = qrx_str_format("TLS with %s port %hu: %s", t->named ? t->named : t->host, t->port,
                             why ? why : "failed");
  finish(t, QrxTransfer::kUnreachable);
}

// Goes on with the handshake; nothing of the request goes out before the Manager is verified.
void handshake(QrxTransfer *t) {
  QrxText why;
  const int rc = qrx_tls_handshake(t->secure, &why);
  if (rc < 0) {
    unverified(t, why.get());
  } else if (rc > 0) {
    request_ready(t);
  } else if (passed(t->deadline)) {
    QrxText within(t->seconds > 0 ? qrx_str_format("no answer within %d s", t->seconds)
                                  : qrx_str_dup("no answer in time"));
    unverified(t, within.get());
  }
}

// Begins TLS with the Manager on the socket that leads to it; nothing of the request goes out
// before the Manager is verified.
void start_tls(QrxTransfer *t) {
  QrxText why;
  t->secure = qrx_tls_start(t->sock, t->host, t->caFile, &why);
  if (!t->secure) {
    unverified(t, why.get());
    return;
  }
  t->step = QrxTransfer::kHandshake;
  handshake(t);
}

// "host:port" of the Manager, as a tunnel and the standard Host name it.
QrxText authority(const QrxTransfer *t) {
  return qrx_str_format("%s:%hu", t->host, static_cast<unsigned short>(t->port));
}

// Makes the request for the Manager that the socket leads to (t->peer: the address reached, for
// the classic Host); false when memory runs out.
bool make_request(QrxTransfer *t) {
  HttpRequestShape shape;
  shape.standard = t->standard;
  QrxText address, target;
  // The fixed form names the peer's address; what a proxy is connected to is not the Manager.
  if (t->standard || t->proxyHost)
    address = authority(t);
  shape.host = address ? address.get() : t->peer.get();
  if (t->proxyHost && !t->tunnel) {
    target = qrx_str_format("http://%s%s", address.get(), kHttpManagerPath);
    if (!target)
      shape.host = nullptr;
    shape.target = target.get();
  }
  t->request = shape.host ? httpcli_build_request(t->document, shape) : nullptr;
  t->sent = 0;
  return t->request != nullptr;
}

// The request, once the socket leads to the Manager (directly, or through the tunnel): made for
// it, then over TLS the handshake, and then the sending.
void to_the_manager(QrxTransfer *t) {
  if (!make_request(t)) {
    finish(t, QrxTransfer::kUnsent);
    return;
  }
  if (!t->tls) {
    request_ready(t);
    return;
  }
  // Nothing can rightly come before the handshake: what a proxy sent after its answer is dropped.
  t->inbox = QrxInbox();
  start_tls(t);
}

void tunnel(QrxTransfer *t, short ready);

// The connection is there: to the Manager, or to a proxy that opens a tunnel to it first.
void connected(QrxTransfer *t) {
  t->peer = qrx_sock_peer_addr(t->sock);
  if (!t->peer && qrx_sock_errno() == ENOTCONN) {
    // The Manager has answered and reset the connection already: no request can go out, and what
    // it sent is the answer.
    qrx_sock_shutdown_send(t->sock);
    t->step = QrxTransfer::kReceive;
    return;
  }
  if (!t->proxyHost || !t->tunnel) {
    to_the_manager(t);
    return;
  }
  QrxText manager = authority(t);
  t->request = httpcli_build_connect(manager.get());
  t->sent = 0;
  if (!t->request) {
    finish(t, QrxTransfer::kUnsent);
    return;
  }
  t->step = QrxTransfer::kTunnel;
  if (t->events)
    tunnel(t, POLLOUT);
}

// A tunnel that the proxy did not give in time, or whose connection failed before its answer.
void no_tunnel(QrxTransfer *t) {
  const bool late = t->deadline != 0 && qrx_time_left(t->deadline, qrx_clock_ms()) < 0;
  t->reason = late ? qrx_str_format("no tunnel from proxy %s port %hu within %d s", t->proxyHost,
                                    t->proxyPort, t->seconds)
                   : qrx_str_format("proxy %s port %hu: the connection failed before the tunnel",
                                    t->proxyHost, t->proxyPort);
  finish(t, QrxTransfer::kUnreachable);
}

// The proxy's answer to CONNECT so far: on to the request once it is a 2xx, the end of the
// transfer when it is anything else or the proxy closed; false while it is not whole. Whatever
// came after the answer's blank line is the Manager's and stays in the inbox.
bool tunnel_answered(QrxTransfer *t, int received) {
  size_t end = 0;
  const int status =
      received < 0 ? 0 : httpcli_connect_answer(t->inbox.text(), t->inbox.held(), &end);
  if (status < 0 && received == 0)
    return false;
  if (status < 200 || status > 299) {
    t->tunnelStatus = status < 0 ? 0 : status;
    finish(t, QrxTransfer::kRefused);
    return true;
  }
  QrxBuffer &bytes = t->inbox.bytes;
  const size_t rest = bytes.length - end;
  std::memmove(bytes.block.get(), bytes.block.get() + end, rest);
  bytes.length = 0;
  qrx_buf_wrote(&bytes, rest);
  to_the_manager(t);
  return true;
}

// The tunnel through the proxy: CONNECT as the socket takes it, then its answer as it comes to
// its blank line, all within the deadline (a proxy that is late leaves the Manager unreachable).
void tunnel(QrxTransfer *t, short ready) {
  const size_t length = std::strlen(t->request.get());
  if (t->sent < length) {
    const long n = ready & POLLOUT
                       ? qrx_sock_send_now(t->sock, t->request.get() + t->sent, length - t->sent)
                       : 0;
    if (n < 0) {
      no_tunnel(t);
      return;
    }
    t->sent += static_cast<size_t>(n);
  } else if (ready != 0) {
    int timedOut = 0;
    const int received = qrx_sock_recv_into(t->sock, &t->inbox, t->deadline, false, &timedOut);
    if (!timedOut && tunnel_answered(t, received))
      return;
  }
  if (t->step == QrxTransfer::kTunnel && passed(t->deadline))
    no_tunnel(t);
}

// Whether the request goes out on the attempt itself, as soon as it is under way: plain HTTP
// straight to the Manager or to a proxy that forwards it. A Manager that answers at once then has
// the request when it first looks, where a wait for the connect first would cost it a sleep and a
// wake-up for every call. TLS and a tunnel have their own exchanges first.
bool sends_at_once(const QrxTransfer *t) { return !t->tls && !(t->proxyHost && t->tunnel); }

// The request for the address an attempt is about to connect to, made before its connect so that
// it goes out right after it (null when memory runs out: the request is then made once connected).
const char *request_for_attempt(void *context, const char *address, size_t *length) {
  QrxTransfer *t = static_cast<QrxTransfer *>(context);
  t->peer = qrx_str_dup(address);
  if (!t->peer || !make_request(t)) {
    t->peer.reset();
    t->request.reset();
    return nullptr;
  }
  *length = std::strlen(t->request.get());
  return t->request.get();
}

void start_connect(QrxTransfer *t) {
  t->sock = qrx_sock_create();
  if (t->sock == QRX_INVALID_SOCKET) {
    t->reason = qrx_sock_strerror(qrx_sock_errno());
    finish(t, QrxTransfer::kNoSocket);
    return;
  }
  QrxFirstBytes first;
  if (sends_at_once(t)) {
    first.bytes = request_for_attempt;
    first.context = t;
  }
  t->connecting = qrx_connect_start(t->sock, t->peer_host(), t->peer_port(), t->deadline, first);
}

// Goes on with the connect under way, and on to the next step once it is connected.
void connect_step(QrxTransfer *t, const pollfd *fds, int count) {
  const int rc = t->connecting ? qrx_connect_step(t->connecting, fds, count) : -1;
  if (rc == 0)
    return;
  const QrxConnectEnd why = qrx_connect_end(t->connecting);
  // The request made for the attempt that connected went out with it, as far as the socket took
  // it; one made for an attempt that failed is no more.
  const bool madeForIt = qrx_connect_first_sent(t->connecting, &t->sent);
  if (rc < 0 || !t->request || !madeForIt) {
    t->request.reset();
    t->sent = 0;
    t->peer.reset();
  }
  qrx_connect_free(t->connecting);
  t->connecting = nullptr;
  if (rc < 0) {
    unreachable(t, why);
    return;
  }
  if (!t->request) {
    connected(t);
    return;
  }
  // The request made for the attempt that connected, perhaps out already.
  if (t->sent < std::strlen(t->request.get())) {
    request_ready(t);
    return;
  }
  t->step = QrxTransfer::kSend;
  sending_done(t);
}

// Waits as the wait set says, then goes on: the blocking call's turn.
void wait_and_go_on(QrxTransfer *t) {
  pollfd fds[QRX_CONNECT_MAX_FDS];
  int count = 0, timeout = -1;
  qrx_client_transfer_wait_set(t, fds, &count, &timeout);
  if (count > 0 || timeout != 0) {
    const int rc = poll(fds, static_cast<nfds_t>(count), timeout);
    // A failed wait shows the steps an error on every descriptor, which they then meet.
    for (int i = 0; i < count; ++i)
      if (rc <= 0)
        fds[i].revents = rc < 0 && errno != EINTR ? POLLERR : 0;
  }
  qrx_client_transfer_ready(t, fds, count);
}

} // namespace

QrxTransfer::QrxTransfer(const char *host, uint16_t port, const char *document, uint64_t deadline)
    : host(host), port(port), document(document), deadline(deadline) {}

QrxTransfer::~QrxTransfer() {
  qrx_connect_free(connecting);
  qrx_tls_free(secure);
  if (sock != QRX_INVALID_SOCKET)
    qrx_sock_close(sock);
}

void qrx_client_transfer_step(QrxTransfer *transfer) {
  const QrxTransfer::Step before = transfer->step;
  while (transfer->step == before && transfer->step != QrxTransfer::kDone)
    wait_and_go_on(transfer);
}

void qrx_client_transfer_run(QrxTransfer *transfer) {
  while (transfer->step != QrxTransfer::kDone)
    wait_and_go_on(transfer);
}

void qrx_client_transfer_wait_set(QrxTransfer *t, pollfd *fds, int *count, int *timeoutMs) {
  *count = 0;
  *timeoutMs = -1;
  if (t->deadline != 0) {
    const int64_t left = qrx_time_left(t->deadline, qrx_clock_ms());
    *timeoutMs = left < 0 ? 0 : (left > INT_MAX ? INT_MAX : static_cast<int>(left));
  }
  switch (t->step) {
  case QrxTransfer::kConnect:
    if (t->connecting)
      qrx_connect_wait_set(t->connecting, fds, count, timeoutMs);
    else if (t->sock == QRX_INVALID_SOCKET)
      *timeoutMs = 0; // the first step is still to be taken
    break;
  case QrxTransfer::kTunnel:
    fds[0] = pollfd{
        t->sock, static_cast<short>(t->sent < std::strlen(t->request.get()) ? POLLOUT : POLLIN), 0};
    *count = 1;
    break;
  case QrxTransfer::kHandshake:
    fds[0] = pollfd{t->sock, qrx_tls_wants(t->secure), 0};
    *count = 1;
    break;
  case QrxTransfer::kSend:
    fds[0] = pollfd{t->sock, static_cast<short>(POLLOUT | POLLIN | qrx_tls_wants(t->secure)), 0};
    *count = 1;
    break;
  case QrxTransfer::kReceive:
    fds[0] = pollfd{t->sock, static_cast<short>(POLLIN | qrx_tls_wants(t->secure)), 0};
    *count = 1;
    break;
  case QrxTransfer::kDone:
    *timeoutMs = -1;
    break;
  }
}

void qrx_client_transfer_ready(QrxTransfer *t, const pollfd *fds, int count) {
  const QrxTransfer::Step before = t->step;
  switch (t->step) {
  case QrxTransfer::kConnect:
    if (t->sock == QRX_INVALID_SOCKET) {
      start_connect(t);
      if (t->step == QrxTransfer::kConnect)
        connect_step(t, nullptr, 0);
    } else {
      connect_step(t, fds, count);
    }
    break;
  case QrxTransfer::kTunnel:
    tunnel(t, ready_on(t, fds, count));
    break;
  case QrxTransfer::kHandshake:
    if (ready_on(t, fds, count) != 0 || passed(t->deadline))
      handshake(t);
    break;
  case QrxTransfer::kSend:
    send(t, ready_on(t, fds, count));
    break;
  case QrxTransfer::kReceive:
    if (ready_on(t, fds, count) != 0 || passed(t->deadline))
      receive(t);
    break;
  case QrxTransfer::kDone:
    break;
  }
  if (t->told && t->step != before)
    t->told(t->toldContext, t, before);
}

uint16_t qrx_client_manager_port(char *host) { return qrx_sock_parse_host(host); }

uint16_t qrx_client_manager_name(char *host, bool *tls) {
  static const char scheme[] = "https://";
  const size_t length = sizeof scheme - 1;
  *tls = host && strncasecmp(host, scheme, length) == 0;
  if (*tls)
    std::memmove(host, host + length, std::strlen(host + length) + 1);
  return qrx_sock_parse_host(host);
}

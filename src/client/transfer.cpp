// SPDX-License-Identifier: MIT
#include "client/transfer.h"

#include <cerrno>
#include <climits>
#include <cstring>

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

void connected(QrxTransfer *t);

void unreachable(QrxTransfer *t, const QrxConnectEnd &why) {
  t->reason = qrx_sock_connect_failure(why,
                                       t->proxyHost ? t->proxyHost
                                       : t->named   ? t->named
                                                    : t->host,
                                       t->peer_port(), t->seconds);
  finish(t, QrxTransfer::kUnreachable);
}

// Whether the sending side is shut once the request is out: in the classic profile, except
// through a tunnel, which a proxy closes at the half-close before the Manager has answered.
bool half_closes(const QrxTransfer *t) { return !t->standard && !(t->proxyHost && t->tunnel); }

void connect(QrxTransfer *t) {
  t->sock = qrx_sock_create();
  if (t->sock == QRX_INVALID_SOCKET) {
    t->reason = qrx_sock_strerror(qrx_sock_errno());
    finish(t, QrxTransfer::kNoSocket);
    return;
  }
  QrxConnectEnd why;
  if (qrx_sock_connect_until(t->sock, t->peer_host(), t->peer_port(), t->deadline, &why) != 0) {
    unreachable(t, why);
    return;
  }
  connected(t);
}

// "host:port" of the Manager, as a tunnel and the standard Host name it.
QrxText authority(const QrxTransfer *t) {
  return qrx_str_format("%s:%hu", t->host, static_cast<unsigned short>(t->port));
}

// The request, once the socket leads to the Manager (directly, or through the tunnel).
void ready_to_send(QrxTransfer *t) {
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
  if (!t->request) {
    finish(t, QrxTransfer::kUnsent);
    return;
  }
  t->step = QrxTransfer::kSend;
}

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
    ready_to_send(t);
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
  // A TLS handshake with the Manager goes here, on the tunnel's socket, before the request.
  ready_to_send(t);
  return true;
}

// The tunnel through the proxy: CONNECT sent whole, then its answer read to its blank line, all
// within the deadline (a proxy that is late leaves the Manager unreachable).
void tunnel(QrxTransfer *t) {
  const size_t length = std::strlen(t->request.get());
  if (qrx_sock_send_until(t->sock, t->request.get(), length, t->deadline) !=
      static_cast<long>(length)) {
    no_tunnel(t);
    return;
  }
  for (;;) {
    if (qrx_sock_wait_readable(t->sock, t->deadline) != 1) {
      no_tunnel(t);
      return;
    }
    int timedOut = 0;
    const int received = qrx_sock_recv_into(t->sock, &t->inbox, t->deadline, false, &timedOut);
    if (timedOut) {
      no_tunnel(t);
      return;
    }
    if (tunnel_answered(t, received))
      return;
  }
}

// Sends what is left of the request while watching for an answer that comes before it has gone
// out: a proxy's refusal, or a Manager's fault. Such an answer is taken into the inbox; once it is
// whole (the Manager closed, or the answer's own framing says so while the Manager reads no more)
// the rest of the request is given up and that answer is the one read.
void send(QrxTransfer *t) {
  const size_t length = std::strlen(t->request.get());
  bool answered = false;
  const long n = qrx_sock_send_until(t->sock, t->request.get() + t->sent, length - t->sent,
                                     t->deadline, &answered);
  if (n > 0)
    t->sent += static_cast<size_t>(n);
  if (!answered) {
    // What did not go out shows itself when the answer is read.
    t->request.reset();
    if (half_closes(t))
      qrx_sock_shutdown_send(t->sock);
    t->step = QrxTransfer::kReceive;
    return;
  }
  int timedOut = 0;
  if (qrx_sock_recv_into(t->sock, &t->inbox, t->deadline, false, &timedOut) != 0 ||
      httpcli_answer_whole(t->inbox.text(), t->inbox.held())) {
    t->late = timedOut != 0;
    t->early = true;
    finish(t, QrxTransfer::kReceived);
  }
}

// Receives until the Manager closes, or until the answer is complete by its own framing: a
// Manager that keeps the connection open after a whole answer is not waited for. Each read waits
// for the socket first, so a call waiting for its answer holds no receive buffer.
void receive(QrxTransfer *t) {
  int timedOut = 0;
  // The answer is waited for before the first read: just after the request it is never there yet.
  // What came before (with a tunnel's answer, or while the request went out) may be whole already.
  const bool whole = t->inbox.held() != 0 &&
                     httpcli_answer_complete(t->inbox.text(), t->inbox.held(), &t->framing);
  while (!whole) {
    const int ready = qrx_sock_wait_readable(t->sock, t->deadline);
    if (ready != 1) {
      t->inbox = QrxInbox();
      timedOut = ready == 0;
      break;
    }
    if (qrx_sock_recv_into(t->sock, &t->inbox, t->deadline, false, &timedOut) != 0 ||
        httpcli_answer_complete(t->inbox.text(), t->inbox.held(), &t->framing))
      break;
  }
  t->late = timedOut != 0;
  finish(t, QrxTransfer::kReceived);
}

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

// The receive of a loop's transfer: what has come, and the end once the answer is whole, the
// Manager has closed, or the deadline has passed.
void receive_now(QrxTransfer *t) {
  int timedOut = 0;
  if (qrx_sock_recv_into(t->sock, &t->inbox, t->deadline, false, &timedOut) != 0 ||
      httpcli_answer_complete(t->inbox.text(), t->inbox.held(), &t->framing)) {
    t->late = timedOut != 0;
    finish(t, QrxTransfer::kReceived);
  } else if (passed(t->deadline)) {
    t->inbox = QrxInbox();
    t->late = true;
    finish(t, QrxTransfer::kReceived);
  }
}

// The receive then waits for the socket to be readable, unless part of the answer came with a
// proxy's answer to CONNECT: a call in flight holds no receive buffer until its answer comes.
void sending_done(QrxTransfer *t) {
  t->request.reset();
  if (half_closes(t))
    qrx_sock_shutdown_send(t->sock);
  t->step = QrxTransfer::kReceive;
  if (passed(t->deadline) || t->inbox.held())
    receive_now(t);
}

// The send of a loop's transfer, as send() sends: what the socket takes, or the early answer once
// the Manager has something to read while it takes no more.
void send_now(QrxTransfer *t, short ready) {
  if ((ready & POLLIN) && !(ready & POLLOUT)) {
    int timedOut = 0;
    if (qrx_sock_recv_into(t->sock, &t->inbox, t->deadline, false, &timedOut) != 0 ||
        httpcli_answer_whole(t->inbox.text(), t->inbox.held())) {
      t->late = timedOut != 0;
      t->early = true;
      finish(t, QrxTransfer::kReceived);
    }
    return;
  }
  if (ready == 0 && !passed(t->deadline))
    return;
  const size_t length = std::strlen(t->request.get());
  const long n =
      ready == 0 ? 0 : qrx_sock_send_now(t->sock, t->request.get() + t->sent, length - t->sent);
  if (n > 0)
    t->sent += static_cast<size_t>(n);
  if (n < 0 || t->sent == length || passed(t->deadline))
    sending_done(t);
}

void connect_now(QrxTransfer *t) {
  t->sock = qrx_sock_create();
  if (t->sock == QRX_INVALID_SOCKET) {
    t->reason = qrx_sock_strerror(qrx_sock_errno());
    finish(t, QrxTransfer::kNoSocket);
    return;
  }
  t->connecting = qrx_connect_start(t->sock, t->peer_host(), t->peer_port(), t->deadline);
}

// The tunnel of a loop's transfer: CONNECT as the socket takes it, then its answer as it comes.
void tunnel_now(QrxTransfer *t, short ready) {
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
    if (!timedOut && tunnel_answered(t, received)) {
      if (t->step == QrxTransfer::kSend)
        send_now(t, POLLOUT);
      return;
    }
  }
  if (t->step == QrxTransfer::kTunnel && passed(t->deadline))
    no_tunnel(t);
}

// Goes on with the connect under way, and on to the send once it is connected.
void connect_step(QrxTransfer *t, const pollfd *fds, int count) {
  const int rc = t->connecting ? qrx_connect_step(t->connecting, fds, count) : -1;
  if (rc == 0)
    return;
  const QrxConnectEnd why = qrx_connect_end(t->connecting);
  qrx_connect_free(t->connecting);
  t->connecting = nullptr;
  if (rc < 0) {
    unreachable(t, why);
    return;
  }
  connected(t);
  if (t->step == QrxTransfer::kTunnel)
    tunnel_now(t, POLLOUT);
  else if (t->step == QrxTransfer::kSend)
    send_now(t, POLLOUT);
}

} // namespace

QrxTransfer::QrxTransfer(const char *host, uint16_t port, const char *document, uint64_t deadline)
    : host(host), port(port), document(document), deadline(deadline) {}

QrxTransfer::~QrxTransfer() {
  qrx_connect_free(connecting);
  if (sock != QRX_INVALID_SOCKET)
    qrx_sock_close(sock);
}

void qrx_client_transfer_step(QrxTransfer *transfer) {
  const QrxTransfer::Step before = transfer->step;
  switch (transfer->step) {
  case QrxTransfer::kConnect:
    connect(transfer);
    break;
  case QrxTransfer::kTunnel:
    tunnel(transfer);
    break;
  case QrxTransfer::kSend:
    send(transfer);
    break;
  case QrxTransfer::kReceive:
    receive(transfer);
    break;
  case QrxTransfer::kDone:
    break;
  }
  if (transfer->told && transfer->step != before)
    transfer->told(transfer->toldContext, transfer, before);
}

void qrx_client_transfer_run(QrxTransfer *transfer) {
  while (transfer->step != QrxTransfer::kDone)
    qrx_client_transfer_step(transfer);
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
  case QrxTransfer::kSend:
    fds[0] = pollfd{t->sock, POLLOUT | POLLIN, 0};
    *count = 1;
    break;
  case QrxTransfer::kReceive:
    fds[0] = pollfd{t->sock, POLLIN, 0};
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
      connect_now(t);
      if (t->step == QrxTransfer::kConnect)
        connect_step(t, nullptr, 0);
    } else {
      connect_step(t, fds, count);
    }
    break;
  case QrxTransfer::kTunnel:
    tunnel_now(t, ready_on(t, fds, count));
    break;
  case QrxTransfer::kSend:
    send_now(t, ready_on(t, fds, count));
    break;
  case QrxTransfer::kReceive:
    if (ready_on(t, fds, count) != 0 || passed(t->deadline))
      receive_now(t);
    break;
  case QrxTransfer::kDone:
    break;
  }
  if (t->told && t->step != before)
    t->told(t->toldContext, t, before);
}

uint16_t qrx_client_manager_port(char *host) { return qrx_sock_parse_host(host); }

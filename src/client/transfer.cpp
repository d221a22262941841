// SPDX-License-Identifier: MIT
#include "client/transfer.h"

#include <cstring>

#include "http/exchange.h"

namespace {

void finish(QrxTransfer *t, QrxTransfer::End end) {
  t->end = end;
  t->step = QrxTransfer::kDone;
  t->request.reset();
  if (t->sock == QRX_INVALID_SOCKET)
    return;
  if (end == QrxTransfer::kReceived)
    qrx_sock_shutdown_recv(t->sock);
  // The rest of a request given up would only wait for a Manager that reads no more.
  if (t->early)
    qrx_sock_abort(t->sock);
  else
    qrx_sock_close(t->sock);
  t->sock = QRX_INVALID_SOCKET;
}

void connect(QrxTransfer *t) {
  t->sock = qrx_sock_create();
  if (t->sock == QRX_INVALID_SOCKET) {
    t->reason = qrx_sock_strerror(qrx_sock_errno());
    finish(t, QrxTransfer::kNoSocket);
    return;
  }
  if (qrx_sock_connect_until(t->sock, t->host, t->port, t->deadline) != 0) {
    finish(t, QrxTransfer::kUnreachable);
    return;
  }
  QrxText address(qrx_sock_peer_addr(t->sock));
  t->request = httpcli_build_request(t->document, address.get());
  if (!t->request) {
    finish(t, QrxTransfer::kUnsent);
    return;
  }
  t->step = QrxTransfer::kSend;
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
// Manager that keeps the connection open after a whole answer is not waited for.
void receive(QrxTransfer *t) {
  int timedOut = 0;
  HttpFraming framing;
  while (qrx_sock_recv_into(t->sock, &t->inbox, t->deadline, false, &timedOut) == 0 &&
         !httpcli_answer_complete(t->inbox.text(), t->inbox.held(), &framing)) {
    const int ready = qrx_sock_wait_readable(t->sock, t->deadline);
    if (ready != 1) {
      t->inbox = QrxInbox();
      timedOut = ready == 0;
      break;
    }
  }
  t->late = timedOut != 0;
  finish(t, QrxTransfer::kReceived);
}

} // namespace

QrxTransfer::QrxTransfer(const char *host, uint16_t port, const char *document, uint64_t deadline)
    : host(host), port(port), document(document), deadline(deadline) {}

QrxTransfer::~QrxTransfer() {
  if (sock != QRX_INVALID_SOCKET)
    qrx_sock_close(sock);
}

void qrx_client_transfer_step(QrxTransfer *transfer) {
  switch (transfer->step) {
  case QrxTransfer::kConnect:
    connect(transfer);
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
}

void qrx_client_transfer_run(QrxTransfer *transfer) {
  while (transfer->step != QrxTransfer::kDone)
    qrx_client_transfer_step(transfer);
}

uint16_t qrx_client_manager_port(char *host) { return qrx_sock_parse_host(host); }

// SPDX-License-Identifier: MIT
// The socket work of one call, apart from the reading of its bytes: connect to the Manager (or to
// a proxy, and through a tunnel of the proxy's), over TLS when the call asks for it, send the
// request while watching for an early answer, half-close (unless the standard profile or a tunnel
// keeps the sending side open), receive the answer, and close (or abort a request given up). It
// is a state that each step advances without waiting; the blocking call waits with poll between
// the steps, and a caller waiting on many sockets at once drives the same steps from its loop.
#pragma once
#include <cstddef>
#include <cstdint>

#include "http/exchange.h"
#include "socket/channel.h"
#include "socket/tls.h"
#include "util/memory.h"
#include "xml/plain_body.h"

struct QrxTransfer {
  enum Step { kConnect, kTunnel, kHandshake, kSend, kReceive, kDone };
  // How a transfer that is done ended: with the bytes received, or before anything was sent.
  // kRefused: the proxy answered the tunnel's CONNECT with tunnelStatus, or with no HTTP answer.
  // A TLS handshake that fails is kUnreachable, with its reason.
  enum End { kReceived, kNoSocket, kUnreachable, kUnsent, kRefused };

  // A transfer of document (the request document, borrowed) to host and port (borrowed), within
  // deadline (0: none); nothing is done before its first step.
  QrxTransfer(const char *host, uint16_t port, const char *document, uint64_t deadline);
  // Closes a socket still open.
  ~QrxTransfer();
  QrxTransfer(const QrxTransfer &) = delete;
  QrxTransfer &operator=(const QrxTransfer &) = delete;

  const char *host;
  uint16_t port;
  const char *document;
  uint64_t deadline;

  // Set before the first step. The standard profile: CR LF line ends, no half-close, Host the
  // Manager as named with its port (also through a proxy in either profile), the standard
  // envelope. A proxy (borrowed host; null: none) is connected to instead of the Manager; it gets
  // the request in absolute form, or with tunnel, a CONNECT to the Manager first.
  bool standard = false;
  const char *proxyHost = nullptr;
  uint16_t proxyPort = 0;
  bool tunnel = false;
  int tunnelStatus = 0; // kRefused: the proxy's status (0: no HTTP answer)
  // Over TLS with the Manager (through the tunnel, with a proxy), verified against caFile (null:
  // the system's store) and the name host.
  bool tls = false;
  const char *caFile = nullptr;

  Step step = kConnect;
  End end = kReceived;
  int seconds = 0;             // the call's limit, for the text of a connect that ran out of time
  const char *named = nullptr; // the host as the caller named it, for the reason (null: host)
  QrxText reason;              // kNoSocket, kUnreachable: the text for why, or null
  QrxText peer;   // the address of the attempt the request was made for, as the Host header has it
  QrxInbox inbox; // kReceived: the answer's bytes, as far as they came
  bool late = false;  // kReceived: the deadline passed before the answer was whole
  bool early = false; // an answer came before the request had gone out whole; the rest was dropped
  // What the receive read of the answer's header block, for the reading to take.
  HttpFraming framing;
  // What was proven of a large answer's envelope as it came, for the reading to go on from.
  QrxPlainProgress proof;

  qrx_socket sock = QRX_INVALID_SOCKET;
  QrxText request; // the request (or the tunnel's CONNECT) as it goes out, while it does
  size_t sent = 0;

  // Where the socket connects: the proxy, or the Manager.
  const char *peer_host() const { return proxyHost ? proxyHost : host; }
  uint16_t peer_port() const { return proxyHost ? proxyPort : port; }

  // Driven by a caller's loop (qrx_client_transfer_wait_set, qrx_client_transfer_ready), which
  // goes straight on into the next step where it can. Set before the first step.
  bool events = false;
  QrxConnect *connecting = nullptr; // the connect under way
  QrxTls *secure = nullptr;         // the TLS connection, once the socket leads to the Manager

  // Called, when set, whenever a step of either kind ends with the transfer on another step
  // (before: the one it was on), for a caller that follows the transfer as it goes.
  void (*told)(void *context, const QrxTransfer *transfer, Step before) = nullptr;
  void *toldContext = nullptr;
};

// Takes the transfer on to its next step, waiting for the socket with poll no longer than its
// deadline. A done transfer stays as it is.
void qrx_client_transfer_step(QrxTransfer *transfer);
// Takes every step until the transfer is done.
void qrx_client_transfer_run(QrxTransfer *transfer);

// A transfer driven by a caller's loop: what it waits for, while it is not done: the descriptors
// (at most QRX_CONNECT_MAX_FDS, their count in *count; none while only time is waited for) and in
// *timeoutMs the milliseconds after which it wants to go on anyway (-1: none).
void qrx_client_transfer_wait_set(QrxTransfer *transfer, pollfd *fds, int *count, int *timeoutMs);
// Goes on as far as it can without waiting: fds and count as the wait set gave them, with the
// events found ready (none: the time passed). The first call takes the first step.
void qrx_client_transfer_ready(QrxTransfer *transfer, const pollfd *fds, int count);

// The Manager that "host[:port]" names, split in place: its port (3380 without one), 0 for a bad
// port. For a Manager named in a request.
uint16_t qrx_client_manager_port(char *host);
// As qrx_client_manager_port, for a Manager that may be written "https://host[:port]": the scheme
// is taken off in place, and *tls tells whether it was there.
uint16_t qrx_client_manager_name(char *host, bool *tls);

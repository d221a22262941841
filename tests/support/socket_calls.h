// SPDX-License-Identifier: MIT
// The channel's calls as the tests make them: limits in whole seconds instead of deadlines, texts
// ended by NUL, and an answer received whole into a heap string. The library itself works with
// deadlines and its inbox (socket/channel.h); these stand on those calls and nothing else.
#pragma once
#include <cstring>

#include "socket/channel.h"
#include "util/clock.h"

// qrx_sock_connect_until with a limit in seconds (0 or less: no limit of our own).
inline int qrx_sock_connect(qrx_socket sock, const char *host, uint16_t port, int limit = 0) {
  return qrx_sock_connect_until(sock, host, port, qrx_deadline(qrx_clock_ms(), limit));
}

// qrx_sock_send_until for a NUL-terminated text with a limit in seconds: -1 waits without end, 0
// only looks, a positive limit waits at most that long; below -1 counts as 0.
inline long qrx_sock_send(qrx_socket sock, const char *text, int limit) {
  if (!text)
    return -1;
  uint64_t deadline = 0;
  if (limit != -1) {
    const uint64_t now = qrx_clock_ms();
    deadline = limit <= 0 ? (now == 0 ? 1 : now) : qrx_deadline(now, limit);
  }
  return qrx_sock_send_until(sock, text, std::strlen(text), deadline);
}

// Everything received until the peer closes, as a heap string (*length, when given, receives the
// byte count, which may include NUL bytes). Null when nothing arrived, on failure, and when the
// deadline passed first; *timedOut (when given) is set only in that last case. A connection that
// breaks after data has come ends the answer like a close. An answer longer than QRX_MAX_ANSWER
// bytes gives null as well (EMSGSIZE).
inline char *qrx_sock_recv_until(qrx_socket sock, uint64_t deadline, int *timedOut,
                                 size_t *length) {
  if (length)
    *length = 0;
  QrxInbox inbox;
  if (qrx_sock_recv_into(sock, &inbox, deadline, true, timedOut) < 0 || inbox.held() == 0)
    return nullptr;
  if (length)
    *length = inbox.held();
  return qrx_buf_take(&inbox.bytes).release();
}
// As above with a limit in seconds (0 or less: no limit).
inline char *qrx_sock_recv(qrx_socket sock, int limit, int *timedOut, size_t *length = nullptr) {
  return qrx_sock_recv_until(sock, qrx_deadline(qrx_clock_ms(), limit), timedOut, length);
}

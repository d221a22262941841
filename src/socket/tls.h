// SPDX-License-Identifier: MIT
// TLS as a client over a socket that is already connected: the handshake, sending and receiving,
// each without waiting, so that a blocking call and a caller's loop drive it alike. The
// certificate is always verified, against the system's store or a CA file, and the name is checked
// against it. Nothing here logs; every function reports by its result, with a reason text where
// one helps.
#pragma once
#include <cstddef>
#include <cstdint>

#include "socket/channel.h"
#include "util/memory.h"

struct QrxTls;

// Begins TLS 1.2 or newer on the connected sock to host (a name or an address, "[address]"
// included), which is sent as the server name and checked against the certificate. The
// certificate must chain to caFile (PEM; null: the system's store). Null on failure, with the
// reason in *reason (a CA file that cannot be read, memory running out). Freed with qrx_tls_free,
// which leaves sock open.
QrxTls *qrx_tls_start(qrx_socket sock, const char *host, const char *caFile, QrxText *reason);
void qrx_tls_free(QrxTls *tls);

// Goes on with the handshake without waiting: 1 done, 0 going on, -1 failed (a certificate or a
// name that does not verify, a peer that speaks no TLS, a broken connection), with the reason in
// *reason.
int qrx_tls_handshake(QrxTls *tls, QrxText *reason);
// What the last step that could not go on waits for on the socket: POLLIN, POLLOUT or 0.
short qrx_tls_wants(const QrxTls *tls);

// Sends what TLS takes now, without waiting: the bytes sent (0 when it takes none now), -1 when
// the connection fails or for a null text.
long qrx_tls_send_now(QrxTls *tls, const char *text, size_t length);
// Receives into inbox what has come, without waiting, as qrx_sock_recv_into does with untilClosed
// false: 0 still open, 1 closed by the peer (with or without its close_notify), -1 failed.
int qrx_tls_recv_into(QrxTls *tls, QrxInbox *inbox, uint64_t deadline, int *timedOut);
// Ends the sending side: the close_notify, then with halfClose the socket's own half-close, so
// that a peer that reads until the end of the stream sees it either way. 1 done, 0 when the
// close_notify waits for the socket (qrx_tls_wants), -1 failed (the socket is half-closed then
// too).
int qrx_tls_shutdown_send(QrxTls *tls, bool halfClose);

// Frees the contexts kept for the process (one per CA file); the last socket clean-up calls it.
void qrx_tls_cleanup();

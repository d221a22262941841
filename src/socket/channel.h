// The TCP channel to the Manager: start-up bookkeeping, names and ports, connect, send and
// receive with time limits, error texts. Nothing here logs; every function reports by its result.
//
// Time limits: the *_until functions take a deadline in milliseconds of qrx_clock_ms() (0: no
// deadline; a deadline that has passed makes every wait only look). The plain functions take
// whole seconds as the callers above them count them. No wait ever outlasts its deadline.
#pragma once
#include <cstddef>
#include <cstdint>

typedef int qrx_socket;
const qrx_socket QRX_INVALID_SOCKET = -1;
const uint16_t QRX_DEFAULT_PORT = 3380;
// The largest answer taken: one that goes on beyond it is refused rather than held.
const size_t QRX_MAX_ANSWER = 256 * 1024 * 1024;

// Socket "library" start-up and clean-up: only the count and the start-up error are kept.
int qrx_sock_startup();
int qrx_sock_cleanup();
// The last socket error while started, otherwise the start-up error.
int qrx_sock_errno();
// The system's text for an error number, CR and LF replaced by blanks; heap string or null.
char *qrx_sock_strerror(int error);

// A new IPv4 TCP socket (non-blocking, close-on-exec); QRX_INVALID_SOCKET on failure, with the
// reason in qrx_sock_errno(). Fails while the socket library is not started.
qrx_socket qrx_sock_create();

// Resolves host (IPv4 only, first address) and connects within the deadline. 0 when connected;
// -1 when the name does not resolve, the peer refuses, or the deadline passes first. A blocking
// socket is made non-blocking, so that the deadline holds.
int qrx_sock_connect_until(qrx_socket sock, const char *host, uint16_t port, uint64_t deadline);
// As above with a limit in seconds (0 or less: no limit of our own).
int qrx_sock_connect(qrx_socket sock, const char *host, uint16_t port, int limit = 0);

// 0 or -1 as the system answers; 9 for the invalid socket.
int qrx_sock_shutdown_recv(qrx_socket sock);
int qrx_sock_shutdown_send(qrx_socket sock);
int qrx_sock_close(qrx_socket sock);

// Splits "host[:port]" in place. Returns 3380 without a colon (text unchanged); 0 when no number
// follows the colon (text unchanged); otherwise the number modulo 65536, with the text cut at
// the colon ("%hd" rules: white space skipped, sign accepted).
uint16_t qrx_sock_parse_host(char *text);

// The resolver's canonical name of an IPv4 host as a heap string; null when it does not resolve.
char *qrx_sock_canonical_name(const char *name);
// The connected peer's dotted IPv4 address as a heap string; null on failure.
char *qrx_sock_peer_addr(qrx_socket sock);
// The canonical name of the local host as a heap string, or null.
char *qrx_sock_local_host();

// Sends length bytes, waiting only when the socket cannot take more, never past the deadline.
// Returns the bytes sent (fewer when the deadline passed or the send failed); -1 for a null
// text, the invalid socket or a failed wait. Never raises SIGPIPE.
long qrx_sock_send_until(qrx_socket sock, const char *text, size_t length, uint64_t deadline);
// As above for a NUL-terminated text with a limit in seconds: -1 waits without end, 0 only
// looks, a positive limit waits at most that long; below -1 counts as 0.
long qrx_sock_send(qrx_socket sock, const char *text, int limit);

// Everything received until the peer closes, as a heap string (*length, when given, receives the
// byte count, which may include NUL bytes). Null when nothing arrived, on failure, and when the
// deadline passed first; *timedOut (when given) is set only in that last case. A connection that
// breaks after data has come ends the answer like a close. An answer longer than QRX_MAX_ANSWER
// bytes gives null as well (EMSGSIZE).
char *qrx_sock_recv_until(qrx_socket sock, uint64_t deadline, int *timedOut, size_t *length);
// As above with a limit in seconds (0 or less: no limit).
char *qrx_sock_recv(qrx_socket sock, int limit, int *timedOut, size_t *length = nullptr);

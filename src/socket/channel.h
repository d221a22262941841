// SPDX-License-Identifier: MIT
// The TCP channel to the Manager: start-up bookkeeping, names and ports, connect, send and
// receive with time limits, error texts. Nothing here logs; every function reports by its result.
//
// Time limits: every wait takes a deadline in milliseconds of qrx_clock_ms() (0: no deadline; a
// deadline that has passed makes every wait only look). No wait ever outlasts its deadline.
#pragma once
#include <cstddef>
#include <cstdint>
#include <poll.h>

#include "socket/resolver.h"
#include "util/buffer.h"
#include "util/memory.h"

typedef int qrx_socket;
const qrx_socket QRX_INVALID_SOCKET = -1;
const uint16_t QRX_DEFAULT_PORT = 3380;
// The largest answer taken: one that goes on beyond it is refused rather than held.
const size_t QRX_MAX_ANSWER = 256 * 1024 * 1024;

// Socket "library" start-up and clean-up: the count, the start-up error and the resolver's start.
int qrx_sock_startup();
int qrx_sock_cleanup();
// The last socket error while started, otherwise the start-up error.
int qrx_sock_errno();
// The system's text for an error number, CR and LF replaced by blanks; heap string or null.
QrxText qrx_sock_strerror(int error);

// A new IPv4 TCP socket (non-blocking, close-on-exec); QRX_INVALID_SOCKET on failure, with the
// reason in qrx_sock_errno(). Fails while the socket library is not started.
qrx_socket qrx_sock_create();

// Why a connect failed: how the look-up that counts ended (kFound: it found addresses, and none
// of them connected), whether the deadline passed in a connect, and the system's error.
struct QrxConnectEnd {
  QrxLookupEnd lookup = QrxLookupEnd::kFound;
  bool late = false;
  int error = 0;
};

// Resolves host and connects within the deadline: a name through its IPv4 addresses in turn, and
// through its IPv6 addresses only when it has no IPv4 address or none of them could be reached;
// "[address]" is an IPv6 address. 0 when connected; -1 when the name does not resolve (memory
// running out in the look-up included), every address refuses, or the deadline passes first, in
// the look-up as in the connect. The descriptor of sock may come to hold a fresh
// socket of the address's family (non-blocking, close-on-exec); a blocking socket is made
// non-blocking, so that the deadline holds. A failure says why in *why, when given.
int qrx_sock_connect_until(qrx_socket sock, const char *host, uint16_t port, uint64_t deadline,
                           QrxConnectEnd *why = nullptr);

// That reason in one line for people: "connect to HOST port PORT: REASON", "name lookup for HOST
// failed: REASON", or for a deadline that passed first "...: no answer within SECONDS s" (the
// limit the caller set). Null when memory runs out.
QrxText qrx_sock_connect_failure(const QrxConnectEnd &why, const char *host, uint16_t port,
                                 int seconds);

// A connect that never blocks, as qrx_sock_connect_until connects (which runs one to its end):
// the look-ups and the attempts go on in the steps that a caller's loop takes.
struct QrxConnect;
// Starts connecting sock to host and port within deadline; null when memory runs out (the
// connect has failed then). Freed with qrx_connect_free, which leaves sock open.
// What goes out on each attempt at once, without a wait for the connect to be seen: asked for just
// before the attempt's connect with its address as the Host header writes it (dotted IPv4, or an
// IPv6 address in brackets), the bytes and their length (null: nothing for this attempt), which
// must stay as they are until the next attempt or the end of the connect. Bytes that go out show
// the attempt connected, an error that it failed; a socket that takes nothing yet is waited for.
struct QrxFirstBytes {
  const char *(*bytes)(void *context, const char *address, size_t *length) = nullptr;
  void *context = nullptr;
};
QrxConnect *qrx_connect_start(qrx_socket sock, const char *host, uint16_t port, uint64_t deadline,
                              QrxFirstBytes first = QrxFirstBytes());
void qrx_connect_free(QrxConnect *connect);
// The largest wait set of a connect.
const int QRX_CONNECT_MAX_FDS = 16;
// 1 connected, -1 failed (the reason in qrx_sock_errno()), 0 still going on: then the descriptors
// to wait on (at most QRX_CONNECT_MAX_FDS, their count in *count) and in *timeoutMs the
// milliseconds after which it wants a step anyway (-1: none; the deadline is counted in).
int qrx_connect_wait_set(QrxConnect *connect, pollfd *fds, int *count, int *timeoutMs);
// Goes on without blocking after a wait: fds and count as the wait set gave them, with their
// revents (all 0 when the time passed). Returns as qrx_connect_wait_set.
int qrx_connect_step(QrxConnect *connect, const pollfd *fds, int count);
// Why a connect that returned -1 failed (null: memory ran out as it started).
QrxConnectEnd qrx_connect_end(const QrxConnect *connect);
// Whether the attempt that connected had first bytes (the ones last asked for), with how many of
// them it took in *sent; false, with 0, before it has connected and for one that had none.
bool qrx_connect_first_sent(const QrxConnect *connect, size_t *sent);

// 0 or -1 as the system answers; 9 for the invalid socket.
int qrx_sock_shutdown_recv(qrx_socket sock);
int qrx_sock_shutdown_send(qrx_socket sock);
int qrx_sock_close(qrx_socket sock);
// Closes sock with a reset, dropping what is still queued for the peer: for a request given up
// before it went out whole. As qrx_sock_close otherwise.
int qrx_sock_abort(qrx_socket sock);

// Splits "host[:port]" in place. Returns 3380 without a colon (text unchanged); 0 when no number
// follows the colon (text unchanged); otherwise the number modulo 65536, with the text cut at
// the colon ("%hd" rules: white space skipped, sign accepted). The colon is the first one, except
// in "[address]" or "[address]:port", where it is the one after the bracket; the host keeps its
// brackets.
uint16_t qrx_sock_parse_host(char *text);

// The resolver's canonical name of a host (of an IPv4 address, or else of an IPv6 one) as a heap
// string, looked up within the deadline; an "[address]" as it is written, and the name as it is
// given when the resolver does not answer in time. Null when it does not resolve.
QrxText qrx_sock_canonical_name(const char *name, uint64_t deadline = 0);
// The connected peer's address as a heap string, as the Host header writes it: dotted IPv4, or an
// IPv6 address in brackets. Null on failure.
QrxText qrx_sock_peer_addr(qrx_socket sock);
// The canonical name of the local host as a heap string, looked up within the deadline; the host
// name as the system gives it when the resolver does not answer in time; null when it does not
// resolve.
QrxText qrx_sock_local_host(uint64_t deadline);

// Sends length bytes, waiting only when the socket cannot take more, never past the deadline.
// Returns the bytes sent (fewer when the deadline passed or the send failed); -1 for a null
// text, the invalid socket or a failed wait. Never raises SIGPIPE. When answered is given, the
// send also stops while the socket cannot take more and the peer has sent something to read
// (*answered is set then): a peer that answers before it has read everything.
long qrx_sock_send_until(qrx_socket sock, const char *text, size_t length, uint64_t deadline,
                         bool *answered = nullptr);

// Sends what the socket takes now, without waiting: the bytes sent (0 when it takes none now or
// the send was interrupted), -1
// when the send fails or for a null text or the invalid socket. Never raises SIGPIPE.
long qrx_sock_send_now(qrx_socket sock, const char *text, size_t length);

// An answer as it comes in: the bytes received so far, terminated, in a buffer that grows as they
// come (without a block until the first receive).
struct QrxInbox {
  QrxBuffer bytes;
  bool closed = false; // the peer has closed its side, or the connection broke
  // When set: how long the whole answer is by the bytes so far (0: not known yet), asked once the
  // first block is full. An answer of known length is then received into one block of its size,
  // which never moves and holds no more than it, where one of unknown length moves once into a
  // block as large as any answer may be.
  size_t (*sizer)(const char *bytes, size_t length, void *context) = nullptr;
  void *sizerContext = nullptr;
  bool sized = false; // the sizer has told the length
  size_t held() const { return qrx_buf_len(&bytes); }
  const char *text() const { return qrx_buf_ptr(&bytes); }
};

// Receives into inbox until the peer closes its side or the connection breaks (1), or, when
// untilClosed is false, only what has come so far (0: still open). -1 on failure, for an answer
// longer than QRX_MAX_ANSWER (EMSGSIZE) and when the deadline passes first (*timedOut, when
// given, is set only then); the inbox is emptied then. *timedOut is cleared otherwise.
int qrx_sock_recv_into(qrx_socket sock, QrxInbox *inbox, uint64_t deadline, bool untilClosed,
                       int *timedOut);
// A reader for qrx_inbox_fill, as recv reads without waiting: the bytes read (> 0), 0 once the
// peer has closed, -1 with errno set (EAGAIN: nothing now; EINTR: interrupted; other: broken).
typedef long (*QrxReadFn)(void *source, char *into, size_t room);
// Reads what has come from source into inbox, without waiting, as qrx_sock_recv_into does with
// untilClosed false; the one receive of both plain and TLS connections.
int qrx_inbox_fill(QrxInbox *inbox, QrxReadFn read, void *source, uint64_t deadline, int *timedOut);
// Waits until sock has something to read (or the peer closed): 1; 0 when the deadline passes
// first; -1 when the wait fails.
int qrx_sock_wait_readable(qrx_socket sock, uint64_t deadline);

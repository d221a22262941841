// SPDX-License-Identifier: MIT
// Name look-ups within a deadline. An address written as such is answered at once, without asking
// anyone; a name is looked up by c-ares as the system's resolver configuration says (hosts file,
// then DNS), in the calling thread: a name of the hosts file is answered at once, and a question
// to a DNS server waits on the look-up's own sockets, never past the caller's deadline. The wait
// is the caller's to make: qrx_lookup_run makes it with poll, and a caller with an event loop of
// its own can make it there (qrx_lookup_wait_set, qrx_lookup_step), as nothing here ever blocks.
#pragma once
#include <cstddef>
#include <cstdint>
#include <poll.h>
#include <sys/socket.h>

// How a look-up stands or ended.
enum class QrxLookupEnd {
  kPending,    // still waiting for an answer
  kFound,      // one address or more
  kNoName,     // the name has no address of the family (or is no name at all)
  kNoAnswer,   // the resolver gave no answer: no server could be asked or none answered
  kLate,       // the deadline passed before an answer came
  kOutOfMemory // memory ran out on the way
};

struct QrxLookup;

// Start-up and clean-up of the resolver library, counted; under the library's life lock. 0, or
// -1 when it cannot start.
int qrx_resolver_startup();
void qrx_resolver_cleanup();

// Flags of qrx_lookup_start.
const unsigned QRX_LOOKUP_CANONICAL = 1; // find the official name as well
const unsigned QRX_LOOKUP_NUMERIC = 2;   // an address written as such, never a name

// Starts looking up host in one family (AF_INET or AF_INET6); an address or a name of the hosts
// file has its answer already. Null when memory runs out. Freed with qrx_lookup_free.
QrxLookup *qrx_lookup_start(const char *host, int family, unsigned flags);
void qrx_lookup_free(QrxLookup *lookup);
// How the look-up stands.
QrxLookupEnd qrx_lookup_end(const QrxLookup *lookup);

// While it is pending: the descriptors to wait on, at most max of them, with the events wanted
// (their count is returned), and in *timeoutMs the milliseconds after which it wants a step even
// if none is ready (-1: no such time).
int qrx_lookup_wait_set(QrxLookup *lookup, pollfd *fds, int max, int *timeoutMs);
// Goes on after a wait: fds and count as the wait returned them (count 0 after a timeout).
void qrx_lookup_step(QrxLookup *lookup, const pollfd *fds, int count);
// Ends a pending look-up as late.
void qrx_lookup_give_up(QrxLookup *lookup);
// Waits for the answer until the deadline (0: none; one that has passed still gets one look) and
// returns how it ended.
QrxLookupEnd qrx_lookup_run(QrxLookup *lookup, uint64_t deadline);

// Once found: the addresses in the resolver's order (port 0), and the official name when it was
// asked for (an address is its own name), null otherwise.
size_t qrx_lookup_count(const QrxLookup *lookup);
const sockaddr *qrx_lookup_address(const QrxLookup *lookup, size_t index, socklen_t *length);
const char *qrx_lookup_canonical(const QrxLookup *lookup);

// SPDX-License-Identifier: MIT
#include "socket/channel.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <new>

#include "socket/resolver.h"
#include "socket/tls.h"
#include "util/clock.h"
#include "util/cursor.h"
#include "util/memory.h"
#include "util/strings.h"
#include "util/test_hooks.h"

namespace {

// The socket library needs no start-up here beyond the resolver's, so only the bookkeeping that
// callers can observe is kept. Atomics, because qrx_sock_errno and qrx_sock_create read them from
// any thread.
std::atomic<int> startup_count{0};
std::atomic<int> startup_error{0};
std::atomic<int> startup_failure{0};

// The error of the last failed socket call of this thread. It is taken from errno right after
// the call, before a clean-up step (close, free) can overwrite errno.
thread_local int last_error = 0;

// Reading in large chunks keeps the number of receive calls and buffer moves small for big
// answers.
const size_t recv_chunk = 64 * 1024;
// The buffer grows only once less than this is left in it: a small answer fits the first block
// whole and is never moved.
const size_t recv_min_room = 4096;
// Room for one chunk beyond the largest answer is enough to see it go on.
const size_t recv_max_block = QRX_MAX_ANSWER + recv_chunk;

// Room for an address as write_address writes it: an IPv6 address in brackets.
const size_t kAddressRoom = INET6_ADDRSTRLEN + 2;

void keep_errno() { last_error = errno; }

// strerror_r comes in two forms depending on the C library's feature macros: the XSI one returns
// 0 and fills buf, the GNU one returns the text (which may or may not be buf).
[[maybe_unused]] const char *error_text(int rc, const char *buf) { return rc == 0 ? buf : nullptr; }
[[maybe_unused]] const char *error_text(const char *rc, const char *) { return rc; }

bool passed(uint64_t deadline) {
  return deadline != 0 && qrx_time_left(deadline, qrx_clock_ms()) < 0;
}

// Waits until sock is ready for events or the deadline passes. 1: ready (or in error, which the
// next call on the socket reports), with what it is ready for in *ready when given; 0: timed
// out; -1: the wait failed. A deadline that has passed still gets one look, so that a limit of
// "no waiting" can use what is ready now.
int wait_for(qrx_socket sock, short events, uint64_t deadline, short *ready = nullptr) {
  for (;;) {
    int timeout = -1;
    if (deadline != 0) {
      int64_t left = qrx_time_left(deadline, qrx_clock_ms());
      timeout = left < 0 ? 0 : (left > INT_MAX ? INT_MAX : static_cast<int>(left));
    }
    pollfd entry{};
    entry.fd = sock;
    entry.events = events;
    int rc = poll(&entry, 1, timeout);
    if (rc > 0) {
      if (entry.revents & POLLNVAL) {
        last_error = EBADF;
        return -1;
      }
      if (ready)
        *ready = entry.revents;
      return 1;
    }
    if (rc == 0) {
      // Only a look that found nothing ends the wait: a wait cut short by the cap on poll's
      // timeout, or woken a little early, goes round again with the time that is really left.
      if (timeout == 0) {
        last_error = ETIMEDOUT;
        return 0;
      }
      continue;
    }
    if (errno != EINTR) {
      keep_errno();
      return -1;
    }
    // Interruptions without end must not hold the wait past its deadline either.
    if (passed(deadline)) {
      last_error = ETIMEDOUT;
      return 0;
    }
  }
}

// An IPv6 address as "[address]" writes it: the address without its brackets into inner.
bool bracketed(const char *host, char *inner, size_t size) {
  if (!host || host[0] != '[')
    return false;
  const size_t length = std::strlen(host);
  if (length < 2 || host[length - 1] != ']' || length - 2 >= size)
    return false;
  std::memcpy(inner, host + 1, length - 2);
  inner[length - 2] = '\0';
  return true;
}

// Frees a look-up when it goes.
struct LookupFree {
  void operator()(QrxLookup *lookup) const { qrx_lookup_free(lookup); }
};
using Lookup = std::unique_ptr<QrxLookup, LookupFree>;

// The error of a look-up that found nothing, as the connect reports it.
void note_lookup_error(QrxLookupEnd end) {
  if (end == QrxLookupEnd::kLate)
    last_error = ETIMEDOUT;
  else if (end == QrxLookupEnd::kOutOfMemory)
    last_error = ENOMEM;
  else if (end != QrxLookupEnd::kFound)
    last_error = EHOSTUNREACH;
}

// Looks host up in one family within the deadline: how it ended, with last_error set unless it
// found something.
QrxLookupEnd look_up(const char *host, int family, unsigned flags, uint64_t deadline,
                     Lookup *lookup) {
  lookup->reset(qrx_lookup_start(host, family, flags));
  const QrxLookupEnd end =
      *lookup ? qrx_lookup_run(lookup->get(), deadline) : QrxLookupEnd::kOutOfMemory;
  note_lookup_error(end);
  return end;
}

// Whether host is written as an IPv4 address, which has no IPv6 address to fall back on.
bool ipv4_literal(const char *host) {
  in_addr address{};
  return inet_pton(AF_INET, host, &address) == 1;
}

// The official name of host as a heap string within the deadline; the name as it was given when
// the resolver does not answer in time (the connect that follows ends the call then); null when
// it does not resolve or memory runs out. IPv6 only when ipv6 is set and there is no IPv4 answer.
QrxText canonical(const char *host, bool ipv6, uint64_t deadline) {
  if (!host)
    return nullptr;
  char inner[INET6_ADDRSTRLEN + IF_NAMESIZE + 2];
  Lookup lookup;
  if (bracketed(host, inner, sizeof inner)) {
    if (!ipv6 ||
        look_up(inner, AF_INET6, QRX_LOOKUP_NUMERIC, deadline, &lookup) != QrxLookupEnd::kFound)
      return nullptr;
    // An address is its own name, shown as it was given.
    return qrx_str_dup(host);
  }
  QrxLookupEnd end = look_up(host, AF_INET, QRX_LOOKUP_CANONICAL, deadline, &lookup);
  if (end == QrxLookupEnd::kNoName && ipv6 && !ipv4_literal(host))
    end = look_up(host, AF_INET6, QRX_LOOKUP_CANONICAL, deadline, &lookup);
  if (end == QrxLookupEnd::kFound)
    return qrx_str_dup(qrx_lookup_canonical(lookup.get()));
  if (end == QrxLookupEnd::kLate || end == QrxLookupEnd::kNoAnswer)
    return qrx_str_dup(host);
  return nullptr;
}

// Puts a fresh socket of family on the descriptor sock, so that the handle the caller holds
// stays valid. 0 or -1.
int renew(qrx_socket sock, int family) {
  int fresh = socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fresh < 0) {
    keep_errno();
    return -1;
  }
  int rc = dup3(fresh, sock, O_CLOEXEC);
  if (rc < 0)
    keep_errno();
  close(fresh);
  return rc < 0 ? -1 : 0;
}

} // namespace

struct QrxConnect {
  qrx_socket sock = QRX_INVALID_SOCKET;
  uint16_t port = 0;
  uint64_t deadline = 0;
  QrxText host; // as given
  bool bracketed = false;
  char inner[INET6_ADDRSTRLEN + IF_NAMESIZE + 2] = {}; // an "[address]" without its brackets
  int family = AF_INET;                                // of the look-up under way
  Lookup lookup;
  size_t next = 0;         // the next address found to try
  bool used = false;       // sock has been tried already: it is replaced before the next try
  bool attempting = false; // a connect is in progress on sock
  int failed = 0;          // the IPv4 reason, kept while IPv6 is tried
  QrxLookupEnd failedLookup = QrxLookupEnd::kFound; // how the IPv4 look-up ended, meanwhile
  int result = 0;                                   // 1 connected, -1 failed, 0 going on
  QrxConnectEnd end;                                // once it has failed: why
  QrxFirstBytes first;                              // what goes out on each attempt at once
  bool hasFirst = false; // the attempt in progress, or the one that connected, had them
  size_t sent = 0;       // of those, what it took
};

namespace {

void begin_family(QrxConnect *c, int family);
bool send_first(QrxConnect *c, const char *text, size_t length);
void attempt_ended_with(QrxConnect *c, int error);
bool write_address(const sockaddr_storage &address, char *text);

// Ends the connect as failed, keeping why: how the look-up that counts ended, and the error.
void give_up(QrxConnect *c, QrxLookupEnd end) {
  c->result = -1;
  c->end.lookup = end;
  c->end.error = last_error;
}

// The look-up of one family found nothing to reach (end: how it ended). IPv4 first, as always; a
// name is looked up for IPv6 only when that found nothing to reach, and a resolver that did not
// answer would only be waited for once more.
void family_failed(QrxConnect *c, QrxLookupEnd end) {
  if (c->bracketed) {
    give_up(c, end);
  } else if (c->family == AF_INET) {
    if ((end != QrxLookupEnd::kFound && end != QrxLookupEnd::kNoName) ||
        ipv4_literal(c->host.get()) || (c->used && passed(c->deadline))) {
      give_up(c, end);
      return;
    }
    c->failed = last_error;
    c->failedLookup = end;
    begin_family(c, AF_INET6);
  } else if (end != QrxLookupEnd::kFound) {
    // The reason that counts is the IPv4 one: most names have no IPv6 address at all.
    last_error = c->failed;
    give_up(c, c->failedLookup);
  } else {
    give_up(c, end);
  }
}

// Tries the addresses found in turn, on the port, until one connects, one is in progress, or
// none is left. A socket whose connect failed, or one of the other family than the address, is
// replaced first.
void try_next(QrxConnect *c) {
  const QrxLookup *found = c->lookup.get();
  for (; c->next < qrx_lookup_count(found); ++c->next) {
    if (c->used && passed(c->deadline)) {
      c->end.late = true;
      break;
    }
    int current = 0;
    socklen_t size = sizeof current;
    if (getsockopt(c->sock, SOL_SOCKET, SO_DOMAIN, &current, &size) != 0) {
      keep_errno();
      break;
    }
    if ((c->used || current != c->family) && renew(c->sock, c->family) != 0)
      break;
    c->used = true;
    socklen_t length = 0;
    const sockaddr *given = qrx_lookup_address(found, c->next, &length);
    sockaddr_storage address{};
    std::memcpy(&address, given, length);
    if (c->family == AF_INET)
      reinterpret_cast<sockaddr_in *>(&address)->sin_port = htons(c->port);
    else
      reinterpret_cast<sockaddr_in6 *>(&address)->sin6_port = htons(c->port);
    c->sent = 0;
    // The bytes for this attempt are had before its connect, so that they follow it at once.
    size_t firstLength = 0;
    const char *first = nullptr;
    char text[kAddressRoom];
    if (c->first.bytes && write_address(address, text))
      first = c->first.bytes(c->first.context, text, &firstLength);
    c->hasFirst = first != nullptr;
    if (connect(c->sock, reinterpret_cast<const sockaddr *>(&address), length) == 0) {
      c->attempting = true;
      if (!first || !send_first(c, first, firstLength))
        attempt_ended_with(c, 0);
      return;
    }
    // An interrupted connect goes on in the background, like one in progress.
    if (errno == EINPROGRESS || errno == EINTR) {
      c->attempting = true;
      if (first)
        send_first(c, first, firstLength);
      return;
    }
    keep_errno();
  }
  family_failed(c, QrxLookupEnd::kFound);
}

// The first send on the attempt in progress, right after its connect: the bytes that go out show
// it connected, an error shows it failed (and the connect goes on to the next address), and a
// socket that takes nothing yet leaves it in progress, to be waited for. Whether it ended the
// attempt. A peer that answers at once gets the bytes before it has looked for them again, where
// any wait or work between the connect and the send costs it a sleep and a wake-up.
bool send_first(QrxConnect *c, const char *text, size_t length) {
  const ssize_t n = send(c->sock, text, length, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n >= 0) {
    c->sent = static_cast<size_t>(n);
    attempt_ended_with(c, 0);
    return true;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
    return false;
  // The error the connect ended with, which the send has taken from the socket.
  attempt_ended_with(c, errno);
  return true;
}

// Goes on once the look-up under way has ended.
void looked_up(QrxConnect *c) {
  const QrxLookupEnd end = qrx_lookup_end(c->lookup.get());
  if (end == QrxLookupEnd::kPending)
    return;
  note_lookup_error(end);
  if (end != QrxLookupEnd::kFound)
    family_failed(c, end);
  else
    try_next(c);
}

void begin_family(QrxConnect *c, int family) {
  c->family = family;
  c->next = 0;
  c->lookup.reset(c->bracketed ? qrx_lookup_start(c->inner, AF_INET6, QRX_LOOKUP_NUMERIC)
                               : qrx_lookup_start(c->host.get(), family, 0));
  if (!c->lookup) {
    last_error = ENOMEM;
    family_failed(c, QrxLookupEnd::kOutOfMemory);
    return;
  }
  looked_up(c);
}

// The attempt in progress has ended as error says (0: connected): connected, or on to the next
// address.
void attempt_ended_with(QrxConnect *c, int error) {
  c->attempting = false;
  if (error == 0 || error == ECONNRESET || error == EPIPE) {
    // A reset is of a connection that was made: a peer quick to answer and reset it has been
    // reached, and what it sent is read as any answer.
    c->result = 1;
    return;
  }
  last_error = error;
  ++c->next;
  try_next(c);
}

// The attempt in progress has ended, as the wait saw it: connected, or on to the next address.
void attempt_ended(QrxConnect *c, short revents) {
  int error = 0;
  socklen_t size = sizeof error;
  if (revents & POLLNVAL) {
    error = EBADF;
  } else if (getsockopt(c->sock, SOL_SOCKET, SO_ERROR, &error, &size) != 0) {
    keep_errno();
    c->attempting = false;
    ++c->next;
    try_next(c);
    return;
  }
  attempt_ended_with(c, error);
}

// Writes an address into text (kAddressRoom bytes) as the Host header writes it: dotted IPv4, or
// an IPv6 address in brackets. False for another family.
bool write_address(const sockaddr_storage &address, char *text) {
  if (address.ss_family == AF_INET) {
    // Every call names its Manager's address: written here, it costs a fraction of inet_ntop.
    const auto *octets = reinterpret_cast<const unsigned char *>(
        &reinterpret_cast<const sockaddr_in *>(&address)->sin_addr);
    char *out = text;
    for (int i = 0; i < 4; ++i) {
      const unsigned v = octets[i];
      if (v >= 100)
        *out++ = static_cast<char>('0' + v / 100);
      if (v >= 10)
        *out++ = static_cast<char>('0' + v / 10 % 10);
      *out++ = static_cast<char>('0' + v % 10);
      *out++ = '.';
    }
    out[-1] = '\0';
    return true;
  }
  if (address.ss_family != AF_INET6)
    return false;
  text[0] = '[';
  if (!inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(&address)->sin6_addr, text + 1,
                 INET6_ADDRSTRLEN)) {
    keep_errno();
    return false;
  }
  const size_t length = std::strlen(text);
  text[length] = ']';
  text[length + 1] = '\0';
  return true;
}

// Sets a connect up (host and its copy included); false when memory runs out.
bool init_connect(QrxConnect *c, qrx_socket sock, const char *host, uint16_t port,
                  uint64_t deadline) {
  c->sock = sock;
  c->port = port;
  c->deadline = deadline;
  c->host = qrx_str_dup(host);
  if (!c->host) {
    last_error = ENOMEM;
    give_up(c, QrxLookupEnd::kFound);
    return false;
  }
  c->bracketed = bracketed(host, c->inner, sizeof c->inner);
  begin_family(c, c->bracketed ? AF_INET6 : AF_INET);
  return true;
}

} // namespace

int qrx_sock_startup() {
  int failure = startup_failure.load();
  startup_error.store(failure);
  if (failure != 0)
    return -1;
  if (qrx_resolver_startup() != 0) {
    startup_error.store(ENOMEM);
    return -1;
  }
  ++startup_count;
  return 0;
}

int qrx_sock_cleanup() {
  int count = startup_count.load();
  while (count > 0 && !startup_count.compare_exchange_weak(count, count - 1)) {
  }
  if (count > 0)
    qrx_resolver_cleanup();
  if (count == 1)
    qrx_tls_cleanup();
  return 0;
}

void qrx_test_fail_socket_startup(int error) { startup_failure.store(error); }

int qrx_sock_errno() { return startup_count.load() > 0 ? last_error : startup_error.load(); }

QrxText qrx_sock_strerror(int error) {
  char buf[1024];
  buf[0] = '\0';
  const char *text = error_text(strerror_r(error, buf, sizeof buf), buf);
  if (!text)
    return nullptr;
  QrxText copy = qrx_str_dup(text);
  if (!copy)
    return nullptr;
  for (char *p = copy.get(); *p; ++p) {
    if (*p == '\r' || *p == '\n')
      *p = ' ';
  }
  return copy;
}

qrx_socket qrx_sock_create() {
  if (startup_count.load() <= 0)
    return QRX_INVALID_SOCKET;
  qrx_socket sock = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (sock < 0) {
    keep_errno();
    return QRX_INVALID_SOCKET;
  }
  return sock;
}

int qrx_sock_connect_until(qrx_socket sock, const char *host, uint16_t port, uint64_t deadline,
                           QrxConnectEnd *why) {
  QrxConnectEnd unused;
  if (!why)
    why = &unused;
  *why = QrxConnectEnd();
  if (sock == QRX_INVALID_SOCKET) {
    last_error = EBADF;
    return -1;
  }
  if (!host)
    return -1;
  // A blocking socket would connect under the system's own limit (minutes for a host that drops
  // packets); the deadline only holds for a connect that does not block.
  int flags = fcntl(sock, F_GETFL);
  if (flags < 0 || (!(flags & O_NONBLOCK) && fcntl(sock, F_SETFL, flags | O_NONBLOCK) < 0)) {
    keep_errno();
    why->error = last_error;
    return -1;
  }
  QrxConnect connect;
  init_connect(&connect, sock, host, port, deadline);
  pollfd fds[QRX_CONNECT_MAX_FDS];
  int count = 0, timeout = -1, rc = 0;
  while ((rc = qrx_connect_wait_set(&connect, fds, &count, &timeout)) == 0) {
    const int ready = poll(fds, static_cast<nfds_t>(count), timeout);
    if (ready < 0 && errno != EINTR) {
      keep_errno();
      why->error = last_error;
      return -1;
    }
    if (ready <= 0)
      for (int i = 0; i < count; ++i)
        fds[i].revents = 0;
    qrx_connect_step(&connect, fds, count);
  }
  *why = connect.end;
  return rc > 0 ? 0 : -1;
}

QrxConnect *qrx_connect_start(qrx_socket sock, const char *host, uint16_t port, uint64_t deadline,
                              QrxFirstBytes first) {
  void *block = qrx_mem_alloc(sizeof(QrxConnect));
  if (!block) {
    last_error = ENOMEM;
    return nullptr;
  }
  QrxConnect *connect = new (block) QrxConnect();
  connect->first = first;
  if (sock == QRX_INVALID_SOCKET || !host) {
    last_error = EBADF;
    give_up(connect, QrxLookupEnd::kFound);
  } else {
    init_connect(connect, sock, host, port, deadline);
  }
  return connect;
}

void qrx_connect_free(QrxConnect *connect) {
  if (!connect)
    return;
  connect->~QrxConnect();
  qrx_mem_free(connect);
}

int qrx_connect_wait_set(QrxConnect *c, pollfd *fds, int *count, int *timeoutMs) {
  *count = 0;
  *timeoutMs = -1;
  if (c->result != 0)
    return c->result;
  int most = -1;
  if (c->deadline != 0) {
    const int64_t left = qrx_time_left(c->deadline, qrx_clock_ms());
    most = left < 0 ? 0 : (left > INT_MAX ? INT_MAX : static_cast<int>(left));
  }
  if (c->attempting) {
    fds[0] = pollfd{c->sock, POLLOUT, 0};
    *count = 1;
    *timeoutMs = most;
    return 0;
  }
  int wanted = -1;
  *count = qrx_lookup_wait_set(c->lookup.get(), fds, QRX_CONNECT_MAX_FDS, &wanted);
  if (*count == 0 && wanted < 0 && most < 0) {
    // Nothing to wait on and no time to wait for: no answer can come.
    qrx_lookup_give_up(c->lookup.get());
    looked_up(c);
    return qrx_connect_wait_set(c, fds, count, timeoutMs);
  }
  *timeoutMs = wanted < 0 || (most >= 0 && most < wanted) ? most : wanted;
  return 0;
}

int qrx_connect_step(QrxConnect *c, const pollfd *fds, int count) {
  if (c->result != 0)
    return c->result;
  if (c->attempting) {
    short revents = count > 0 && fds[0].fd == c->sock ? fds[0].revents : 0;
    pollfd look{c->sock, POLLOUT, 0};
    // A deadline that has passed still gets one look, as every wait does.
    if (revents == 0 && passed(c->deadline) && poll(&look, 1, 0) > 0)
      revents = look.revents;
    if (revents != 0) {
      attempt_ended(c, revents);
    } else if (passed(c->deadline)) {
      last_error = ETIMEDOUT;
      c->end.late = true;
      c->attempting = false;
      ++c->next;
      try_next(c);
    }
    return c->result;
  }
  QrxLookup *lookup = c->lookup.get();
  qrx_lookup_step(lookup, fds, count);
  if (qrx_lookup_end(lookup) == QrxLookupEnd::kPending && passed(c->deadline))
    qrx_lookup_give_up(lookup);
  looked_up(c);
  return c->result;
}

bool qrx_connect_first_sent(const QrxConnect *c, size_t *sent) {
  *sent = c && c->result > 0 && c->hasFirst ? c->sent : 0;
  return c && c->result > 0 && c->hasFirst;
}

QrxConnectEnd qrx_connect_end(const QrxConnect *connect) {
  return connect ? connect->end : QrxConnectEnd{QrxLookupEnd::kFound, false, ENOMEM};
}

QrxText qrx_sock_connect_failure(const QrxConnectEnd &why, const char *host, uint16_t port,
                                 int seconds) {
  if (!host)
    host = "";
  QrxText within(seconds > 0 ? qrx_str_format("no answer within %d s", seconds)
                             : qrx_str_dup("no answer in time"));
  if (!within)
    return nullptr;
  switch (why.lookup) {
  case QrxLookupEnd::kFound:
  case QrxLookupEnd::kPending:
    break;
  case QrxLookupEnd::kLate:
    return qrx_str_format("name lookup for %s: %s", host, within.get());
  case QrxLookupEnd::kNoName:
    return qrx_str_format("name lookup for %s failed: %s", host, gai_strerror(EAI_NONAME));
  case QrxLookupEnd::kNoAnswer:
    return qrx_str_format("name lookup for %s failed: %s", host, gai_strerror(EAI_AGAIN));
  case QrxLookupEnd::kOutOfMemory:
    return qrx_str_format("name lookup for %s failed: %s", host, gai_strerror(EAI_MEMORY));
  }
  if (why.late)
    return qrx_str_format("connect to %s port %hu: %s", host, port, within.get());
  QrxText reason(qrx_sock_strerror(why.error));
  return qrx_str_format("connect to %s port %hu: %s", host, port, reason ? reason.get() : "?");
}

int qrx_sock_shutdown_recv(qrx_socket sock) {
  if (sock == QRX_INVALID_SOCKET)
    return 9;
  if (shutdown(sock, SHUT_RD) != 0) {
    keep_errno();
    return -1;
  }
  return 0;
}

int qrx_sock_shutdown_send(qrx_socket sock) {
  if (sock == QRX_INVALID_SOCKET)
    return 9;
  if (shutdown(sock, SHUT_WR) != 0) {
    keep_errno();
    return -1;
  }
  return 0;
}

int qrx_sock_abort(qrx_socket sock) {
  if (sock == QRX_INVALID_SOCKET)
    return 9;
  linger reset{};
  reset.l_onoff = 1;
  reset.l_linger = 0;
  setsockopt(sock, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  return qrx_sock_close(sock);
}

int qrx_sock_close(qrx_socket sock) {
  if (sock == QRX_INVALID_SOCKET)
    return 9;
  // Not retried on EINTR: the descriptor is gone either way, and a retry could close one that
  // another thread has just been given.
  if (close(sock) != 0) {
    keep_errno();
    return -1;
  }
  return 0;
}

uint16_t qrx_sock_parse_host(char *text) {
  if (!text)
    return 0;
  char *colon = std::strchr(text, ':');
  // The colons of an IPv6 address are its own; its port comes after the bracket.
  char *bracket = text[0] == '[' ? std::strchr(text, ']') : nullptr;
  if (bracket && (bracket[1] == '\0' || bracket[1] == ':'))
    colon = bracket[1] == ':' ? bracket + 1 : nullptr;
  if (!colon)
    return QRX_DEFAULT_PORT;
  QrxCursor port = qrx_cursor(colon + 1, std::strlen(colon + 1));
  qrx_cursor_skip_spaces(port);
  const bool negative = qrx_cursor_take_sign(port);
  const QrxNumber number = qrx_cursor_take_decimal(port);
  if (number.digits == 0)
    return 0;
  // The number modulo 65536 is its 16-bit value for any number of digits.
  unsigned value = static_cast<unsigned>(number.value & 0xFFFFu);
  if (negative)
    value = (0x10000u - value) & 0xFFFFu;
  *colon = '\0';
  return static_cast<uint16_t>(value);
}

QrxText qrx_sock_canonical_name(const char *name, uint64_t deadline) {
  return canonical(name, true, deadline);
}

QrxText qrx_sock_peer_addr(qrx_socket sock) {
  if (sock == QRX_INVALID_SOCKET)
    return nullptr;
  sockaddr_storage peer{};
  socklen_t size = sizeof peer;
  if (getpeername(sock, reinterpret_cast<sockaddr *>(&peer), &size) != 0) {
    keep_errno();
    return nullptr;
  }
  char text[kAddressRoom];
  return write_address(peer, text) ? qrx_str_dup(text) : nullptr;
}

QrxText qrx_sock_local_host(uint64_t deadline) {
  char name[128];
  if (gethostname(name, sizeof name) != 0) {
    keep_errno();
    return nullptr;
  }
  // A name that does not fit may come back without its terminator.
  name[sizeof name - 1] = '\0';
  // The client goes on naming itself by its IPv4 name, as its documents always have.
  return canonical(name, false, deadline);
}

long qrx_sock_send_now(qrx_socket sock, const char *text, size_t length) {
  if (!text || sock == QRX_INVALID_SOCKET)
    return -1;
  size_t sent = 0;
  while (sent < length) {
    ssize_t n = send(sock, text + sent, length - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    // An interrupted send is tried again after the next wait, which keeps the deadline.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
      break;
    keep_errno();
    return -1;
  }
  return static_cast<long>(sent);
}

long qrx_sock_send_until(qrx_socket sock, const char *text, size_t length, uint64_t deadline,
                         bool *answered) {
  if (answered)
    *answered = false;
  if (!text || sock == QRX_INVALID_SOCKET)
    return -1;
  size_t sent = 0;
  while (sent < length) {
    const long n = qrx_sock_send_now(sock, text + sent, length - sent);
    if (n < 0)
      break;
    sent += static_cast<size_t>(n);
    if (sent == length)
      break;
    short events = POLLOUT;
    if (answered)
      events |= POLLIN;
    short ready = 0;
    int rc = wait_for(sock, events, deadline, &ready);
    if (rc < 0)
      return -1;
    if (rc == 0)
      break;
    // While the peer still takes bytes, the request goes on out.
    if (answered && (ready & POLLIN) && !(ready & POLLOUT)) {
      *answered = true;
      break;
    }
  }
  return static_cast<long>(sent);
}

namespace {

long sock_read(void *source, char *into, size_t room) {
  return static_cast<long>(recv(*static_cast<qrx_socket *>(source), into, room, MSG_DONTWAIT));
}

// Whatever ends the answer early drops what came of it; a late one fails with ETIMEDOUT.
int drop_answer(QrxInbox *inbox, bool late, int *timedOut) {
  *inbox = QrxInbox();
  if (late) {
    last_error = ETIMEDOUT;
    if (timedOut)
      *timedOut = 1;
  }
  return -1;
}

} // namespace

int qrx_inbox_fill(QrxInbox *inbox, QrxReadFn read, void *source, uint64_t deadline,
                   int *timedOut) {
  if (timedOut)
    *timedOut = 0;
  if (inbox->closed)
    return 1;
  QrxBuffer &bytes = inbox->bytes;
  // An answer that outgrows the first block moves once into one as large as any answer may be,
  // which never moves again: a large answer is then received without a copy.
  if (!qrx_buf_ptr(&bytes))
    qrx_buf_init(&bytes, recv_max_block, recv_chunk, true);
  for (;;) {
    if (inbox->sizer && !inbox->sized && qrx_buf_len(&bytes) != 0 &&
        qrx_buf_capacity(&bytes) - qrx_buf_len(&bytes) < recv_min_room) {
      const size_t total =
          inbox->sizer(qrx_buf_ptr(&bytes), qrx_buf_len(&bytes), inbox->sizerContext);
      // Room for a last look past the end, which tells the end of the stream without a move.
      if (total != 0) {
        inbox->sized = true;
        if (total <= QRX_MAX_ANSWER && total >= qrx_buf_len(&bytes))
          static_cast<void>(qrx_buf_reserve(&bytes, total + recv_min_room));
      }
    }
    if (!qrx_buf_room(&bytes, recv_min_room))
      return drop_answer(inbox, false, timedOut);
    const size_t room = qrx_buf_capacity(&bytes) - qrx_buf_len(&bytes);
    const long n = read(source, qrx_buf_tail(&bytes), room < recv_chunk ? room : recv_chunk);
    if (n > 0) {
      qrx_buf_wrote(&bytes, static_cast<size_t>(n));
      // A Manager that never stops sending must not fill the memory.
      if (qrx_buf_len(&bytes) > QRX_MAX_ANSWER) {
        last_error = EMSGSIZE;
        return drop_answer(inbox, false, timedOut);
      }
      // A peer that keeps sending must not keep us past the deadline either.
      if (passed(deadline))
        return drop_answer(inbox, true, timedOut);
      continue;
    }
    if (n < 0 && errno == EINTR) {
      if (passed(deadline))
        return drop_answer(inbox, true, timedOut);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
      return 0;
    // The peer closed its side, or the connection broke: the answer is what came before.
    if (n < 0)
      keep_errno();
    inbox->closed = true;
    return 1;
  }
}

int qrx_sock_recv_into(qrx_socket sock, QrxInbox *inbox, uint64_t deadline, bool untilClosed,
                       int *timedOut) {
  if (timedOut)
    *timedOut = 0;
  if (sock == QRX_INVALID_SOCKET)
    return drop_answer(inbox, false, timedOut);
  for (;;) {
    const int rc = qrx_inbox_fill(inbox, sock_read, &sock, deadline, timedOut);
    if (rc != 0 || !untilClosed)
      return rc;
    const int ready = wait_for(sock, POLLIN, deadline);
    if (ready != 1)
      return drop_answer(inbox, ready == 0, timedOut);
  }
}

int qrx_sock_wait_readable(qrx_socket sock, uint64_t deadline) {
  return wait_for(sock, POLLIN, deadline);
}

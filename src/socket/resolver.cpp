// SPDX-License-Identifier: MIT
#include "socket/resolver.h"

#include <ares.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <strings.h>

#include "util/clock.h"
#include "util/memory.h"

struct QrxLookup {
  int family = 0;
  unsigned flags = 0;
  QrxLookupEnd end = QrxLookupEnd::kPending;
  // What a cancelled question ends as: late, unless the wait itself failed.
  QrxLookupEnd cancelledAs = QrxLookupEnd::kLate;
  ares_channel channel = nullptr; // only for a name asked of the resolver
  QrxText name;                   // the name as asked, the official name when no other is known
  std::unique_ptr<sockaddr_storage, QrxFree> addresses;
  size_t count = 0;
  QrxText canonical;
};

namespace {

// The resolver's sockets are made as the library makes its own: close-on-exec, so that they never
// leak into a program that another thread executes, and sends that never raise SIGPIPE.
ares_socket_t open_socket(int domain, int type, int protocol, void *) {
  return socket(domain, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
}
int close_socket(ares_socket_t sock, void *) { return close(sock); }
int connect_socket(ares_socket_t sock, const sockaddr *address, ares_socklen_t length, void *) {
  return connect(sock, address, length);
}
ares_ssize_t receive(ares_socket_t sock, void *buffer, size_t length, int flags, sockaddr *from,
                     ares_socklen_t *fromLength, void *) {
  return recvfrom(sock, buffer, length, flags, from, fromLength);
}
ares_ssize_t send_vector(ares_socket_t sock, const iovec *parts, int count, void *) {
  msghdr message{};
  message.msg_iov = const_cast<iovec *>(parts);
  message.msg_iovlen = static_cast<size_t>(count);
  return sendmsg(sock, &message, MSG_NOSIGNAL);
}
const ares_socket_functions socket_functions = {open_socket, close_socket, connect_socket, receive,
                                                send_vector};

socklen_t length_of(int family) {
  return family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

// Keeps the addresses of the family from a list of the system's or of the resolver's nodes, in
// their order, and ends the look-up.
template <typename Node> void keep_addresses(QrxLookup *lookup, const Node *nodes) {
  auto wanted = [lookup](const Node *node) {
    return node->ai_family == lookup->family && node->ai_addr &&
           node->ai_addrlen >= length_of(lookup->family) &&
           node->ai_addrlen <= sizeof(sockaddr_storage);
  };
  size_t count = 0;
  for (const Node *node = nodes; node; node = node->ai_next)
    count += wanted(node) ? 1 : 0;
  if (count == 0) {
    lookup->end = QrxLookupEnd::kNoName;
    return;
  }
  lookup->addresses.reset(
      static_cast<sockaddr_storage *>(qrx_mem_alloc(count * sizeof(sockaddr_storage))));
  if (!lookup->addresses) {
    lookup->end = QrxLookupEnd::kOutOfMemory;
    return;
  }
  sockaddr_storage *slot = lookup->addresses.get();
  for (const Node *node = nodes; node; node = node->ai_next) {
    if (!wanted(node))
      continue;
    std::memset(slot, 0, sizeof *slot);
    std::memcpy(slot, node->ai_addr, node->ai_addrlen);
    ++slot;
  }
  lookup->count = count;
  lookup->end = QrxLookupEnd::kFound;
}

// Keeps official as the official name when it was asked for.
void keep_canonical(QrxLookup *lookup, const char *official) {
  if (lookup->end != QrxLookupEnd::kFound || !(lookup->flags & QRX_LOOKUP_CANONICAL))
    return;
  lookup->canonical = qrx_str_dup(official);
  if (!lookup->canonical)
    lookup->end = QrxLookupEnd::kOutOfMemory;
}

// An address written as such is answered by the system without asking anyone, in every form the
// system reads (scoped IPv6 addresses, the short IPv4 forms). False when host is no address.
bool answer_address(QrxLookup *lookup, const char *host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo *list = nullptr;
  const int rc = getaddrinfo(host, nullptr, &hints, &list);
  if (rc == EAI_NONAME)
    return false;
  if (rc != 0) {
    lookup->end = rc == EAI_MEMORY ? QrxLookupEnd::kOutOfMemory : QrxLookupEnd::kNoName;
    return true;
  }
  keep_addresses(lookup, list);
  freeaddrinfo(list);
  keep_canonical(lookup, host);
  return true;
}

QrxLookupEnd end_of(int status, const QrxLookup *lookup) {
  switch (status) {
  case ARES_ENOTFOUND:
  case ARES_ENODATA:
  case ARES_ENONAME:
  case ARES_EBADNAME:
  case ARES_EBADFAMILY:
  case ARES_ENOTIMP:
    return QrxLookupEnd::kNoName;
  case ARES_ENOMEM:
    return QrxLookupEnd::kOutOfMemory;
  case ARES_ECANCELLED:
  case ARES_EDESTRUCTION:
    return lookup->cancelledAs;
  default:
    return QrxLookupEnd::kNoAnswer;
  }
}

void answered(void *arg, int status, int, ares_addrinfo *result) {
  auto *lookup = static_cast<QrxLookup *>(arg);
  std::unique_ptr<ares_addrinfo, void (*)(ares_addrinfo *)> held(result, ares_freeaddrinfo);
  if (lookup->end != QrxLookupEnd::kPending)
    return;
  if (status != ARES_SUCCESS || !result) {
    lookup->end = end_of(status, lookup);
    return;
  }
  keep_addresses(lookup, result->nodes);
  // The official name is the end of the chain of aliases, or the name the answer gives.
  const char *official = nullptr;
  for (const ares_addrinfo_cname *alias = result->cnames; alias; alias = alias->next) {
    if (alias->name)
      official = alias->name;
  }
  if (!official)
    official = result->name ? result->name : lookup->name.get();
  keep_canonical(lookup, official);
}

// Cancels the question still asked; it ends as given.
void stop(QrxLookup *lookup, QrxLookupEnd as) {
  if (lookup->end != QrxLookupEnd::kPending)
    return;
  lookup->cancelledAs = as;
  if (lookup->channel)
    ares_cancel(lookup->channel);
  if (lookup->end == QrxLookupEnd::kPending)
    lookup->end = as;
}

} // namespace

int qrx_resolver_startup() {
#ifdef QUORIX_TORTURE
  // In the torture build the resolver's allocations are the library's own, so that each of them
  // can be made to fail. Elsewhere the process's allocator stays the resolver's.
  const int rc =
      ares_library_init_mem(ARES_LIB_INIT_ALL, qrx_mem_alloc, qrx_mem_free, qrx_mem_realloc);
#else
  const int rc = ares_library_init(ARES_LIB_INIT_ALL);
#endif
  return rc == ARES_SUCCESS ? 0 : -1;
}

void qrx_resolver_cleanup() { ares_library_cleanup(); }

QrxLookup *qrx_lookup_start(const char *host, int family, unsigned flags) {
  void *block = qrx_mem_alloc(sizeof(QrxLookup));
  if (!block)
    return nullptr;
  auto *lookup = new (block) QrxLookup();
  lookup->family = family;
  lookup->flags = flags;
  if (!host || !*host || (family != AF_INET && family != AF_INET6)) {
    lookup->end = QrxLookupEnd::kNoName;
    return lookup;
  }
  if (answer_address(lookup, host))
    return lookup;
  if (flags & QRX_LOOKUP_NUMERIC) {
    lookup->end = QrxLookupEnd::kNoName;
    return lookup;
  }
  lookup->name = qrx_str_dup(host);
  if (!lookup->name) {
    lookup->end = QrxLookupEnd::kOutOfMemory;
    return lookup;
  }
  // A channel of its own for each look-up: it reads the resolver configuration as it is now, and
  // no state of it outlives the call or passes into a forked child.
  ares_options options{};
  const int rc = ares_init_options(&lookup->channel, &options, 0);
  if (rc != ARES_SUCCESS) {
    lookup->channel = nullptr;
    lookup->end = rc == ARES_ENOMEM ? QrxLookupEnd::kOutOfMemory : QrxLookupEnd::kNoAnswer;
    return lookup;
  }
  ares_set_socket_functions(lookup->channel, &socket_functions, nullptr);
  // "localhost" that the hosts file does not name for this family is the loopback address (RFC
  // 6761), answered here: the resolver's own answer for it loses a block on every look-up.
  if (strcasecmp(host, "localhost") == 0) {
    hostent *entry = nullptr;
    if (ares_gethostbyname_file(lookup->channel, host, family, &entry) == ARES_SUCCESS)
      ares_free_hostent(entry);
    else if (answer_address(lookup, family == AF_INET ? "127.0.0.1" : "::1")) {
      lookup->canonical.reset();
      keep_canonical(lookup, host);
      return lookup;
    }
  }
  ares_addrinfo_hints hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = (flags & QRX_LOOKUP_CANONICAL) ? ARES_AI_CANONNAME : 0;
  // A name of the hosts file is answered within this call.
  ares_getaddrinfo(lookup->channel, host, nullptr, &hints, answered, lookup);
  return lookup;
}

void qrx_lookup_free(QrxLookup *lookup) {
  if (!lookup)
    return;
  lookup->cancelledAs = QrxLookupEnd::kLate;
  if (lookup->channel)
    ares_destroy(lookup->channel);
  lookup->~QrxLookup();
  qrx_mem_free(lookup);
}

QrxLookupEnd qrx_lookup_end(const QrxLookup *lookup) { return lookup->end; }

int qrx_lookup_wait_set(QrxLookup *lookup, pollfd *fds, int max, int *timeoutMs) {
  *timeoutMs = -1;
  if (lookup->end != QrxLookupEnd::kPending || !lookup->channel)
    return 0;
  ares_socket_t socks[ARES_GETSOCK_MAXNUM];
  const int bits = ares_getsock(lookup->channel, socks, ARES_GETSOCK_MAXNUM);
  int count = 0;
  for (int i = 0; i < ARES_GETSOCK_MAXNUM && count < max; ++i) {
    short events = 0;
    if (ARES_GETSOCK_READABLE(bits, i))
      events |= POLLIN;
    if (ARES_GETSOCK_WRITABLE(bits, i))
      events |= POLLOUT;
    if (events != 0)
      fds[count++] = pollfd{socks[i], events, 0};
  }
  timeval room{};
  const timeval *next = ares_timeout(lookup->channel, nullptr, &room);
  if (next) {
    // Rounded up, so that a wait never ends just before the resolver's time and spins.
    const int64_t ms = static_cast<int64_t>(next->tv_sec) * 1000 + (next->tv_usec + 999) / 1000;
    *timeoutMs = ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
  }
  return count;
}

void qrx_lookup_step(QrxLookup *lookup, const pollfd *fds, int count) {
  if (lookup->end != QrxLookupEnd::kPending || !lookup->channel)
    return;
  bool ready = false;
  for (int i = 0; i < count && lookup->end == QrxLookupEnd::kPending; ++i) {
    const short events = fds[i].revents;
    if (events == 0)
      continue;
    ready = true;
    const bool readable = events & (POLLIN | POLLERR | POLLHUP);
    const bool writable = events & (POLLOUT | POLLERR | POLLHUP);
    ares_process_fd(lookup->channel, readable ? fds[i].fd : ARES_SOCKET_BAD,
                    writable ? fds[i].fd : ARES_SOCKET_BAD);
  }
  // Nothing ready: the resolver's time has come to ask again or to give up on a server.
  if (!ready)
    ares_process_fd(lookup->channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
}

void qrx_lookup_give_up(QrxLookup *lookup) { stop(lookup, QrxLookupEnd::kLate); }

QrxLookupEnd qrx_lookup_run(QrxLookup *lookup, uint64_t deadline) {
  pollfd fds[ARES_GETSOCK_MAXNUM];
  while (lookup->end == QrxLookupEnd::kPending) {
    int timeout = -1;
    const int count = qrx_lookup_wait_set(lookup, fds, ARES_GETSOCK_MAXNUM, &timeout);
    if (deadline != 0) {
      const int64_t left = qrx_time_left(deadline, qrx_clock_ms());
      const int most = left < 0 ? 0 : (left > INT_MAX ? INT_MAX : static_cast<int>(left));
      if (timeout < 0 || timeout > most)
        timeout = most;
    }
    if (count == 0 && timeout < 0) {
      // Nothing to wait on and no time to wait for: no answer can come.
      stop(lookup, QrxLookupEnd::kNoAnswer);
      break;
    }
    const int rc = poll(fds, static_cast<nfds_t>(count), timeout);
    if (rc < 0 && errno != EINTR) {
      stop(lookup, QrxLookupEnd::kNoAnswer);
      break;
    }
    if (rc >= 0)
      qrx_lookup_step(lookup, fds, rc > 0 ? count : 0);
    if (deadline != 0 && qrx_time_left(deadline, qrx_clock_ms()) < 0)
      stop(lookup, QrxLookupEnd::kLate);
  }
  return lookup->end;
}

size_t qrx_lookup_count(const QrxLookup *lookup) { return lookup->count; }

const sockaddr *qrx_lookup_address(const QrxLookup *lookup, size_t index, socklen_t *length) {
  if (index >= lookup->count)
    return nullptr;
  *length = length_of(lookup->family);
  return reinterpret_cast<const sockaddr *>(lookup->addresses.get() + index);
}

const char *qrx_lookup_canonical(const QrxLookup *lookup) { return lookup->canonical.get(); }

#include "socket/channel.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

#include "util/clock.h"
#include "util/memory.h"
#include "util/test_hooks.h"

namespace {

// The socket library needs no start-up here, so only the bookkeeping that callers can observe is
// kept. Atomics, because qrx_sock_errno and qrx_sock_create read them from any thread.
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
const size_t recv_max_block = QRX_MAX_ANSWER + recv_chunk + 1;

void keep_errno() { last_error = errno; }

// strerror_r comes in two forms depending on the C library's feature macros: the XSI one returns
// 0 and fills buf, the GNU one returns the text (which may or may not be buf).
[[maybe_unused]] const char *error_text(int rc, const char *buf) { return rc == 0 ? buf : nullptr; }
[[maybe_unused]] const char *error_text(const char *rc, const char *) { return rc; }

// Waits until sock is ready for events or the deadline passes. 1: ready (or in error, which the
// next call on the socket reports); 0: timed out; -1: the wait failed. A deadline that has passed
// still gets one look, so that a limit of "no waiting" can use what is ready now.
int wait_for(qrx_socket sock, short events, uint64_t deadline) {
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
  }
}

// The first IPv4 address of host and, when canonical is given, its official name as a heap
// string (null when out of memory). 0 or -1.
int resolve(const char *host, sockaddr_in *address, char **canonical) {
  if (canonical)
    *canonical = nullptr;
  if (!host)
    return -1;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_CANONNAME;
  addrinfo *found = nullptr;
  int rc = getaddrinfo(host, nullptr, &hints, &found);
  if (rc != 0) {
    last_error = rc == EAI_SYSTEM ? errno : EHOSTUNREACH;
    return -1;
  }
  int result = -1;
  if (found && found->ai_family == AF_INET && found->ai_addrlen >= sizeof(sockaddr_in)) {
    if (address)
      std::memcpy(address, found->ai_addr, sizeof(sockaddr_in));
    if (canonical)
      *canonical = qrx_str_dup(found->ai_canonname ? found->ai_canonname : host);
    result = 0;
  } else {
    last_error = EHOSTUNREACH;
  }
  freeaddrinfo(found);
  return result;
}

// Seconds as the plain send counts them, turned into a deadline: -1 none, 0 "now" (only look).
uint64_t send_deadline(int limit) {
  if (limit == -1)
    return 0;
  uint64_t now = qrx_clock_ms();
  if (limit <= 0)
    return now == 0 ? 1 : now;
  return qrx_deadline(now, limit);
}

} // namespace

int qrx_sock_startup() {
  int failure = startup_failure.load();
  startup_error.store(failure);
  if (failure != 0)
    return -1;
  ++startup_count;
  return 0;
}

int qrx_sock_cleanup() {
  int count = startup_count.load();
  while (count > 0 && !startup_count.compare_exchange_weak(count, count - 1)) {
  }
  return 0;
}

void qrx_test_fail_socket_startup(int error) { startup_failure.store(error); }

int qrx_sock_errno() { return startup_count.load() > 0 ? last_error : startup_error.load(); }

char *qrx_sock_strerror(int error) {
  char buf[1024];
  buf[0] = '\0';
  const char *text = error_text(strerror_r(error, buf, sizeof buf), buf);
  if (!text)
    return nullptr;
  char *copy = qrx_str_dup(text);
  if (!copy)
    return nullptr;
  for (char *p = copy; *p; ++p) {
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

int qrx_sock_connect_until(qrx_socket sock, const char *host, uint16_t port, uint64_t deadline) {
  if (sock == QRX_INVALID_SOCKET) {
    last_error = EBADF;
    return -1;
  }
  sockaddr_in address{};
  if (resolve(host, &address, nullptr) != 0)
    return -1;
  address.sin_port = htons(port);

  // A blocking socket would connect under the system's own limit (minutes for a host that drops
  // packets); the deadline only holds for a connect that does not block.
  int flags = fcntl(sock, F_GETFL);
  if (flags < 0 || (!(flags & O_NONBLOCK) && fcntl(sock, F_SETFL, flags | O_NONBLOCK) < 0)) {
    keep_errno();
    return -1;
  }

  if (connect(sock, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0)
    return 0;
  // An interrupted connect goes on in the background, like one in progress.
  if (errno != EINPROGRESS && errno != EINTR) {
    keep_errno();
    return -1;
  }
  if (wait_for(sock, POLLOUT, deadline) != 1)
    return -1;
  int error = 0;
  socklen_t size = sizeof error;
  if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &error, &size) != 0) {
    keep_errno();
    return -1;
  }
  if (error != 0) {
    last_error = error;
    return -1;
  }
  return 0;
}

int qrx_sock_connect(qrx_socket sock, const char *host, uint16_t port, int limit) {
  return qrx_sock_connect_until(sock, host, port, qrx_deadline(qrx_clock_ms(), limit));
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
  if (!colon)
    return QRX_DEFAULT_PORT;
  const char *p = colon + 1;
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\v' || *p == '\f' || *p == '\r')
    ++p;
  bool negative = false;
  if (*p == '+' || *p == '-')
    negative = *p++ == '-';
  if (*p < '0' || *p > '9')
    return 0;
  // Arithmetic modulo 65536 gives the 16-bit value for any number of digits without overflow.
  unsigned value = 0;
  for (; *p >= '0' && *p <= '9'; ++p)
    value = (value * 10u + static_cast<unsigned>(*p - '0')) & 0xFFFFu;
  if (negative)
    value = (0x10000u - value) & 0xFFFFu;
  *colon = '\0';
  return static_cast<uint16_t>(value);
}

char *qrx_sock_canonical_name(const char *name) {
  char *canonical = nullptr;
  if (resolve(name, nullptr, &canonical) != 0)
    return nullptr;
  return canonical;
}

char *qrx_sock_peer_addr(qrx_socket sock) {
  if (sock == QRX_INVALID_SOCKET)
    return nullptr;
  sockaddr_storage peer{};
  socklen_t size = sizeof peer;
  if (getpeername(sock, reinterpret_cast<sockaddr *>(&peer), &size) != 0) {
    keep_errno();
    return nullptr;
  }
  if (peer.ss_family != AF_INET)
    return nullptr;
  QrxText text(static_cast<char *>(qrx_mem_alloc(INET_ADDRSTRLEN)));
  if (!text)
    return nullptr;
  const sockaddr_in *address = reinterpret_cast<const sockaddr_in *>(&peer);
  if (!inet_ntop(AF_INET, &address->sin_addr, text.get(), INET_ADDRSTRLEN)) {
    keep_errno();
    return nullptr;
  }
  return text.release();
}

char *qrx_sock_local_host() {
  char name[128];
  if (gethostname(name, sizeof name) != 0) {
    keep_errno();
    return nullptr;
  }
  // A name that does not fit may come back without its terminator.
  name[sizeof name - 1] = '\0';
  return qrx_sock_canonical_name(name);
}

long qrx_sock_send_until(qrx_socket sock, const char *text, size_t length, uint64_t deadline) {
  if (!text || sock == QRX_INVALID_SOCKET)
    return -1;
  size_t sent = 0;
  while (sent < length) {
    // MSG_DONTWAIT keeps the deadline even on a socket that was made blocking.
    ssize_t n = send(sock, text + sent, length - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR)
      continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      keep_errno();
      break;
    }
    int ready = wait_for(sock, POLLOUT, deadline);
    if (ready < 0)
      return -1;
    if (ready == 0)
      break;
  }
  return static_cast<long>(sent);
}

long qrx_sock_send(qrx_socket sock, const char *text, int limit) {
  if (!text)
    return -1;
  return qrx_sock_send_until(sock, text, std::strlen(text), send_deadline(limit));
}

char *qrx_sock_recv_until(qrx_socket sock, uint64_t deadline, int *timedOut, size_t *length) {
  if (timedOut)
    *timedOut = 0;
  if (length)
    *length = 0;
  if (sock == QRX_INVALID_SOCKET)
    return nullptr;

  size_t capacity = recv_chunk + 1;
  QrxText answer(static_cast<char *>(qrx_mem_alloc(capacity)));
  if (!answer)
    return nullptr;
  size_t held = 0;
  for (;;) {
    if (capacity - held < recv_min_room + 1) {
      // An answer that outgrows the first block moves once into one as large as any answer may
      // be: the system maps it, its pages count only as data fills them, and it never moves
      // again, where every move would hold the old block beside the new one and copy it. Only
      // when that much cannot be had does the buffer grow by the rule.
      size_t larger = recv_max_block;
      char *grown = capacity == recv_chunk + 1
                        ? static_cast<char *>(qrx_mem_realloc(answer.get(), larger))
                        : nullptr;
      if (!grown) {
        larger = qrx_mem_grown(held + recv_min_room + 1, capacity, recv_max_block);
        grown = larger ? static_cast<char *>(qrx_mem_realloc(answer.get(), larger)) : nullptr;
      }
      if (!grown)
        return nullptr;
      answer.release();
      answer.reset(grown);
      capacity = larger;
    }

    const size_t room = capacity - held - 1;
    ssize_t n =
        recv(sock, answer.get() + held, room < recv_chunk ? room : recv_chunk, MSG_DONTWAIT);
    if (n > 0) {
      held += static_cast<size_t>(n);
      // A Manager that never stops sending must not fill the memory.
      if (held > QRX_MAX_ANSWER) {
        last_error = EMSGSIZE;
        return nullptr;
      }
      // A peer that keeps sending must not keep us past the deadline either.
      if (deadline != 0 && qrx_time_left(deadline, qrx_clock_ms()) < 0) {
        last_error = ETIMEDOUT;
        if (timedOut)
          *timedOut = 1;
        return nullptr;
      }
      continue;
    }
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      int ready = wait_for(sock, POLLIN, deadline);
      if (ready == 1)
        continue;
      if (ready == 0 && timedOut)
        *timedOut = 1;
      return nullptr;
    }
    // The peer closed its side, or the connection broke: the answer is what came before.
    if (n < 0)
      keep_errno();
    break;
  }
  if (held == 0)
    return nullptr;
  answer.get()[held] = '\0';
  if (length)
    *length = held;
  return answer.release();
}

char *qrx_sock_recv(qrx_socket sock, int limit, int *timedOut, size_t *length) {
  return qrx_sock_recv_until(sock, qrx_deadline(qrx_clock_ms(), limit), timedOut, length);
}

// SPDX-License-Identifier: MIT
// The system-call fault shim (see fault_shim.h). Every wrapper passes its call on to the next
// definition (libc, or a sanitizer's interceptor that itself passes on to libc) unless it was
// chosen for a fault.
#include "fault_shim.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using ConnectFn = int (*)(int, const sockaddr *, socklen_t);
using PollFn = int (*)(pollfd *, nfds_t, int);
using SendFn = ssize_t (*)(int, const void *, size_t, int);
using RecvFn = ssize_t (*)(int, void *, size_t, int);
using ReadFn = ssize_t (*)(int, void *, size_t);
using WriteFn = ssize_t (*)(int, const void *, size_t);
using CloseFn = int (*)(int);

template <typename Fn> Fn next(const char *name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

// Resolved on first use: the process may make these calls before the shim's constructor runs.
template <typename Fn> Fn resolved(std::atomic<Fn> &slot, const char *name) {
  Fn fn = slot.load(std::memory_order_acquire);
  if (!fn) {
    fn = next<Fn>(name);
    slot.store(fn, std::memory_order_release);
  }
  return fn;
}

std::atomic<ConnectFn> real_connect{nullptr};
std::atomic<PollFn> real_poll{nullptr};
std::atomic<SendFn> real_send{nullptr};
std::atomic<RecvFn> real_recv{nullptr};
std::atomic<ReadFn> real_read{nullptr};
std::atomic<WriteFn> real_write{nullptr};
std::atomic<CloseFn> real_close{nullptr};

// The hard errors each call can give, as the system gives them for a broken connection or device.
const int kHardErrors[QRX_FAULT_CALLS][2] = {
    {ECONNREFUSED, ENETUNREACH}, // connect
    {ENOMEM, ENOMEM},            // poll
    {ECONNRESET, EPIPE},         // send
    {ECONNRESET, ECONNRESET},    // recv
    {EIO, EIO},                  // read
    {ENOSPC, EIO},               // write
    {EIO, EIO},                  // close
};

struct Config {
  bool loaded = false;
  uint64_t seed = 1;
  double rate = 0.05;
  double hardRate = 0.005;
  bool enabled[QRX_FAULT_TARGETS][QRX_FAULT_KINDS] = {};
  bool allThreads = false;
  const char *report = nullptr;
};
Config config;

// The totals: transient kinds by call, kind and target; hard errors also by the error given.
std::atomic<unsigned long> totals[QRX_FAULT_CALLS][QRX_FAULT_KINDS][QRX_FAULT_TARGETS];
std::atomic<unsigned long> hardTotals[QRX_FAULT_CALLS][QRX_FAULT_TARGETS][2];
std::atomic<unsigned long> arms{0};
std::atomic<unsigned long> unarmedThreads{0};

const size_t kSessionEvents = 1024;

// What one armed thread has been given since its arm.
struct Session {
  uint64_t rng;
  size_t given;
  QrxFaultEvent events[kSessionEvents];
};

thread_local Session *session = nullptr;
thread_local bool armed = false;
// The random state of a thread that is faulted without an arm (QRX_FAULT_SCOPE=all).
thread_local uint64_t unarmedRng = 0;

uint64_t splitmix(uint64_t *state) {
  uint64_t z = (*state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

double uniform(uint64_t *state) { return static_cast<double>(splitmix(state) >> 11) * 0x1.0p-53; }

int index_of(const char *word, size_t length, const char *(*name)(int), int count) {
  for (int i = 0; i < count; ++i) {
    if (std::strlen(name(i)) == length && std::strncmp(word, name(i), length) == 0)
      return i;
  }
  return -1;
}

// Applies one term of QRX_FAULT_KINDS; false when it names nothing known.
bool apply_term(const char *term, size_t length) {
  bool on = true;
  if (length > 0 && term[0] == '-') {
    on = false;
    ++term;
    --length;
  }
  int target = -1;
  int kind = -1;
  bool all = length == 3 && std::strncmp(term, "all", 3) == 0;
  if (!all) {
    const char *dot = static_cast<const char *>(std::memchr(term, '.', length));
    if (dot) {
      target =
          index_of(term, static_cast<size_t>(dot - term), qrx_fault_target_name, QRX_FAULT_TARGETS);
      kind = index_of(dot + 1, length - static_cast<size_t>(dot + 1 - term), qrx_fault_kind_name,
                      QRX_FAULT_KINDS);
      if (target < 0 || kind < 0)
        return false;
    } else {
      target = index_of(term, length, qrx_fault_target_name, QRX_FAULT_TARGETS);
      if (target < 0) {
        kind = index_of(term, length, qrx_fault_kind_name, QRX_FAULT_KINDS);
        if (kind < 0)
          return false;
      }
    }
  }
  for (int t = 0; t < QRX_FAULT_TARGETS; ++t) {
    for (int k = 0; k < QRX_FAULT_KINDS; ++k) {
      if ((target < 0 || target == t) && (kind < 0 || kind == k))
        config.enabled[t][k] = on;
    }
  }
  return true;
}

double number(const char *name, double fallback) {
  const char *text = std::getenv(name);
  if (!text || !*text)
    return fallback;
  char *end = nullptr;
  double value = std::strtod(text, &end);
  if (*end != '\0' || value < 0 || value > 1) {
    std::fprintf(stderr, "fault shim: %s=%s is not a share between 0 and 1\n", name, text);
    std::exit(2);
  }
  return value;
}

void load_config() {
  if (const char *seed = std::getenv("QRX_FAULT_SEED"))
    config.seed = std::strtoull(seed, nullptr, 0);
  config.rate = number("QRX_FAULT_RATE", config.rate);
  config.hardRate = number("QRX_FAULT_HARD_RATE", config.hardRate);
  const char *kinds = std::getenv("QRX_FAULT_KINDS");
  if (!kinds || !*kinds)
    kinds = "all";
  for (const char *p = kinds; *p;) {
    const char *comma = std::strchr(p, ',');
    size_t length = comma ? static_cast<size_t>(comma - p) : std::strlen(p);
    if (length > 0 && !apply_term(p, length)) {
      std::fprintf(stderr, "fault shim: QRX_FAULT_KINDS has an unknown term in \"%s\"\n", kinds);
      std::exit(2);
    }
    p += length + (comma ? 1 : 0);
  }
  const char *scope = std::getenv("QRX_FAULT_SCOPE");
  config.allThreads = scope && std::strcmp(scope, "all") == 0;
  config.report = std::getenv("QRX_FAULT_REPORT");
  config.loaded = true;
}

void write_report() {
  if (!config.report || !*config.report)
    return;
  FILE *out = std::fopen(config.report, "w");
  if (!out)
    return;
  std::fprintf(out, "# call target kind count (seed %llu, rate %g, hard rate %g)\n",
               static_cast<unsigned long long>(config.seed), config.rate, config.hardRate);
  for (int c = 0; c < QRX_FAULT_CALLS; ++c) {
    for (int t = 0; t < QRX_FAULT_TARGETS; ++t) {
      for (int k = 0; k < QRX_FAULT_HARD; ++k) {
        unsigned long n = totals[c][k][t].load();
        if (n)
          std::fprintf(out, "%s %s %s %lu\n", qrx_fault_call_name(c), qrx_fault_target_name(t),
                       qrx_fault_kind_name(k), n);
      }
      for (int e = 0; e < 2; ++e) {
        unsigned long n = hardTotals[c][t][e].load();
        if (n && (e == 0 || kHardErrors[c][1] != kHardErrors[c][0]))
          std::fprintf(out, "%s %s hard:%s %lu\n", qrx_fault_call_name(c), qrx_fault_target_name(t),
                       strerrorname_np(kHardErrors[c][e]), n);
      }
    }
  }
  std::fclose(out);
}

__attribute__((constructor)) void start() { load_config(); }
__attribute__((destructor)) void finish() { write_report(); }

// The random state of this call, or null when the calling thread is not to be faulted.
uint64_t *random_state() {
  if (!config.loaded)
    return nullptr;
  if (armed && session)
    return &session->rng;
  if (!config.allThreads)
    return nullptr;
  // Threads draw from streams numbered in the order they first make a wrapped call.
  if (unarmedRng == 0)
    unarmedRng = config.seed + 0x632BE59BD9B4E019ull * ++unarmedThreads;
  return &unarmedRng;
}

int target_of(int fd) {
  struct stat info;
  if (fstat(fd, &info) == 0 && S_ISSOCK(info.st_mode))
    return QRX_FAULT_SOCKET;
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0)
    return QRX_FAULT_SOCKET;
  if (flags & O_APPEND)
    return QRX_FAULT_LOG;
  return (flags & O_ACCMODE) == O_RDONLY ? QRX_FAULT_INFILE : QRX_FAULT_OUTFILE;
}

bool non_blocking(int fd, int flags) {
  if (flags & MSG_DONTWAIT)
    return true;
  int mode = fcntl(fd, F_GETFL);
  return mode >= 0 && (mode & O_NONBLOCK);
}

// The fault chosen for one call.
struct Fault {
  int kind = -1; // -1: none
  int target = QRX_FAULT_SOCKET;
  int error = 0;
  size_t length = 0; // short: what is let through
};

// Chooses whether and how to fault a call on fd that would transfer length bytes (0 for calls
// that transfer nothing). flags are send's or recv's flags (0 elsewhere).
Fault choose(int call, int fd, size_t length, int flags) {
  Fault fault;
  uint64_t *state = random_state();
  if (!state)
    return fault;
  double u = uniform(state);
  bool hard = u < config.hardRate;
  if (!hard && u >= config.hardRate + config.rate)
    return fault;
  fault.target = target_of(fd);
  const bool *enabled = config.enabled[fault.target];
  if (hard) {
    if (!enabled[QRX_FAULT_HARD])
      return fault;
    fault.kind = QRX_FAULT_HARD;
    fault.error = kHardErrors[call][splitmix(state) & 1];
    return fault;
  }
  const bool transfers = call == QRX_FAULT_SEND || call == QRX_FAULT_RECV ||
                         call == QRX_FAULT_READ || call == QRX_FAULT_WRITE;
  int choices[QRX_FAULT_HARD];
  int count = 0;
  if (enabled[QRX_FAULT_EINTR])
    choices[count++] = QRX_FAULT_EINTR;
  if (transfers && enabled[QRX_FAULT_EAGAIN] && non_blocking(fd, flags))
    choices[count++] = QRX_FAULT_EAGAIN;
  if (transfers && length > 1 && enabled[QRX_FAULT_SHORT1])
    choices[count++] = QRX_FAULT_SHORT1;
  if (transfers && length > 1 && enabled[QRX_FAULT_SHORT])
    choices[count++] = QRX_FAULT_SHORT;
  if (count == 0)
    return fault;
  fault.kind = choices[splitmix(state) % static_cast<uint64_t>(count)];
  if (fault.kind == QRX_FAULT_EINTR)
    fault.error = EINTR;
  else if (fault.kind == QRX_FAULT_EAGAIN)
    fault.error = EAGAIN;
  else if (fault.kind == QRX_FAULT_SHORT1)
    fault.length = 1;
  else
    fault.length = 1 + static_cast<size_t>(splitmix(state) % (length - 1));
  return fault;
}

// Counts a fault that was given and notes it in the thread's session.
void record(int call, const Fault &fault, int fd) {
  if (fault.kind == QRX_FAULT_HARD)
    ++hardTotals[call][fault.target][fault.error == kHardErrors[call][0] ? 0 : 1];
  else
    ++totals[call][fault.kind][fault.target];
  if (!armed || !session)
    return;
  size_t at = session->given++;
  if (at >= kSessionEvents)
    return;
  QrxFaultEvent &event = session->events[at];
  event.call = call;
  event.kind = fault.kind;
  event.target = fault.target;
  event.error = fault.kind == QRX_FAULT_SHORT1 || fault.kind == QRX_FAULT_SHORT
                    ? static_cast<int>(fault.length)
                    : fault.error;
  event.path[0] = '\0';
  if (fault.target != QRX_FAULT_SOCKET && fd >= 0) {
    char link[32];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, event.path, sizeof event.path - 1);
    event.path[n > 0 ? n : 0] = '\0';
  }
}

// Gives a fault that transfers nothing: the call returns -1 with the fault's error.
template <typename T> T fail(int call, const Fault &fault, int fd) {
  record(call, fault, fd);
  errno = fault.error;
  return static_cast<T>(-1);
}

// A transfer of up to length bytes, where io(n) makes the real call for n of them: as it is, or
// failed, or cut short, as the fault chosen for it says.
template <typename Io> ssize_t transfer(int call, int fd, size_t length, int flags, Io io) {
  Fault fault = choose(call, fd, length, flags);
  if (fault.kind < 0)
    return io(length);
  if (fault.length == 0)
    return fail<ssize_t>(call, fault, fd);
  record(call, fault, fd);
  return io(fault.length);
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) void qrx_faults_arm(void) {
  if (!session) {
    session = static_cast<Session *>(std::calloc(1, sizeof(Session)));
    if (!session)
      return;
  }
  // Each arm draws from its own stream, so a run with a given seed repeats its choices.
  uint64_t stream = config.seed + 0x632BE59BD9B4E019ull * ++arms;
  session->rng = splitmix(&stream);
  session->given = 0;
  armed = true;
}

__attribute__((visibility("default"))) size_t qrx_faults_disarm(QrxFaultEvent *events,
                                                                size_t capacity) {
  armed = false;
  if (!session)
    return 0;
  size_t kept = session->given < kSessionEvents ? session->given : kSessionEvents;
  size_t copied = kept < capacity ? kept : capacity;
  if (events && copied)
    std::memcpy(events, session->events, copied * sizeof(QrxFaultEvent));
  return session->given;
}

__attribute__((visibility("default"))) int connect(int fd, const sockaddr *address,
                                                   socklen_t size) {
  ConnectFn real = resolved(real_connect, "connect");
  Fault fault = choose(QRX_FAULT_CONNECT, fd, 0, 0);
  if (fault.kind == QRX_FAULT_HARD)
    return fail<int>(QRX_FAULT_CONNECT, fault, fd);
  int rc = real(fd, address, size);
  // An interrupted connect carries on in the background: the connection is under way as it is
  // after EINPROGRESS.
  if (fault.kind == QRX_FAULT_EINTR && (rc == 0 || errno == EINPROGRESS))
    return fail<int>(QRX_FAULT_CONNECT, fault, fd);
  return rc;
}

__attribute__((visibility("default"))) int poll(pollfd *fds, nfds_t count, int timeout) {
  PollFn real = resolved(real_poll, "poll");
  if (count > 0) {
    Fault fault = choose(QRX_FAULT_POLL, fds[0].fd, 0, 0);
    if (fault.kind == QRX_FAULT_EINTR || fault.kind == QRX_FAULT_HARD)
      return fail<int>(QRX_FAULT_POLL, fault, fds[0].fd);
  }
  return real(fds, count, timeout);
}

__attribute__((visibility("default"))) ssize_t send(int fd, const void *data, size_t length,
                                                    int flags) {
  SendFn real = resolved(real_send, "send");
  return transfer(QRX_FAULT_SEND, fd, length, flags,
                  [&](size_t n) { return real(fd, data, n, flags); });
}

__attribute__((visibility("default"))) ssize_t recv(int fd, void *data, size_t length, int flags) {
  RecvFn real = resolved(real_recv, "recv");
  return transfer(QRX_FAULT_RECV, fd, length, flags,
                  [&](size_t n) { return real(fd, data, n, flags); });
}

__attribute__((visibility("default"))) ssize_t read(int fd, void *data, size_t length) {
  ReadFn real = resolved(real_read, "read");
  return transfer(QRX_FAULT_READ, fd, length, 0, [&](size_t n) { return real(fd, data, n); });
}

__attribute__((visibility("default"))) ssize_t write(int fd, const void *data, size_t length) {
  WriteFn real = resolved(real_write, "write");
  return transfer(QRX_FAULT_WRITE, fd, length, 0, [&](size_t n) { return real(fd, data, n); });
}

__attribute__((visibility("default"))) int close(int fd) {
  CloseFn real = resolved(real_close, "close");
  Fault fault = choose(QRX_FAULT_CLOSE, fd, 0, 0);
  if (fault.kind < 0)
    return real(fd);
  // The descriptor is released whatever close reports, as on Linux.
  if (fault.kind == QRX_FAULT_EINTR || fault.kind == QRX_FAULT_HARD) {
    record(QRX_FAULT_CLOSE, fault, fd);
    real(fd);
    errno = fault.error;
    return -1;
  }
  return real(fd);
}

} // extern "C"

// SPDX-License-Identifier: MIT
#include "client/multi.h"

#include <poll.h>

#include <cerrno>
#include <new>
#include <utility>
#include <vector>

#include "util/memory.h"

struct QuorixMulti {
  std::vector<QuorixSession *> flying;
  std::vector<std::pair<QuorixSession *, int>> ended; // from ended[taken] on, not yet taken out
  size_t taken = 0;
  std::vector<pollfd> fds; // kept between waits, so that a wait allocates nothing
  std::vector<int> times;
};

namespace {

short poll_events(int events) {
  return static_cast<short>(((events & QUORIXWAITREAD) ? POLLIN : 0) |
                            ((events & QUORIXWAITWRITE) ? POLLOUT : 0));
}

// What poll found, as the session's events: an error or a hang-up is news for either wait.
int session_events(const pollfd &entry) {
  const short found = entry.revents;
  const bool broken = found & (POLLERR | POLLHUP | POLLNVAL);
  return ((found & POLLIN) || (broken && (entry.events & POLLIN)) ? QUORIXWAITREAD : 0) |
         ((found & POLLOUT) || (broken && (entry.events & POLLOUT)) ? QUORIXWAITWRITE : 0);
}

} // namespace

QuorixMulti *qrx_client_multi_create() {
  void *block = qrx_mem_alloc(sizeof(QuorixMulti));
  if (!block)
    return nullptr;
  return new (block) QuorixMulti();
}

void qrx_client_multi_free(QuorixMulti *multi) {
  if (!multi)
    return;
  multi->~QuorixMulti();
  qrx_mem_free(multi);
}

int qrx_client_multi_add(QuorixMulti *multi, QuorixSession *session) {
  multi->flying.push_back(session);
  return 0;
}

int qrx_client_multi_wait(QuorixMulti *multi, int timeoutMs, int *running) {
  const size_t n = multi->flying.size();
  // All the memory of the wait is had first: once a call has gone on, its end is never lost.
  multi->fds.resize(n);
  multi->times.resize(n);
  multi->ended.reserve(multi->ended.size() + n);
  int wait = timeoutMs;
  for (size_t i = 0; i < n; ++i) {
    int fd = -1, events = 0, time = -1;
    const int rc = quorixSessionWaitFor(multi->flying[i], &fd, &events, &time);
    multi->fds[i] = pollfd{fd, poll_events(events), 0};
    // A call that says nothing more to wait for (its library cleaned up) goes on at once.
    multi->times[i] = rc == 0 ? time : 0;
    if (multi->times[i] >= 0 && (wait < 0 || multi->times[i] < wait))
      wait = multi->times[i];
  }
  int found = n > 0 || wait >= 0 ? poll(multi->fds.data(), n, wait) : 0;
  if (found < 0)
    found = 0; // interrupted: the calls go on at the next wait
  size_t kept = 0;
  for (size_t i = 0; i < n; ++i) {
    QuorixSession *session = multi->flying[i];
    const pollfd &entry = multi->fds[i];
    int result = QUORIXINPROGRESS;
    if (entry.revents != 0)
      result = quorixSessionReady(session, entry.fd, session_events(entry));
    else if (multi->times[i] == 0 || (found == 0 && multi->times[i] >= 0))
      result = quorixSessionReady(session, entry.fd, 0);
    if (result == QUORIXINPROGRESS)
      multi->flying[kept++] = session;
    else
      multi->ended.emplace_back(session, result);
  }
  multi->flying.resize(kept);
  if (running)
    *running = static_cast<int>(kept);
  return 0;
}

int qrx_client_multi_next(QuorixMulti *multi, QuorixSession **session, int *result) {
  if (multi->taken == multi->ended.size()) {
    multi->ended.clear();
    multi->taken = 0;
    *session = nullptr;
    *result = 0;
    return QUORIXTRY_AGAIN;
  }
  *session = multi->ended[multi->taken].first;
  *result = multi->ended[multi->taken].second;
  ++multi->taken;
  return 0;
}

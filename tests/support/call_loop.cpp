// SPDX-License-Identifier: MIT
#include "call_loop.h"

#include <poll.h>

int turn(QuorixSession *session, int most) {
  int fd = -1, events = 0, timeout = -1;
  if (quorixSessionWaitFor(session, &fd, &events, &timeout) != 0)
    return -1;
  // A negative timeout from the call means no limit, so it counts as longer than most: with most
  // 50, a timeout of -1 or 200 becomes 50, and 20 stays.
  if (most >= 0 && (timeout < 0 || timeout > most))
    timeout = most;
  pollfd entry{fd,
               static_cast<short>(((events & QUORIXWAITREAD) ? POLLIN : 0) |
                                  ((events & QUORIXWAITWRITE) ? POLLOUT : 0)),
               0};
  const int ready = poll(&entry, fd >= 0 ? 1 : 0, timeout);
  // An error or hang-up counts as readable, even when only writing was awaited; a timeout or
  // failed poll reports 0.
  const int found = ready <= 0
                        ? 0
                        : ((entry.revents & (POLLIN | POLLERR | POLLHUP)) ? QUORIXWAITREAD : 0) |
                              ((entry.revents & POLLOUT) ? QUORIXWAITWRITE : 0);
  return quorixSessionReady(session, fd, found);
}

int drive(QuorixSession *session, int started) {
  int rc = started == 0 ? QUORIXINPROGRESS : started;
  while (rc == QUORIXINPROGRESS)
    rc = turn(session);
  return rc;
}

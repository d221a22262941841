// SPDX-License-Identifier: MIT
#include "client/events.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <new>
#include <utility>

#include "client/pipeline.h"
#include "client/transfer.h"
#include "quorix.h"
#include "util/memory.h"

struct QrxEventCall {
  QrxRoad *road = nullptr;
  // What the transfer waits for, as it said last.
  pollfd fds[QRX_CONNECT_MAX_FDS] = {};
  int count = 0;
  int timeoutMs = -1;
  // A wait on several descriptors (a look-up that asks several servers) is shown to the loop as
  // one: an epoll descriptor that is readable when any of them is ready.
  int several = -1;
};

namespace {

QrxTransfer *transfer_of(const QrxEventCall *call) { return qrx_client_road_transfer(call->road); }

bool done(const QrxEventCall *call) {
  const QrxTransfer *transfer = transfer_of(call);
  return !transfer || transfer->step == QrxTransfer::kDone;
}

void refresh(QrxEventCall *call) {
  call->count = 0;
  call->timeoutMs = -1;
  if (!done(call))
    qrx_client_transfer_wait_set(transfer_of(call), call->fds, &call->count, &call->timeoutMs);
}

void free_call(QrxEventCall *call) {
  qrx_client_road_free(call->road);
  if (call->several >= 0)
    close(call->several);
  call->~QrxEventCall();
  qrx_mem_free(call);
}

// The end of the road, kept in the session's slots as the blocking call keeps it.
int finish(ClientState *state, QuorixSession *session) {
  QrxEventCall *call = session->inFlight;
  QrxOutcome outcome = qrx_client_road_end(call->road, session);
  session->inFlight = nullptr;
  free_call(call);
  return qrx_client_keep(state, session, std::move(outcome));
}

// An epoll descriptor that holds the call's descriptors as they are now; -1 when it cannot be had.
int several_of(QrxEventCall *call) {
  if (call->several >= 0)
    close(call->several);
  call->several = epoll_create1(EPOLL_CLOEXEC);
  if (call->several < 0)
    return -1;
  for (int i = 0; i < call->count; ++i) {
    epoll_event entry{};
    entry.events = ((call->fds[i].events & POLLIN) ? EPOLLIN : 0u) |
                   ((call->fds[i].events & POLLOUT) ? EPOLLOUT : 0u);
    entry.data.fd = call->fds[i].fd;
    if (epoll_ctl(call->several, EPOLL_CTL_ADD, call->fds[i].fd, &entry) != 0) {
      close(call->several);
      call->several = -1;
      return -1;
    }
  }
  return call->several;
}

} // namespace

int qrx_client_event_start(ClientState *state, QuorixSession *session, const QrxCall &call,
                           QrxSource source, const char *argument, QrxText callHost) {
  QrxText text;
  QrxOutcome failed{0, nullptr};
  if (!qrx_client_request_text(state, session, call, source, argument, &text, &failed))
    return qrx_client_keep(state, session, std::move(failed));
  void *block = qrx_mem_alloc(sizeof(QrxEventCall));
  if (!block)
    return qrx_client_keep(state, session, QrxOutcome{QUORIXSYSNOTREADY, nullptr});
  QrxEventCall *made = new (block) QrxEventCall();
  made->road = qrx_client_road_start(state, session, call, std::move(text), std::move(callHost));
  if (!made->road) {
    free_call(made);
    return qrx_client_keep(state, session, QrxOutcome{QUORIXSYSNOTREADY, nullptr});
  }
  session->inFlight = made;
  if (!done(made))
    qrx_client_transfer_ready(transfer_of(made), nullptr, 0);
  return done(made) ? finish(state, session) : 0;
}

int qrx_client_event_wait_for(QuorixSession *session, int *fd, int *events, int *timeoutMs) {
  *fd = -1;
  *events = 0;
  *timeoutMs = -1;
  QrxEventCall *call = session->inFlight;
  if (!call)
    return QUORIXTRY_AGAIN;
  refresh(call);
  *timeoutMs = call->timeoutMs;
  if (call->count == 0)
    return 0;
  if (call->count > 1) {
    *fd = several_of(call);
    *events = QUORIXWAITREAD;
    return *fd < 0 ? QUORIXSYSNOTREADY : 0;
  }
  *fd = call->fds[0].fd;
  *events = ((call->fds[0].events & POLLIN) ? QUORIXWAITREAD : 0) |
            ((call->fds[0].events & POLLOUT) ? QUORIXWAITWRITE : 0);
  return 0;
}

int qrx_client_event_ready(ClientState *state, QuorixSession *session, int fd, int events) {
  QrxEventCall *call = session->inFlight;
  if (!call)
    return QUORIXTRY_AGAIN;
  refresh(call);
  if (call->count == 1 && fd == call->fds[0].fd && events != 0) {
    call->fds[0].revents = static_cast<short>(((events & QUORIXWAITREAD) ? POLLIN : 0) |
                                              ((events & QUORIXWAITWRITE) ? POLLOUT : 0)) &
                           call->fds[0].events;
  } else if (call->count > 0 && poll(call->fds, static_cast<nfds_t>(call->count), 0) <= 0) {
    for (int i = 0; i < call->count; ++i)
      call->fds[i].revents = 0;
  }
  qrx_client_transfer_ready(transfer_of(call), call->fds, call->count);
  return done(call) ? finish(state, session) : QUORIXINPROGRESS;
}

bool qrx_client_event_busy(const QuorixSession *session) { return session->inFlight != nullptr; }

void qrx_client_event_drop(QuorixSession *session) {
  if (!session->inFlight)
    return;
  free_call(session->inFlight);
  session->inFlight = nullptr;
}

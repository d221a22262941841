// SPDX-License-Identifier: MIT
// A session's call driven by its caller's loop: started without waiting, it says what it waits for
// (one descriptor, its events and the time left) and goes on, without blocking, each time the loop
// says that the descriptor is ready or the time has passed. Its road and its outcome are those of
// the blocking call. Every function runs inside the session's frame (the gate, the thread's
// parsers).
#pragma once

#include "client/session.h"
#include "client/sources.h"

// Starts a call of source for session with the call's parameters (callHost: the Manager the call
// names for itself, taken over). 0 when it is in flight; otherwise it ended at once and its outcome
// is kept in the session's slots: the call's result code.
int qrx_client_event_start(ClientState *state, QuorixSession *session, const QrxCall &call,
                           QrxSource source, const char *argument, QrxText callHost);
// What the call in flight waits for: the descriptor (-1: only time), QUORIXWAITREAD and
// QUORIXWAITWRITE, and the milliseconds left (-1: no limit). QUORIXTRY_AGAIN without a call in
// flight; QUORIXSYSNOTREADY when the descriptor of a wait on several cannot be had.
int qrx_client_event_wait_for(QuorixSession *session, int *fd, int *events, int *timeoutMs);
// Goes on as far as it can without blocking (events 0: the time passed; what is ready is looked at
// again, so a loop that says too much or too little does no harm). QUORIXINPROGRESS while the call
// goes on; once it has ended, its outcome is kept and its result code returned. QUORIXTRY_AGAIN
// without a call in flight.
int qrx_client_event_ready(ClientState *state, QuorixSession *session, int fd, int events);
// Whether a call of the session is in flight.
bool qrx_client_event_busy(const QuorixSession *session);
// Drops the call in flight (none ignored), closing its connection; nothing is kept.
void qrx_client_event_drop(QuorixSession *session);

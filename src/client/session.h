// SPDX-License-Identifier: MIT
// Sessions: callers of their own, each with its settings and its last reply and fault, whose calls
// run in parallel (their parses borrow the calling thread's kept parsers); and the gate that lets
// their calls in only while the library they were made in is started, so that clean-up and fork()
// can wait for them.
#pragma once

#include "client/state.h"

struct QrxEventCall;

struct QuorixSession : QrxCaller {
  unsigned long generation = 0;     // the start of the library it was made in
  QrxEventCall *inFlight = nullptr; // the call its caller's loop drives, while there is one
};

// A session of the started library in *session: 0, QUORIXNOTINITIALISED before start-up or after
// clean-up, QUORIXSYSNOTREADY when memory runs out.
int qrx_client_session_create(QuorixSession **session);
// Releases a session and all it owns (null ignored), whether the library is started or not.
void qrx_client_session_free(QuorixSession *session);

// One call of a session, let in while the library it was made in is started; clean-up and
// fork() wait until it has left.
class QrxSessionCall {
public:
  explicit QrxSessionCall(const QuorixSession *session);
  ~QrxSessionCall();
  QrxSessionCall(const QrxSessionCall &) = delete;
  QrxSessionCall &operator=(const QrxSessionCall &) = delete;
  // The started library, or null when the call was not let in.
  ClientState *state() const { return state_; }

private:
  ClientState *state_;
};

// Start-up opens the gate once the state is built; clean-up closes it, waiting for the calls
// inside, before the state goes. Both under the life lock.
void qrx_client_sessions_open();
void qrx_client_sessions_close();
// Around fork(), from the client's handlers: no session call is inside while the process forks,
// so that a child copies every session whole.
void qrx_client_sessions_before_fork();
void qrx_client_sessions_after_fork(bool child);

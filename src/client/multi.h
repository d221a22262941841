// SPDX-License-Identifier: MIT
// A set of sessions' calls in flight, waited for together with poll() for a caller without a loop
// of its own; the sessions' calls go on through the same functions a loop calls.
#pragma once

#include "quorix.h"

// A new empty set; null when memory runs out. Freed (null ignored) without touching its sessions.
QuorixMulti *qrx_client_multi_create();
void qrx_client_multi_free(QuorixMulti *multi);
// Adds a session whose call is in flight: 0 (QUORIXSYSNOTREADY when memory runs out).
int qrx_client_multi_add(QuorixMulti *multi, QuorixSession *session);
// Waits at most timeoutMs (-1: as long as the calls' own limits let it) for what the calls wait
// for and lets each call whose wait has ended go on; the calls still in flight into *running
// (when given). 0.
int qrx_client_multi_wait(QuorixMulti *multi, int timeoutMs, int *running);
// Takes out the first call that ended, its session and result code: 0, or QUORIXTRY_AGAIN.
int qrx_client_multi_next(QuorixMulti *multi, QuorixSession **session, int *result);

// SPDX-License-Identifier: MIT
// A caller's event loop for a session's call in flight: poll on what the call waits for, then
// let it go on, as an application built on the non-blocking calls would.
#pragma once
#include "quorix.h"

// One turn of the loop: waits with poll (at most most ms; -1: as long as the call says) and lets
// the call go on; its result code or QUORIXINPROGRESS (-1 when the session cannot say what it
// waits for).
int turn(QuorixSession *session, int most = -1);

// Turns the loop until the call ends: its result code. started is what the call's start
// returned; a start that failed outright is that result without a turn.
int drive(QuorixSession *session, int started = 0);

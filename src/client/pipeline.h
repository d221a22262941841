// SPDX-License-Identifier: MIT
// The road of one request: find its Manager, dump it, post it, read and judge the answer, render
// it in raw mode, dump the result.
#pragma once

#include "client/call.h"
#include "client/state.h"

// Sends request (null: the fault "Cannot read request data.") with the call's parameters. The
// outcome's text is the Manager's reply or fault, the fault of a failure on the way, or in raw
// mode the rendered reply data or error page; its code judges it (QUORIXEFAULT without a text is
// left to qrx_client_keep). Runs for one caller at a time (under the client lock for the
// process's own); counts the request in the state's requestCount and keeps the reply format it
// names in the caller's settings once it is done.
QrxOutcome qrx_client_send(ClientState *state, QrxCaller *caller, const QrxCall &call,
                           const char *request);

// The outcome of a call that fails before it has a request to send: the fault of message (code
// 1003), built with the call's names, and QUORIXTRY_AGAIN.
QrxOutcome qrx_client_fail(const QrxCall &call, const char *message);

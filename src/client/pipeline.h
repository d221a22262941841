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

// The same road for a caller's loop, in three parts: its start (all before the transfer), the
// transfer that the loop drives, and its end (all after it), with qrx_client_send's outcome. The
// road takes over the request (null as for qrx_client_send) and the Manager the call names for
// itself (callHost, which call.names may point at; null: none). Null when memory runs out.
struct QrxRoad;
struct QrxTransfer;
QrxRoad *qrx_client_road_start(ClientState *state, QrxCaller *caller, const QrxCall &call,
                               QrxText request, QrxText callHost);
// The road's transfer, driven by the loop; null when the road has nothing to send.
QrxTransfer *qrx_client_road_transfer(QrxRoad *road);
// Once the transfer is done (or there is none): the outcome, as qrx_client_send gives it.
QrxOutcome qrx_client_road_end(QrxRoad *road, QrxCaller *caller);
// Frees a road (null ignored), closing what is still open.
void qrx_client_road_free(QrxRoad *road);

// The outcome of a call that fails before it has a request to send: the fault of message (code
// 1003), built with the call's names, and QUORIXTRY_AGAIN.
QrxOutcome qrx_client_fail(const QrxCall &call, const char *message);

// The outcome of a call whose limit passed before it had a request to send: a late answer's
// fault, rendered as its error page in raw mode.
QrxOutcome qrx_client_late(const QrxCaller *caller, const QrxCall &call);

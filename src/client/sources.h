// SPDX-License-Identifier: MIT
// Where a request comes from: memory, a file or standard input, or a generated status request.
// Each source logs its origin in the caller's log and runs the request pipeline for the caller.
#pragma once

#include "client/call.h"
#include "client/state.h"

// Sends the caller's request text (may be null); the pipeline's outcome.
QrxOutcome qrx_client_mem_request(ClientState *state, QrxCaller *caller, const QrxCall &call,
                                  const char *request);
// The most a request file may hold; a longer one is refused before it is read whole.
const size_t QRX_MAX_REQUEST = 256 * 1024 * 1024;

// Sends the request read from path (standard input for null), or fails with the fault
// "Cannot open request file." when nothing can be read or it holds more than QRX_MAX_REQUEST
// bytes; a file not read whole within the call's limit ends the call as a late answer does.
QrxOutcome qrx_client_file_request(ClientState *state, QrxCaller *caller, const QrxCall &call,
                                   const char *path);
// Sends a status request for the call's Manager and the settings' reply format.
QrxOutcome qrx_client_status_request(ClientState *state, QrxCaller *caller, const QrxCall &call);

// Where a request call's text comes from.
enum class QrxSource { kMemory, kFile, kStatus };
// The text that a request of source (argument: the request, the path, unused for a status
// request) sends, for a call driven by a caller's loop: the origin is logged as the functions
// above log it and the text is the caller's own (a copy of memory's). False with the outcome in
// *failed when a file cannot be read, or with QUORIXSYSNOTREADY and no text when memory runs out.
bool qrx_client_request_text(const ClientState *state, const QrxCaller *caller, const QrxCall &call,
                             QrxSource source, const char *argument, QrxText *text,
                             QrxOutcome *failed);

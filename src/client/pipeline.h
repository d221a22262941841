// The road of one request: find its Manager, dump it, post it, read and judge the answer, render
// it in raw mode, dump the result.
#pragma once

#include "client/state.h"

// Sends request (null: the fault "Cannot read request data.") and returns, as a heap string, the
// Manager's reply or fault, a fault built for a failure on the way, or in raw mode the rendered
// reply data or error page; null only when not even a fault could be built. Runs under the
// client lock; sets channelFlags, requestCount and the settings' replyFormat.
char *qrx_client_send(ClientState *state, const char *request);

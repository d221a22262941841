// Where a request comes from: memory, a file or standard input, or a generated status request.
// Each source logs its origin and runs the request pipeline under the client lock.
#pragma once

#include "client/state.h"

// "pid_count" of the current request counter as a heap string; null when memory runs out.
char *qrx_client_request_id(const ClientState *state);

// Sends the caller's request text (may be null); returns what the pipeline returns.
char *qrx_client_mem_request(ClientState *state, const char *request);
// Sends the request read from path (standard input for null), or returns the fault
// "Cannot open request file." when nothing can be read.
char *qrx_client_file_request(ClientState *state, const char *path);
// Sends a status request for the settings' Manager and reply format.
char *qrx_client_status_request(ClientState *state);

// SPDX-License-Identifier: MIT
// Raw mode: the reply data of a reply in the format the request asked for, and error pages for
// faults.
#pragma once
#include <cstdint>

#include "client/call.h"
#include "util/memory.h"

// An answer rendered.
struct QrxRendering {
  // The reply data, or the error page of a fault, with raw mode's result code; a null text when
  // the reply data cannot be had.
  QrxOutcome outcome;
  QrxText serverHost; // then the answer's server host, from the same scan, or null
  bool late = false;  // a parse ran past the deadline: what the rendering gave is no answer
};

// Renders the Manager's answer (not null) of the given verdict in raw mode. requestFormat is the
// ReplyFormat of the request, for a reply that names none and for the error page of a fault. Its
// parses end at deadline (0: none), and the rendering is then late.
QrxRendering qrx_client_render(const char *answer, QrxVerdict verdict, int requestFormat,
                               uint64_t deadline = 0);

// Replaces the fault document of a failure (fault->text, not null) by its error page in format,
// with raw mode's result code. False, with fault as it was, when the page cannot be had.
bool qrx_client_render_fault(QrxOutcome *fault, int format);

// The error page of a fault document in the given ReplyFormat (HTML, WML, plain text; a copy of
// the fault for any other), as a heap string; null when memory runs out. Its parse ends at
// deadline (0: none).
QrxText qrx_client_error_page(const char *fault, int format, uint64_t deadline = 0);

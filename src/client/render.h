// Raw mode: the reply data of a reply in the format the request asked for, and error pages for
// faults.
#pragma once
#include <cstdint>

#include "util/memory.h"

// The judgement of an answer that has not been judged yet.
const int QRX_UNJUDGED = -2;

// An answer rendered, with the judgement of the answer that the rendering rests on.
struct QrxRendering {
  QrxText text; // the reply data or the error page; null when the reply data cannot be had
  int fault;    // 1 a fault, 0 a reply, -1 memory ran out before that could be told
};

// Renders the Manager's answer (not null) in raw mode. requestFormat is the ReplyFormat of the
// request, for a reply that names none and for the error page of a fault. fault is the answer's
// judgement (qrx_xml_is_fault), or QRX_UNJUDGED to let the rendering's own scan judge it. Its
// parses end at deadline (0: none), and what they gave is then not to be used.
QrxRendering qrx_client_render(const char *answer, int requestFormat, int fault,
                               uint64_t deadline = 0);

// The error page of a fault document in the given ReplyFormat (HTML, WML, plain text; a copy of
// the fault for any other), as a heap string; null when memory runs out. Its parse ends at
// deadline (0: none).
char *qrx_client_error_page(const char *fault, int format, uint64_t deadline = 0);

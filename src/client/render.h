// Raw mode: the reply data of a reply in the format the request asked for, and error pages for
// faults.
#pragma once

#include "client/state.h"

// The rendering of a reply or fault document as a heap string; null for a null text or when the
// reply data cannot be had. judgedFault: qrx_xml_is_fault(text) when it is known already (0 or
// 1), any other value when it is not.
char *qrx_client_render(const char *text, const ClientSettings *settings, int judgedFault = -1);

// The error page of a fault document in the given ReplyFormat (HTML, WML, plain text; a copy of
// the fault for any other), as a heap string; null when memory runs out.
char *qrx_client_error_page(const char *fault, int format);

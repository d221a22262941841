// SPDX-License-Identifier: MIT
// Raw mode's bodies: the reply data of a reply document, in the form of its reply format.
#pragma once
#include <cstdint>

#include "util/memory.h"
#include "xml/envelope.h"

// The XML declaration followed by the content of the reply's replydata, and how its parse
// ended; the text is null when there is none, memory runs out or the parse runs past deadline
// (0: none; kLate).
QrxParsedText qrx_client_xml_body(const char *reply, uint64_t deadline = 0);
// The texts of a list (null: none) joined as the htmldata texts of a reply are; "" for none, null
// when memory runs out. The list stays the caller's.
QrxText qrx_client_join_texts(char *const *texts);

// SPDX-License-Identifier: MIT
// Markup escaping: one table of character sets, each named after where its text goes. The library
// and the quorix client escape through it; the XML writers take from it the characters to hand
// to their formatter's own escapes.
#pragma once
#include <cstddef>
#include <string>

#include "util/memory.h"

enum QrxEscapeSet : unsigned char {
  // Character data as an XML writer's standard escapes write it: & < > " ' as the five
  // predefined references.
  QRX_ESCAPE_XML_TEXT = 1,
  // A double-quoted XML attribute value that reads back as it was: & < " as references, and tab,
  // line feed and carriage return as character references, which value normalisation would
  // otherwise turn into blanks.
  QRX_ESCAPE_XML_ATTR = 2,
  // Text of an HTML page: & < > " ' (the apostrophe as &#39;, which HTML 4 knows).
  QRX_ESCAPE_HTML = 4,
  // Text of a WML card: & < > " ' as references, and '$', which WML reads as the start of a
  // variable, doubled.
  QRX_ESCAPE_WML = 8,
};

// The text that stands for c in set, or null when c stands for itself.
const char *qrx_escape_ref(QrxEscapeSet set, unsigned char c);
// Whether c is escaped in set.
bool qrx_escape_needed(QrxEscapeSet set, unsigned char c);
// Appends length bytes of text to out, escaped for set. Throws std::bad_alloc as std::string does.
void qrx_escape_append(std::string &out, const char *text, size_t length, QrxEscapeSet set);
// The length of the numeric character reference at text ("&#x20AC;", "&#8364;") when it stands
// for a character beyond ISO-8859-1 that XML and HTML pages may carry, as the library's
// ISO-8859-1 texts hold such characters; 0 for anything else.
size_t qrx_escape_wide_ref(const char *text, size_t length);
// As qrx_escape_append, but the references of qrx_escape_wide_ref go out as they are, so that a
// page shows the character they stand for.
void qrx_escape_append_keeping_wide_refs(std::string &out, const char *text, size_t length,
                                         QrxEscapeSet set);

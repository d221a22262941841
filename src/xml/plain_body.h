// SPDX-License-Identifier: MIT
// Unwrapping an envelope whose body is nothing but character data without a parse, where its
// bytes alone prove what the parse would make of it: the common answer, whose reply travels
// escaped, read in a fraction of a parse.
#pragma once
#include <cstddef>

#include "xml/markup_bytes.h"

// The text inside the inner element of the document that starts at offset in block (ends at the
// first NUL byte), read as the library's parse reads it (ISO-8859-1, namespaces on), when the
// bytes prove that the document is one it accepts: an optional XML 1.0 declaration, the outer
// element's start tag with well-formed attributes that declare the prefixes of both names, the
// inner element's start tag without attributes, character data with only the predefined entities
// and character references, the two end tags, and white space between them and at the end;
// every character within the few kinds that the parse keeps as they are. The text is written to
// the start of block, terminated, and its length returned in *length: true. False whenever the
// bytes do not prove it, with block as it was: only the parse can answer then. outer and inner
// are ASCII names. Never throws, allocates nothing.
// How far the text of a body was proven plain while its answer came in, for qrx_xml_plain_body
// to go on from there: offsets in the document.
struct QrxPlainProgress {
  size_t textStart = 0; // where the inner element's text starts (0: not read yet)
  size_t provenTo = 0;  // everything from textStart to here is plain character data
  bool failed = false;  // the bytes do not prove it: the unwrap reads them whole
};

// Goes on proving the document at t, of which available bytes have come (t is terminated after
// them), as qrx_xml_plain_body would read it, from *progress: the start tags once 64 KiB have
// come (they are never longer in an answer: a longer one is left to the unwrap), then the text up
// to a few bytes before the end of what came. It proves only what qrx_xml_plain_body would prove
// of the same bytes, and leaves the rest to it. Never throws, allocates nothing.
void qrx_xml_plain_body_prove(const char *t, size_t available, const char *outer, const char *inner,
                              QrxPlainProgress *progress);

// progress, when given, is what qrx_xml_plain_body_prove proved of the same document as it came:
// the text it proved plain is not read again.
bool qrx_xml_plain_body(char *block, size_t offset, const char *outer, const char *inner,
                        size_t *length, const QrxPlainProgress *progress = nullptr);

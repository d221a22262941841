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
bool qrx_xml_plain_body(char *block, size_t offset, const char *outer, const char *inner,
                        size_t *length);

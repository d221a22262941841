// SPDX-License-Identifier: MIT
// Telling from the bytes of a document alone, without parsing it, that an element of a given
// name cannot start in it: the cheap "no" in front of a query that would otherwise have to read
// a large answer to its end to find that the element is not there.
#pragma once
#include "xml/markup_bytes.h"

// True when the text itself proves that no element called name starts anywhere in document: the
// document is read as ASCII-compatible text (no declaration, or one of a few such encodings; no
// byte order mark but UTF-8's), declares no document type (so no entity can make markup), and
// "<" followed by the name occurs nowhere in its bytes (a start tag spells its name out, and no
// reference may stand in a name), and its elements nest no deeper than kQrxMaxDepth
// (xml/parser.h: a parse would be refused there). False whenever that cannot be told so: only a
// parse can then answer. name is ASCII. Never throws, allocates nothing.
bool qrx_xml_proves_absent(const char *document, const char *name);

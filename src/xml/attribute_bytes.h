// SPDX-License-Identifier: MIT
// Reading the attributes that a request names its Manager and its reply format with from the
// bytes of the document alone, where they prove what the combined scan would answer: nearly
// every request opens with a few plain start tags before them, and a parse of those costs far
// more than the call's own exchange.
#pragma once
#include <cstddef>

#include "xml/markup_bytes.h"
#include "xml/queries.h"

// Answers every one of the count queries, all of kind kAttribute, from the bytes of document, as
// qrx_xml_query_all would answer them, and returns true; or returns false and leaves them as they
// were, whenever only a parse can tell. It answers only where the document is ASCII (or
// ISO-8859-1 past the answers), opens with an XML 1.0 declaration or none, and every byte up to
// the start tag of the last element the queries name is plain: start and end tags with names of
// ASCII letters, digits, "_", "-" and "." that nest as they should, attributes in quotes, each
// once in its tag, character data, and no references but the five predefined entities; a value
// it answers with is printable ASCII without anything that would be escaped. Queries of kind
// kCollect are answered too, the raw reply's htmldata texts above all: then the whole document
// must be plain to its end, each collected element must hold character data only (ISO-8859-1
// letters allowed in a Latin-1 document), and white space alone may follow the root. Never
// throws.
bool qrx_xml_attributes_from_bytes(const char *document, QrxScanQuery *queries, size_t count);

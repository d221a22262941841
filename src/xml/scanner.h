// SPDX-License-Identifier: MIT
// The element scanner: progressive SAX parsing that stops as soon as every answer is known.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <xercesc/sax/InputSource.hpp>

#include "xml/parse_end.h"
#include "xml/queries.h"

// Answers every query in one progressive parse of source, which stops as soon as every query
// not dropped is answered. Each query is driven through the steps that a parse for it alone
// would take and is left alone after the step where that parse stops, so a malformed document or
// an early stop of one query never changes another's answer; each query's end says how its part
// ended. onAnswered (may be empty) is called with a query's index as soon as it is answered, and
// may drop queries. An element nested deeper than kQrxMaxDepth (xml/parser.h), or a parse that
// runs past deadline (0: none), ends the parse there. How the parse itself ended; never throws.
QrxParseEnd qrx_xml_scan_all(const xercesc::InputSource &source, QrxScanQuery *queries,
                             size_t count, const std::function<void(size_t)> &onAnswered,
                             uint64_t deadline = 0);

// Whether an element called name starts in one plain parse of source, before the parse ends at
// the end of the document or at its first fatal error, and how that parse ended. It costs much
// less than a progressive scan, reads the document in the same order with the same checks and
// therefore finds the element whenever a presence query of qrx_xml_scan_all finds it; the
// reverse does not always hold (what follows the start tag in the same step decides that query).
// Never throws.
QrxPresence qrx_xml_element_starts(const char *name, const xercesc::InputSource &source,
                                   uint64_t deadline = 0);

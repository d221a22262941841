// The element scanner: progressive SAX parsing that stops as soon as the answer is known.
#pragma once
#include <cstddef>
#include <functional>
#include <xercesc/sax/InputSource.hpp>

#include "xml/queries.h"

// The first element called name: its text (attributeName null), the value of its attribute, or,
// with presenceTest, only whether it occurs (*found). Heap string or null. Never throws.
char *qrx_xml_scan_first(const char *name, const xercesc::InputSource &source,
                         const char *attributeName, bool presenceTest, bool *found);

// Whether an element called name occurs, exactly as the progressive presence scan of
// qrx_xml_scan_first answers it, but for much less when the document has none. On
// running out of memory the answer is false and the shortage is noted. Never throws.
bool qrx_xml_scan_presence(const char *name, const xercesc::InputSource &source);

// The texts of the run of elements called name, as a null-terminated heap array of heap strings;
// null when nothing was collected or the scan failed. Never throws.
char **qrx_xml_collect(const xercesc::InputSource &source, const char *name);

// Answers every query in one progressive parse of source, which stops as soon as every query
// not dropped is answered. Each query is driven through the very steps that its own scan would
// take and is left alone after the step where that scan stops, so a malformed document or an
// early stop of one query never changes another's answer. onAnswered (may be empty) is called
// with a query's index as soon as it is answered, and may drop queries. Never throws.
void qrx_xml_scan_all(const xercesc::InputSource &source, QrxScanQuery *queries, size_t count,
                      const std::function<void(size_t)> &onAnswered);

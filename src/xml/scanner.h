// The element scanner: progressive SAX parsing that stops as soon as the answer is known.
#pragma once
#include <xercesc/sax/InputSource.hpp>

// The first element called name: its text (attributeName null), the value of its attribute, or,
// with presenceTest, only whether it occurs (*found). Heap string or null. Never throws.
char *qrx_xml_scan_first(const char *name, const xercesc::InputSource &source,
                         const char *attributeName, bool presenceTest, bool *found);

// The texts of the run of elements called name, as a null-terminated heap array of heap strings;
// null when nothing was collected or the scan failed. Never throws.
char **qrx_xml_collect(const xercesc::InputSource &source, const char *name);

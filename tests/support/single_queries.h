// SPDX-License-Identifier: MIT
// The XML layer's questions asked one at a time, as the tests and fuzz targets ask them: each is
// one query of the combined scan (xml/queries.h) or the plain unwrap (xml/envelope.h), so that a
// test can hold one answer against another. Heap strings and lists, released by the caller, and
// the unwrap's text with its end.
#pragma once
#include "xml/envelope.h"
#include "xml/queries.h"

// The first element's text (attributeName null) or its attribute's value; null when absent.
inline char *qrx_xml_find(const char *document, const char *elementName,
                          const char *attributeName) {
  if (!document)
    return nullptr;
  QrxScanQuery query{attributeName ? QrxScanQuery::kAttribute : QrxScanQuery::kText, elementName,
                     attributeName};
  qrx_xml_query_all(document, &query, 1);
  return query.text.release();
}
inline char *qrx_xml_element_text(const char *document, const char *elementName) {
  if (!document || !elementName)
    return nullptr;
  return qrx_xml_find(document, elementName, nullptr);
}
inline char *qrx_xml_attribute(const char *document, const char *elementName,
                               const char *attributeName) {
  if (!document || !elementName || !attributeName)
    return nullptr;
  return qrx_xml_find(document, elementName, attributeName);
}
// The texts of the consecutive elements of the name; null-terminated heap array or null.
inline char **qrx_xml_all_texts(const char *document, const char *elementName) {
  if (!document || !elementName)
    return nullptr;
  QrxScanQuery query{QrxScanQuery::kCollect, elementName};
  qrx_xml_query_all(document, &query, 1);
  return query.list.release();
}

// Unwraps an answer's envelope: qrx_xml_extract(text, outer, inner).
inline QrxParsedText qrx_xml_soap_body(const char *text, const char *outer, const char *inner) {
  return qrx_xml_extract(text, outer, inner);
}

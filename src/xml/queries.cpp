// SPDX-License-Identifier: MIT
#include "xml/queries.h"

#include "util/memory.h"
#include "xml/absence.h"
#include "xml/attribute_bytes.h"
#include "xml/parser.h"
#include "xml/runtime.h"
#include "xml/scanner.h"

#include <cstring>
#include <memory>
#include <xercesc/framework/MemBufInputSource.hpp>

using namespace xercesc;

namespace {

// Runs scan over the document's own bytes, neither copied nor adopted (the document outlives the
// scan, so the parser reads it in place), named with a fresh buffer id. No encoding is imposed:
// the document's declaration decides how its bytes are read. How scan ended, or how making the
// source did.
template <typename Scan> QrxParseEnd scan_document(const char *document, Scan scan) {
  try {
    XmlText id(qrx_xml_wide_buffer_id());
    if (!id)
      throw QrxOutOfMemory();
    MemBufInputSource source(reinterpret_cast<const XMLByte *>(document), std::strlen(document),
                             id.get());
    source.setCopyBufToStream(false);
    return scan(source);
  } catch (...) {
    return qrx_xml_parse_end_caught();
  }
}

} // namespace

void qrx_xml_free_list(char **list) {
  if (!list)
    return;
  for (char **item = list; *item; ++item)
    qrx_mem_free(*item);
  qrx_mem_free(list);
}

QrxPresence qrx_xml_is_fault(const char *document, uint64_t deadline) {
  if (!document)
    return {false, QrxParseEnd::kMalformed};
  if (kQrxXmlFromBytes && qrx_xml_proves_absent(document, "quorixfault"))
    return {false, qrx_xml_end_by(deadline)};
  QrxPresence fault{false, QrxParseEnd::kDone};
  fault.end = scan_document(document, [&](const InputSource &source) {
    // The plain parse tells a document without the element for much less than the progressive
    // scan, which can find it only where the plain parse does; it alone decides the rest.
    fault = qrx_xml_element_starts("quorixfault", source, deadline);
    if (!fault.found)
      return fault.end;
    QrxScanQuery query{QrxScanQuery::kPresence, "quorixfault"};
    const QrxParseEnd scanned = qrx_xml_scan_all(source, &query, 1, {}, deadline);
    fault.found = query.found;
    return query.end != QrxParseEnd::kDone ? query.end : scanned;
  });
  return fault;
}

QrxParseEnd qrx_xml_query_all(const char *document, QrxScanQuery *queries, size_t count,
                              const std::function<void(size_t)> &onAnswered, uint64_t deadline) {
  // A request's Manager and reply format are read from its bytes wherever they prove the answer.
  if (kQrxXmlFromBytes && !onAnswered && qrx_xml_attributes_from_bytes(document, queries, count))
    return qrx_xml_end_by(deadline);
  bool scanned = false;
  QrxParseEnd end = QrxParseEnd::kMalformed;
  if (document)
    end = scan_document(document, [&](const InputSource &source) {
      scanned = true;
      return qrx_xml_scan_all(source, queries, count, onAnswered, deadline);
    });
  if (scanned)
    return end;
  // Without a scan no query has an answer.
  for (size_t i = 0; i < count; ++i) {
    queries[i].answered = !queries[i].dropped;
    queries[i].found = false;
    queries[i].end = queries[i].dropped ? QrxParseEnd::kDone : end;
    queries[i].text.reset();
    queries[i].list.reset();
  }
  return end;
}

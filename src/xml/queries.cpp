#include "xml/queries.h"

#include "util/memory.h"
#include "xml/absence.h"
#include "xml/runtime.h"
#include "xml/scanner.h"

#include <cstring>
#include <memory>
#include <xercesc/framework/MemBufInputSource.hpp>

using namespace xercesc;

namespace {

// Runs scan over the document's own bytes, neither copied nor adopted (the document outlives the
// scan, so the parser reads it in place), named with a fresh buffer id. No encoding is imposed:
// the document's declaration decides how its bytes are read. False when there was no id or the
// scan threw; *ranOut then tells whether memory ran out.
template <typename Scan> bool scan_document(const char *document, bool *ranOut, Scan scan) {
  XmlText id(qrx_xml_wide_buffer_id());
  if (!id) {
    *ranOut = true;
    return false;
  }
  try {
    MemBufInputSource source(reinterpret_cast<const XMLByte *>(document), std::strlen(document),
                             id.get());
    source.setCopyBufToStream(false);
    scan(source);
    return true;
  } catch (...) {
    *ranOut = qrx_xml_out_of_memory_caught();
    return false;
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

int qrx_xml_is_fault(const char *document, uint64_t deadline) {
  if (!document || qrx_xml_proves_absent(document, "quorixfault"))
    return 0;
  QrxScanQuery fault{QrxScanQuery::kPresence, "quorixfault"};
  bool ranOut = false;
  const bool scanned = scan_document(document, &ranOut, [&](const InputSource &source) {
    // The plain parse tells a document without the element for much less than the progressive
    // scan, which can find it only where the plain parse does; it alone decides the rest.
    if (qrx_xml_element_starts(fault.name, source, deadline))
      qrx_xml_scan_all(source, &fault, 1, {}, deadline);
  });
  if (fault.found)
    return 1;
  return (scanned ? fault.ranOut : ranOut) ? -1 : 0;
}

void qrx_xml_query_all(const char *document, QrxScanQuery *queries, size_t count,
                       const std::function<void(size_t)> &onAnswered, uint64_t deadline) {
  bool ranOut = false;
  if (document && scan_document(document, &ranOut, [&](const InputSource &source) {
        qrx_xml_scan_all(source, queries, count, onAnswered, deadline);
      }))
    return;
  // Without a scan no query has an answer.
  for (size_t i = 0; i < count; ++i) {
    queries[i].answered = !queries[i].dropped;
    queries[i].found = false;
    queries[i].ranOut = ranOut && !queries[i].dropped;
    queries[i].text.reset();
    queries[i].list.reset();
  }
}

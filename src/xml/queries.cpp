#include "xml/queries.h"

#include "util/memory.h"
#include "xml/runtime.h"
#include "xml/scanner.h"

#include <cstring>
#include <memory>
#include <xercesc/framework/MemBufInputSource.hpp>

using namespace xercesc;

namespace {

struct IdDeleter {
  void operator()(XMLCh *id) const { delete[] id; }
};
using BufferId = std::unique_ptr<XMLCh[], IdDeleter>;

// The document's own bytes, neither copied nor adopted, named with id: the document outlives the
// scan, so the parser reads it in place. No encoding is imposed: the document's declaration
// decides how its bytes are read.
std::unique_ptr<MemBufInputSource> document_source(const char *document, const BufferId &id) {
  std::unique_ptr<MemBufInputSource> source(new MemBufInputSource(
      reinterpret_cast<const XMLByte *>(document), std::strlen(document), id.get()));
  source->setCopyBufToStream(false);
  return source;
}

// Runs scan over the document's source, named with a fresh buffer id. False when there is no id
// or the scan threw; running out of memory is then noted for the caller.
template <typename Scan> bool scan_document(const char *document, Scan scan) {
  BufferId id(qrx_xml_wide_buffer_id());
  if (!id) {
    qrx_xml_note_out_of_memory(true);
    return false;
  }
  try {
    std::unique_ptr<MemBufInputSource> source = document_source(document, id);
    scan(*source);
    return true;
  } catch (...) {
    qrx_xml_note_out_of_memory(qrx_xml_out_of_memory_caught());
    return false;
  }
}

} // namespace

char *qrx_xml_find(const char *document, const char *elementName, const char *attributeName) {
  qrx_xml_note_out_of_memory(false);
  if (!document)
    return nullptr;
  char *result = nullptr;
  scan_document(document, [&](const InputSource &source) {
    result = qrx_xml_scan_first(elementName, source, attributeName, false, nullptr);
  });
  return result;
}

char *qrx_xml_element_text(const char *document, const char *elementName) {
  qrx_xml_note_out_of_memory(false);
  if (!document || !elementName)
    return nullptr;
  return qrx_xml_find(document, elementName, nullptr);
}

char *qrx_xml_attribute(const char *document, const char *elementName, const char *attributeName) {
  qrx_xml_note_out_of_memory(false);
  if (!document || !elementName || !attributeName)
    return nullptr;
  return qrx_xml_find(document, elementName, attributeName);
}

char **qrx_xml_all_texts(const char *document, const char *elementName) {
  qrx_xml_note_out_of_memory(false);
  if (!document || !elementName)
    return nullptr;
  char **list = nullptr;
  scan_document(document,
                [&](const InputSource &source) { list = qrx_xml_collect(source, elementName); });
  return list;
}

void qrx_xml_free_list(char **list) {
  if (!list)
    return;
  for (char **item = list; *item; ++item)
    qrx_mem_free(*item);
  qrx_mem_free(list);
}

int qrx_xml_is_fault(const char *document) {
  qrx_xml_note_out_of_memory(false);
  if (!document)
    return 0;
  bool found = false;
  scan_document(document, [&](const InputSource &source) {
    found = qrx_xml_scan_presence("quorixfault", source);
  });
  if (found)
    return 1;
  return qrx_xml_noted_out_of_memory() ? -1 : 0;
}

bool qrx_xml_query_ran_out() { return qrx_xml_noted_out_of_memory(); }

void qrx_xml_query_all(const char *document, QrxScanQuery *queries, size_t count,
                       const std::function<void(size_t)> &onAnswered) {
  qrx_xml_note_out_of_memory(false);
  auto answerAll = [&](bool ranOut) {
    for (size_t i = 0; i < count; ++i) {
      queries[i].answered = !queries[i].dropped;
      queries[i].found = false;
      queries[i].ranOut = ranOut && !queries[i].dropped;
      queries[i].text = nullptr;
      queries[i].list = nullptr;
    }
  };
  if (!document) {
    answerAll(false);
    return;
  }
  if (!scan_document(document, [&](const InputSource &source) {
        qrx_xml_scan_all(source, queries, count, onAnswered);
      }))
    answerAll(qrx_xml_noted_out_of_memory());
}

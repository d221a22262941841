// Each query on a document as the library asks them of replies, faults and requests, one by one
// and all together in one combined scan, which must answer each exactly as its own query does.
#include <cstring>

#include "fuzz_support.h"
#include "util/memory.h"
#include "xml/queries.h"

namespace {

bool same_text(const char *a, const char *b) {
  return (!a && !b) || (a && b && std::strcmp(a, b) == 0);
}

bool same_list(char **a, char **b) {
  if (!a || !b)
    return !a && !b;
  for (; *a && *b; ++a, ++b)
    if (std::strcmp(*a, *b) != 0)
      return false;
  return !*a && !*b;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_start();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text = fuzz_text(data, size);
  const char *doc = text.c_str();
  char *host = qrx_xml_find(doc, "server", "host");
  char *code = qrx_xml_find(doc, "faultcode", nullptr);
  char *message = qrx_xml_element_text(doc, "faultstring");
  char *format = qrx_xml_attribute(doc, "replydata", "format");
  char **texts = qrx_xml_all_texts(doc, "htmldata");
  // The list holds only texts that are there: an empty element ends the run.
  for (char **item = texts; item && *item; ++item)
    FUZZ_CHECK(**item != '\0');
  const int fault = qrx_xml_is_fault(doc);
  FUZZ_CHECK(fault >= -1 && fault <= 1);

  QrxScanQuery queries[6] = {};
  queries[0].kind = QrxScanQuery::kAttribute;
  queries[0].name = "server";
  queries[0].attributeName = "host";
  queries[1].kind = QrxScanQuery::kText;
  queries[1].name = "faultcode";
  queries[2].kind = QrxScanQuery::kText;
  queries[2].name = "faultstring";
  queries[3].kind = QrxScanQuery::kAttribute;
  queries[3].name = "replydata";
  queries[3].attributeName = "format";
  queries[4].kind = QrxScanQuery::kCollect;
  queries[4].name = "htmldata";
  queries[5].kind = QrxScanQuery::kPresence;
  queries[5].name = "quorixfault";
  qrx_xml_query_all(doc, queries, 6);
  bool ranOut = fault == -1;
  for (const QrxScanQuery &query : queries)
    ranOut = ranOut || query.ranOut;
  if (!ranOut) {
    for (const QrxScanQuery &query : queries)
      FUZZ_CHECK(query.answered);
    FUZZ_CHECK(same_text(queries[0].text, host));
    FUZZ_CHECK(same_text(queries[1].text, code));
    FUZZ_CHECK(same_text(queries[2].text, message));
    FUZZ_CHECK(same_text(queries[3].text, format));
    FUZZ_CHECK(same_list(queries[4].list, texts));
    FUZZ_CHECK(queries[5].found == (fault == 1));
  }
  for (QrxScanQuery &query : queries) {
    qrx_mem_free(query.text);
    qrx_xml_free_list(query.list);
  }

  qrx_mem_free(host);
  qrx_mem_free(code);
  qrx_mem_free(message);
  qrx_mem_free(format);
  qrx_xml_free_list(texts);
  return 0;
}

// SPDX-License-Identifier: MIT
// The queries as the library asks them of replies, faults and requests. Each query function asks
// the combined scan one question; asked all together in one scan, each must still get the answer
// it gets alone. The fault test's plain first parse must see quorixfault wherever the progressive
// presence scan sees it, and the plain parse must do so for any name. Nothing may crash or leak.
#include <cstring>
#include <xercesc/framework/MemBufInputSource.hpp>

#include "fuzz_support.h"
#include "single_queries.h"
#include "util/memory.h"
#include "xml/queries.h"
#include "xml/runtime.h"
#include "xml/scanner.h"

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

// The plain parse that watches for name: 1 seen, 0 not, -1 memory ran out.
int plain_parse_sees(const std::string &doc, const char *name) {
  try {
    xercesc::MemBufInputSource source(reinterpret_cast<const XMLByte *>(doc.data()), doc.size(),
                                      "fuzz");
    const QrxPresence seen = qrx_xml_element_starts(name, source);
    FUZZ_CHECK(seen.end != QrxParseEnd::kLate);
    return seen.found ? 1 : seen.end == QrxParseEnd::kOutOfMemory ? -1 : 0;
  } catch (...) {
    return -1;
  }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_start();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text = fuzz_text(data, size);
  const char *doc = text.c_str();

  const QrxPresence judged = qrx_xml_is_fault(doc);
  FUZZ_CHECK(judged.end != QrxParseEnd::kLate);
  const int fault = judged.found ? 1 : judged.end == QrxParseEnd::kOutOfMemory ? -1 : 0;
  const int progressive = presence(doc, "quorixfault");
  if (fault != -1 && progressive != -1)
    FUZZ_CHECK(fault == progressive);
  for (const char *name : {"quorixfault", "replydata", "htmldata", "a"}) {
    if (presence(doc, name) == 1)
      FUZZ_CHECK(plain_parse_sees(text, name) == 1);
  }

  QrxText host(qrx_xml_find(doc, "server", "host"));
  QrxText code(qrx_xml_find(doc, "faultcode", nullptr));
  QrxText message(qrx_xml_element_text(doc, "faultstring"));
  QrxText format(qrx_xml_attribute(doc, "replydata", "format"));
  QrxList texts(qrx_xml_all_texts(doc, "htmldata"));
  // The list holds only texts that are there: an empty element ends the run.
  for (char **item = texts.get(); item && *item; ++item)
    FUZZ_CHECK(**item != '\0');

  QrxScanQuery queries[] = {
      {QrxScanQuery::kAttribute, "server", "host"},
      {QrxScanQuery::kText, "faultcode"},
      {QrxScanQuery::kText, "faultstring"},
      {QrxScanQuery::kAttribute, "replydata", "format"},
      {QrxScanQuery::kCollect, "htmldata"},
      {QrxScanQuery::kPresence, "quorixfault"},
  };
  const QrxParseEnd end = qrx_xml_query_all(doc, queries, 6);
  FUZZ_CHECK(end != QrxParseEnd::kLate);
  bool ranOut = fault == -1 || progressive == -1 || end == QrxParseEnd::kOutOfMemory;
  for (const QrxScanQuery &query : queries) {
    FUZZ_CHECK(query.answered);
    // A query that ended otherwise than done has no answer.
    if (query.end != QrxParseEnd::kDone)
      FUZZ_CHECK(!query.text && !query.list && !query.found);
    ranOut = ranOut || query.end == QrxParseEnd::kOutOfMemory;
  }
  if (!ranOut) {
    FUZZ_CHECK(same_text(queries[0].text.get(), host.get()));
    FUZZ_CHECK(same_text(queries[1].text.get(), code.get()));
    FUZZ_CHECK(same_text(queries[2].text.get(), message.get()));
    FUZZ_CHECK(same_text(queries[3].text.get(), format.get()));
    FUZZ_CHECK(same_list(queries[4].list.get(), texts.get()));
    FUZZ_CHECK(queries[5].found == (fault == 1));
  }
  return 0;
}

// SPDX-License-Identifier: MIT
// The request's Manager and reply format, and a raw reply's format, htmldata texts and server host,
// read from the bytes: whenever the reading answers, the parse must end well with the very same
// answers, under every declaration and opening put in front of the input.
#include <cstring>
#include <string>
#include <xercesc/framework/MemBufInputSource.hpp>

#include "fuzz_support.h"
#include "xml/attribute_bytes.h"
#include "xml/scanner.h"

namespace {

const char *const prefixes[] = {
    "",
    "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>",
    "<?xml version='1.0' encoding='utf-8'?><vorel><quorixrequest>",
    "<?xml version=\"1.0\" encoding=\"latin1\"?><vorel><server host=\"127.0.0.1:3380\"/>",
    "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><vorel><replydata format=\"html\"><htmldata>",
};

bool same_text(const QrxText &a, const QrxText &b) {
  return (!a && !b) || (a && b && std::strcmp(a.get(), b.get()) == 0);
}

bool same_list(const QrxList &a, const QrxList &b) {
  if (!a || !b)
    return !a && !b;
  size_t i = 0;
  for (; a.get()[i] && b.get()[i]; ++i)
    if (std::strcmp(a.get()[i], b.get()[i]) != 0)
      return false;
  return !a.get()[i] && !b.get()[i];
}

// Asks the queries of make() of text from its bytes and, when they answer, of the parse.
template <size_t N, class Make> void check(const std::string &text, Make make) {
  QrxScanQuery read[N], parsed[N];
  make(read);
  if (!qrx_xml_attributes_from_bytes(text.c_str(), read, N))
    return;
  make(parsed);
  xercesc::MemBufInputSource source(reinterpret_cast<const XMLByte *>(text.data()), text.size(),
                                    "fuzz");
  qrx_xml_scan_all(source, parsed, N, {});
  for (size_t i = 0; i < N; ++i) {
    // Memory that ran out in the parse says nothing of the bytes.
    if (parsed[i].end == QrxParseEnd::kOutOfMemory)
      continue;
    FUZZ_CHECK(parsed[i].end == QrxParseEnd::kDone);
    FUZZ_CHECK(same_text(parsed[i].text, read[i].text));
    FUZZ_CHECK(same_list(parsed[i].list, read[i].list));
  }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_start();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string input = fuzz_text(data, size);
  for (const char *prefix : prefixes) {
    const std::string text = prefix + input;
    check<2>(text, [](QrxScanQuery *q) {
      q[0] = {QrxScanQuery::kAttribute, "server", "host"};
      q[1] = {QrxScanQuery::kAttribute, "requestdata", "format"};
    });
    check<3>(text, [](QrxScanQuery *q) {
      q[0] = {QrxScanQuery::kAttribute, "replydata", "format"};
      q[1] = {QrxScanQuery::kCollect, "htmldata"};
      q[2] = {QrxScanQuery::kAttribute, "server", "host"};
    });
  }
  return 0;
}

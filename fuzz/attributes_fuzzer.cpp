// SPDX-License-Identifier: MIT
// The request's Manager and reply format read from the bytes: whenever the reading answers, the
// parse must end well with the very same answers, under every declaration and opening put in
// front of the input.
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
};

bool same_text(const QrxText &a, const QrxText &b) {
  return (!a && !b) || (a && b && std::strcmp(a.get(), b.get()) == 0);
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
    QrxScanQuery read[] = {{QrxScanQuery::kAttribute, "server", "host"},
                           {QrxScanQuery::kAttribute, "requestdata", "format"}};
    if (!qrx_xml_attributes_from_bytes(text.c_str(), read, 2))
      continue;
    QrxScanQuery parsed[] = {{QrxScanQuery::kAttribute, "server", "host"},
                             {QrxScanQuery::kAttribute, "requestdata", "format"}};
    xercesc::MemBufInputSource source(reinterpret_cast<const XMLByte *>(text.data()), text.size(),
                                      "fuzz");
    qrx_xml_scan_all(source, parsed, 2, {});
    for (int i = 0; i < 2; ++i) {
      // Memory that ran out in the parse says nothing of the bytes.
      if (parsed[i].end == QrxParseEnd::kOutOfMemory)
        continue;
      FUZZ_CHECK(parsed[i].end == QrxParseEnd::kDone);
      FUZZ_CHECK(same_text(parsed[i].text, read[i].text));
    }
  }
  return 0;
}

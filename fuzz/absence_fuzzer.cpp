// SPDX-License-Identifier: MIT
// The fault test's reading of the bytes: whenever it says that no element of a name can start in
// a document, the parse must find none either, and no bound may refuse it, under every declaration
// put in front of the input; and the fault test, which takes that word where it is given, answers
// as the parse does.
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "xml/absence.h"
#include "xml/queries.h"

namespace {

// What may stand in front of the input: nothing, declarations of encodings that keep ASCII and
// of some that do not, and byte order marks.
const char *const prefixes[] = {
    "",
    "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>",
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>",
    "<?xml version='1.0' encoding='us-ascii'?>",
    "<?xml version=\"1.0\" encoding=\"windows-1252\"?>",
    "<?xml version=\"1.0\" encoding=\"IBM037\"?>",
    "<?xml version=\"1.0\" encoding=\"UTF-16\"?>",
    "\xEF\xBB\xBF",
    "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>",
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_start();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string input = fuzz_text(data, size);
  for (const char *prefix : prefixes) {
    const std::string text = prefix + input;
    const char *doc = text.c_str();
    for (const char *name : {"quorixfault", "a", "replydata"}) {
      if (qrx_xml_proves_absent(doc, name)) {
        FUZZ_CHECK(presence(doc, name) != 1);
        // Nor may a bound refuse the parse: the bytes would have answered for a document that
        // cannot be read.
        QrxScanQuery query = {QrxScanQuery::kPresence, name};
        qrx_xml_query_all(doc, &query, 1);
        FUZZ_CHECK(query.end != QrxParseEnd::kTooDeep && query.end != QrxParseEnd::kRefused);
      }
    }
    const QrxPresence judged = qrx_xml_is_fault(doc);
    const int fault = judged.found ? 1 : judged.end == QrxParseEnd::kOutOfMemory ? -1 : 0;
    const int parsed = presence(doc, "quorixfault");
    if (fault != -1 && parsed != -1)
      FUZZ_CHECK(fault == parsed);
  }
  return 0;
}

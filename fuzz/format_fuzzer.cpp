// SPDX-License-Identifier: MIT
// The reply format names of a request's or a reply's format attribute.
#include <strings.h>

#include "fuzz_support.h"
#include "xml/documents.h"

// Holds the format name lookup against a table of its own: a listed name in any letter case must
// give its code, and any other text the caller's fallback.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_start();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string name = fuzz_text(data, size);
  const int fallback = -7;
  const int code = qrx_xml_format_code(name.c_str(), fallback);
  static const struct {
    const char *name;
    int code;
  } known[] = {{"xml", QRX_FORMAT_XML}, {"html", QRX_FORMAT_HTML},  {"vnd.wap.wml", QRX_FORMAT_WML},
               {"wml", QRX_FORMAT_WML}, {"plain", QRX_FORMAT_TEXT}, {"text", QRX_FORMAT_TEXT}};
  // Stays -7 unless a whole name matches: "HTML" expects QRX_FORMAT_HTML, while "html " or an
  // empty input keeps the fallback.
  int expected = fallback;
  for (const auto &entry : known)
    if (strcasecmp(name.c_str(), entry.name) == 0)
      expected = entry.code;
  FUZZ_CHECK(code == expected);
  return 0;
}

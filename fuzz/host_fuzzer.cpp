// SPDX-License-Identifier: MIT
// The host parser on a request's server host, as the Manager's reply or a caller gives it.
#include <cstring>
#include <vector>

#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_start();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text = fuzz_text(data, size);
  // A heap copy of exactly the text's size, so that a read or write past it is caught.
  std::vector<char> copy(text.begin(), text.end());
  copy.push_back('\0');
  const uint16_t port = qrx_sock_parse_host(copy.data());
  size_t colon = text.find(':');
  // "[address]" and "[address]:port": the port's colon is the one after the bracket.
  const size_t bracket = text[0] == '[' ? text.find(']') : std::string::npos;
  if (bracket != std::string::npos && bracket + 1 == text.size())
    colon = std::string::npos;
  else if (bracket != std::string::npos && text[bracket + 1] == ':')
    colon = bracket + 1;
  if (colon == std::string::npos) {
    FUZZ_CHECK(port == QRX_DEFAULT_PORT);
    FUZZ_CHECK(text == copy.data());
  } else {
    // Either untouched (no number) or cut at that colon.
    const std::string after(copy.data());
    FUZZ_CHECK(after == text || after == text.substr(0, colon));
    if (after == text && colon + 1 < text.size())
      FUZZ_CHECK(port == 0);
  }
  return 0;
}

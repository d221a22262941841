// SPDX-License-Identifier: MIT
// The tests' line reader: the first byte picks the piece size, the rest is the text. The
// pieces must give back the text exactly.
#include <cstring>
#include <memory>

#include "fuzz_support.h"
#include "text_helpers.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_start();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0)
    return 0;
  const size_t max = 1 + data[0] % 300;
  const std::string text = fuzz_text(data + 1, size - 1);
  // Exactly max + 1 bytes on the heap, as the reader's contract asks.
  std::unique_ptr<char[]> buffer(new char[max + 1]);
  const char *cursor = text.c_str();
  std::string joined;
  while (char *piece = qrx_str_readline(buffer.get(), max, &cursor)) {
    const size_t length = std::strlen(piece);
    FUZZ_CHECK(length >= 1 && length <= max);
    joined += piece;
    // A piece ends at a line feed, at its maximum size, or at the end of the text.
    FUZZ_CHECK(piece[length - 1] == '\n' || length == max || *cursor == '\0');
    FUZZ_CHECK(cursor == text.c_str() + joined.size());
  }
  FUZZ_CHECK(joined == text);
  return 0;
}

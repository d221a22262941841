// SPDX-License-Identifier: MIT
#include "util/strings.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "util/memory.h"

QrxText qrx_str_format(const char *format, ...) {
  // Most texts fit the scratch buffer and are formatted once; a longer one is formatted again
  // into its own block, now that its length is known.
  char scratch[1024];
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int length = std::vsnprintf(scratch, sizeof scratch, format, args);
  va_end(args);
  QrxText text(length < 0 ? nullptr : static_cast<char *>(qrx_mem_alloc(size_t(length) + 1)));
  if (text) {
    if (size_t(length) < sizeof scratch)
      std::memcpy(text.get(), scratch, size_t(length) + 1);
    else
      std::vsnprintf(text.get(), size_t(length) + 1, format, again);
  }
  va_end(again);
  return text;
}

// SPDX-License-Identifier: MIT
// Small text helpers of the tests: a lower-case copy in place, a length that takes null, a line
// reader, and the escaper's result as a heap string. The library itself has no use for them.
#pragma once
#include <cstring>
#include <new>
#include <string>

#include "util/escape.h"
#include "util/memory.h"

// Lower-cases ASCII A-Z in place; returns text (null stays null).
inline char *qrx_str_lower(char *text) {
  if (!text)
    return nullptr;
  for (char *p = text; *p; ++p)
    if (*p >= 'A' && *p <= 'Z')
      *p = static_cast<char>(*p - 'A' + 'a');
  return text;
}
// Length in bytes; 0 for null.
inline size_t qrx_str_len(const char *text) { return text ? std::strlen(text) : 0; }
// Copies the next line (with its line feed) or the next piece of at most max bytes from *cursor
// into buffer (max + 1 bytes) and moves *cursor past it. Null when cursor is null or the text is
// used up.
inline char *qrx_str_readline(char *buffer, size_t max, const char **cursor) {
  if (!cursor || !*cursor || **cursor == '\0' || max == 0)
    return nullptr;
  const char *p = *cursor;
  size_t n = 0;
  while (n < max) {
    char c = *p++;
    buffer[n++] = c;
    if (c == '\n' || *p == '\0')
      break;
  }
  buffer[n] = '\0';
  *cursor = p;
  return buffer;
}

// text (null: "") escaped for set, as a heap string; null when memory runs out.
inline char *qrx_escape(const char *text, QrxEscapeSet set) {
  try {
    std::string out;
    if (text)
      qrx_escape_append(out, text, std::strlen(text), set);
    return qrx_str_ndup(out.data(), out.size()).release();
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

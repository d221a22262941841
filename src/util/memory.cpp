/*
 * Puts qrx_torture_refuse in front of malloc and realloc, and builds the string helpers on those
 * two wrappers. Failure travels upward as null, and a failed resize leaves the old block with its
 * owner. The growth rule at the end only computes a capacity and allocates nothing.
 */
#include "util/memory.h"

#include <cstdlib>
#include <cstring>

#include "util/torture.h"

// Every allocation of the procedural side comes through these two, so that the torture build can
// fail any one of them.
void *qrx_mem_alloc(size_t size) {
  if (qrx_torture_refuse(QRX_TORTURE_HEAP))
    return nullptr;
  // A size of 0 becomes 1, since malloc(0) may return null, which would read as memory running
  // out.
  return std::malloc(size == 0 ? 1 : size);
}

void *qrx_mem_realloc(void *block, size_t size) {
  if (qrx_torture_refuse(QRX_TORTURE_HEAP))
    return nullptr;
  return std::realloc(block, size == 0 ? 1 : size);
}

void qrx_mem_free(void *block) { std::free(block); }

char *qrx_str_alloc(size_t n) {
  if (n == 0)
    return nullptr;
  char *text = static_cast<char *>(qrx_mem_alloc(n + 1));
  if (text)
    text[0] = '\0';
  return text;
}

char *qrx_str_ndup(const char *text, size_t length) {
  char *copy = static_cast<char *>(qrx_mem_alloc(length + 1));
  if (!copy)
    return nullptr;
  std::memcpy(copy, text, length);
  copy[length] = '\0';
  return copy;
}

char *qrx_str_dup(const char *text) {
  if (!text)
    return nullptr;
  return qrx_str_ndup(text, std::strlen(text));
}

bool qrx_text_resize(QrxText &text, size_t size) {
  char *resized = static_cast<char *>(qrx_mem_realloc(text.get(), size));
  if (!resized)
    return false;
  // The old block is gone into the new one.
  static_cast<void>(text.release());
  text.reset(resized);
  return true;
}

char *qrx_str_cut(char *block, size_t length) {
  block[length] = '\0';
  char *cut = static_cast<char *>(qrx_mem_realloc(block, length + 1));
  return cut ? cut : block;
}

size_t qrx_mem_grown(size_t need, size_t capacity, size_t limit) {
  const size_t smallMax = 1024 * 1024;
  const size_t mapped = 32 * 1024 * 1024;
  if (need > limit)
    return 0;
  // Clamped before doubling could wrap. A capacity of 600 KiB with a need of 700 KiB doubles to
  // 1200 KiB, which is past 1 MiB and so becomes 32 MiB, or limit if that is lower.
  size_t grown = capacity > SIZE_MAX / 2 ? SIZE_MAX : capacity * 2;
  if (grown < need)
    grown = need;
  if (grown > smallMax && grown < mapped)
    grown = mapped;
  return grown < limit ? grown : limit;
}

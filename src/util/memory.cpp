// SPDX-License-Identifier: MIT
#include "util/memory.h"

#include <sys/mman.h>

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

void qrx_mem_huge_pages(void *block, size_t size) {
#if defined(MADV_HUGEPAGE)
  // The C library maps a block this large on its own at every size it is ever set to.
  const size_t ownMapping = 32 * 1024 * 1024, huge = 2 * 1024 * 1024;
  if (!block || size < ownMapping)
    return;
  const uintptr_t start = reinterpret_cast<uintptr_t>(block);
  const uintptr_t first = (start + huge - 1) & ~(huge - 1);
  const uintptr_t last = (start + size) & ~(huge - 1);
  // Advice only: a system without huge pages keeps the small ones.
  if (last > first)
    static_cast<void>(madvise(reinterpret_cast<void *>(first), last - first, MADV_HUGEPAGE));
#else
  static_cast<void>(block);
  static_cast<void>(size);
#endif
}

QrxText qrx_str_alloc(size_t n) {
  if (n == 0)
    return nullptr;
  QrxText text(static_cast<char *>(qrx_mem_alloc(n + 1)));
  if (text)
    text.get()[0] = '\0';
  return text;
}

QrxText qrx_str_ndup(const char *text, size_t length) {
  QrxText copy(static_cast<char *>(qrx_mem_alloc(length + 1)));
  if (!copy)
    return nullptr;
  std::memcpy(copy.get(), text, length);
  copy.get()[length] = '\0';
  return copy;
}

QrxText qrx_str_dup(const char *text) {
  if (!text)
    return nullptr;
  return qrx_str_ndup(text, std::strlen(text));
}

QrxText qrx_str_cut(QrxText block, size_t length) {
  block.get()[length] = '\0';
  char *cut = static_cast<char *>(qrx_mem_realloc(block.get(), length + 1));
  if (!cut)
    return block;
  // The old block is gone into the cut one.
  static_cast<void>(block.release());
  return QrxText(cut);
}

// SPDX-License-Identifier: MIT
#include "util/memory.h"

#include <cstdlib>
#include <cstring>

#include "util/torture.h"

// Every allocation of the procedural side comes through these two, so that the torture build can
// fail any one of them.
void *qrx_mem_alloc(size_t size) {
  if (qrx_torture_refuse(QRX_TORTURE_HEAP))
    return nullptr;
  return std::malloc(size == 0 ? 1 : size);
}

void *qrx_mem_realloc(void *block, size_t size) {
  if (qrx_torture_refuse(QRX_TORTURE_HEAP))
    return nullptr;
  return std::realloc(block, size == 0 ? 1 : size);
}

void qrx_mem_free(void *block) { std::free(block); }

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

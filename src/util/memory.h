// SPDX-License-Identifier: MIT
// Heap blocks and heap strings: every block the procedural side hands around comes from here and
// goes back through qrx_mem_free.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

// A new block of size bytes, contents undefined; null when memory runs out.
void *qrx_mem_alloc(size_t size);
// block resized (null: a new block); null on failure, the old block then still the caller's.
void *qrx_mem_realloc(void *block, size_t size);
// Releases a block; null is ignored.
void qrx_mem_free(void *block);

// Asks the system to back the whole 2 MiB pages inside a heap block of size bytes with huge pages,
// when the block is of 32 MiB or more: one page fault then maps 2 MiB, where small pages take 512
// faults for it. Such a block has a mapping of its own, which nothing else shares. Only for a
// block that is to be filled whole: a huge page is counted whole once one byte of it is written.
void qrx_mem_huge_pages(void *block, size_t size);

// The deleter that hands a heap block back to qrx_mem_free.
struct QrxFree {
  void operator()(void *block) const { qrx_mem_free(block); }
};
// An owned heap string: released when the handle goes, handed on with release().
using QrxText = std::unique_ptr<char, QrxFree>;

// A heap string of n + 1 bytes holding the empty string; null when n is 0 or memory runs out.
QrxText qrx_str_alloc(size_t n);
// A heap copy of text (a one-byte empty string for ""); null for null or when memory runs out.
QrxText qrx_str_dup(const char *text);
// A heap copy of the first length bytes of text, terminated; null when memory runs out.
QrxText qrx_str_ndup(const char *text, size_t length);

// Cuts a heap block that holds a text of length bytes to the text, which it terminates: the cut
// block, or the block as it was when it cannot be cut (it still holds the text then).
QrxText qrx_str_cut(QrxText block, size_t length);

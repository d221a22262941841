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

// A heap string of n + 1 bytes holding the empty string; null when n is 0 or memory runs out.
char *qrx_str_alloc(size_t n);
// A heap copy of text (a one-byte empty string for ""); null for null or when memory runs out.
char *qrx_str_dup(const char *text);
// A heap copy of the first length bytes of text, terminated; null when memory runs out.
char *qrx_str_ndup(const char *text, size_t length);

// Cuts a heap block that holds a text of length bytes to the text, which it terminates: the cut
// block, or the block as it was when it cannot be cut (it still holds the text then).
char *qrx_str_cut(char *block, size_t length);

// The deleter that hands a heap block back to qrx_mem_free.
struct QrxFree {
  void operator()(void *block) const { qrx_mem_free(block); }
};
// An owned heap string: released when the handle goes, handed on with release().
using QrxText = std::unique_ptr<char, QrxFree>;

// Resizes the block that text owns (none: a new one) to size bytes. False when memory runs out;
// text keeps its block as it was then.
bool qrx_text_resize(QrxText &text, size_t size);

// The one rule by which every growing buffer grows: the capacity (in bytes) to move to when one
// of capacity bytes must hold need bytes. At least need and at least double the capacity, so that
// a text of n bytes costs O(n) copying in all; past 1 MiB it jumps to 32 MiB at once, a block the
// system maps of its own, which later doublings resize in place and whose pages count only once
// they hold data. Never more than limit (need itself beyond limit gives 0: the buffer may not
// grow that far).
size_t qrx_mem_grown(size_t need, size_t capacity, size_t limit = SIZE_MAX);

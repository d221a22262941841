// Heap blocks and heap strings: every block the procedural side hands around comes from here and
// goes back through qrx_mem_free.
#pragma once
#include <cstddef>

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

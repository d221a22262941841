// Whole-file reading and writing, byte for byte.
#pragma once
#include <cstddef>

// The whole file (standard input for a null name) as a heap string; null when it cannot be
// opened, nothing could be read, or memory runs out. *length, when given, receives the byte count.
char *qrx_file_read(const char *name, size_t *length = nullptr);

// Writes text to directory/name (the name alone for a null directory), creating or emptying the
// file with owner-only permissions. 0 on success; the negated errno of a failed open, or -1.
int qrx_file_write(const char *directory, const char *name, const char *text);

// The path that qrx_file_write uses for directory and name, as a heap string; null on failure.
char *qrx_file_path(const char *directory, const char *name);

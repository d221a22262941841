// SPDX-License-Identifier: MIT
// Whole-file reading and writing, byte for byte.
#pragma once
#include <cstddef>

#include "util/memory.h"

// The whole file (standard input for a null name) as a heap string; null when it cannot be
// opened, nothing could be read, a read failed (the part before it is not the whole file), or
// memory runs out. *length, when given, receives the byte count.
QrxText qrx_file_read(const char *name, size_t *length = nullptr);

// Writes text to directory/name (the name alone for a null directory), creating the file with
// owner-only permissions or emptying an existing regular file; a device or a FIFO is written to
// as it is. A whole file or a failure: 0 only when every byte was written and the file closed
// cleanly. Otherwise the negated errno of the open, write or close that failed (or -1), and the
// file holds no whole text: one this call created is removed, a regular file that was there
// before is left empty; nothing but a regular file is ever removed or emptied.
int qrx_file_write(const char *directory, const char *name, const char *text);

// The path that qrx_file_write uses for directory and name, as a heap string; null on failure.
QrxText qrx_file_path(const char *directory, const char *name);

// open(path, flags | O_NONBLOCK, 0600), resumed when interrupted: a FIFO without a reader fails at
// once instead of waiting for one. The descriptor, or -1 with errno set.
int qrx_file_open(const char *path, int flags);

// Writes all length bytes of data to fd, resuming after interrupted calls and short writes (and
// waiting on a descriptor that would block); one write when the system takes it whole. 0 when
// everything was written, else the negated errno of the write that failed.
int qrx_file_write_all(int fd, const char *data, size_t length);

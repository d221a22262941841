// SPDX-License-Identifier: MIT
// Whole-file reading and writing, byte for byte.
#pragma once
#include <cstddef>
#include <cstdint>

#include "util/memory.h"

// How long a write that has no deadline of its own (a slot writer's, a log line outside a call)
// may wait for a reader that takes nothing: a FIFO must not hold the process for ever.
const int QRX_FILE_WAIT_MS = 5000;

// Why qrx_file_read gave no text.
enum class QrxFileEnd { kDone, kFailed, kLate, kTooLong };

// The whole file (standard input for a null name) as a heap string; null when it cannot be
// opened, nothing could be read, a read failed (the part before it is not the whole file), memory
// runs out, it holds more than bound bytes (refused before it is read whole) or deadline (0: none)
// passes while it is read, *end (when given) saying which. A FIFO without a writer is opened at
// once and waited on until deadline. *length, when given, receives the byte count.
QrxText qrx_file_read(const char *name, size_t *length = nullptr, uint64_t deadline = 0,
                      size_t bound = SIZE_MAX, QrxFileEnd *end = nullptr);

// Writes text to directory/name (the name alone for a null directory), creating the file with
// owner-only permissions or emptying an existing regular file; a device or a FIFO is written to
// as it is. A whole file or a failure: 0 only when every byte was written and the file closed
// cleanly. Otherwise the negated errno of the open, write or close that failed (or -1), and the
// file holds no whole text: one this call created is removed, a regular file that was there
// before is left empty; nothing but a regular file is ever removed or emptied. A reader that does
// not take the text by deadline (0: none) fails the write with -ETIMEDOUT.
int qrx_file_write(const char *directory, const char *name, const char *text,
                   uint64_t deadline = 0);

// The path that qrx_file_write uses for directory and name, as a heap string; null on failure.
QrxText qrx_file_path(const char *directory, const char *name);

// open(path, flags | O_NONBLOCK, 0600), resumed when interrupted: a FIFO without a reader fails at
// once instead of waiting for one. The descriptor, or -1 with errno set.
int qrx_file_open(const char *path, int flags);

// Writes all length bytes of data to fd, resuming after interrupted calls and short writes (and
// waiting on a descriptor that would block, until deadline: 0 waits without end); one write when
// the system takes it whole. 0 when everything was written, -ETIMEDOUT when deadline passed
// first, else the negated errno of the write that failed.
int qrx_file_write_all(int fd, const char *data, size_t length, uint64_t deadline = 0);

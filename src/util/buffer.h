// SPDX-License-Identifier: MIT
// A growing buffer: bytes added at its end in one owned block, terminated once it has one, never
// longer than its limit. Every structure of the library that grows grows through it, by one rule.
#pragma once
#include <cstddef>
#include <cstdint>

#include "util/memory.h"

// The one rule by which every buffer grows: the capacity (in bytes) to move to when one of
// capacity bytes must hold need bytes. At least need and at least double the capacity, so that a
// text of n bytes costs O(n) copying in all; past 1 MiB it jumps to 32 MiB at once, a block the
// system maps of its own, which later doublings resize in place and whose pages count only once
// they hold data. Never more than limit (need itself beyond limit gives 0: the buffer may not
// grow that far).
size_t qrx_buf_grown(size_t need, size_t capacity, size_t limit = SIZE_MAX);

// Its fields are read through the functions below and changed only by them.
struct QrxBuffer {
  QrxText block;           // null until the first room is made, and after a take
  size_t length = 0;       // bytes held, the terminator not counted
  size_t capacity = 0;     // bytes the block holds ahead of its terminator
  size_t limit = SIZE_MAX; // the most bytes it may ever hold
  size_t first = 0;        // the capacity of its first block (less when the limit is lower)
  bool leap = false;       // past its first block, it moves at once to one of limit bytes
};

// Empties buf (releasing its block) and sets how it grows: at most limit bytes; a first block of
// first bytes (0: as much as the first room needs); with leap, the move out of the first block
// goes straight to the limit, and only when that much cannot be had by the rule.
void qrx_buf_init(QrxBuffer *buf, size_t limit, size_t first = 0, bool leap = false);

// Grows buf so that room more bytes fit after its text (see qrx_buf_room). False when that would
// pass the limit or memory runs out; buf is as it was then.
bool qrx_buf_grow(QrxBuffer *buf, size_t room);
// Makes room for room more bytes after the text (and the terminator after them), growing buf by
// qrx_buf_grown when they do not fit. Room 0 gives a buffer without a block its first one.
inline bool qrx_buf_room(QrxBuffer *buf, size_t room) {
  return (buf->block && room <= buf->capacity - buf->length) || qrx_buf_grow(buf, room);
}
// Where the next bytes go, once room has been made for them.
inline char *qrx_buf_tail(const QrxBuffer *buf) { return buf->block.get() + buf->length; }
// Counts count bytes written at the tail (within the room made) and terminates the text.
inline void qrx_buf_wrote(QrxBuffer *buf, size_t count) {
  buf->length += count;
  buf->block.get()[buf->length] = '\0';
}

// Moves the block to one of exactly capacity bytes (and the terminator), for a buffer whose
// final length is known: it then takes no more memory than that, never moves again while it holds
// no more, and has no leap. A block of 32 MiB or more is backed by huge pages where the system
// has them. False when capacity is below the text or beyond the limit, or memory runs out; buf is
// as it was then.
bool qrx_buf_reserve(QrxBuffer *buf, size_t capacity);

// Appends length bytes; false as qrx_buf_grow is.
bool qrx_buf_addn(QrxBuffer *buf, const void *bytes, size_t length);
// Appends a NUL-terminated text; false as qrx_buf_grow is.
bool qrx_buf_add(QrxBuffer *buf, const char *text);

// Empties the text and keeps the block.
void qrx_buf_reset(QrxBuffer *buf);
inline size_t qrx_buf_len(const QrxBuffer *buf) { return buf->length; }
inline size_t qrx_buf_capacity(const QrxBuffer *buf) { return buf->capacity; }
// The text, owned by buf; null while it has no block.
inline char *qrx_buf_ptr(const QrxBuffer *buf) { return buf->block.get(); }

// Hands the block over with its text (null when there is none) and leaves buf empty, without a
// block, to grow again as it was set.
QrxText qrx_buf_take(QrxBuffer *buf);

// SPDX-License-Identifier: MIT
#include "util/buffer.h"

#include <cstring>

void qrx_buf_init(QrxBuffer *buf, size_t limit, size_t first, bool leap) {
  *buf = QrxBuffer();
  buf->limit = limit;
  buf->first = first;
  buf->leap = leap;
}

size_t qrx_buf_grown(size_t need, size_t capacity, size_t limit) {
  const size_t smallMax = 1024 * 1024;
  const size_t mapped = 32 * 1024 * 1024;
  if (need > limit)
    return 0;
  size_t grown = capacity > SIZE_MAX / 2 ? SIZE_MAX : capacity * 2;
  if (grown < need)
    grown = need;
  if (grown > smallMax && grown < mapped)
    grown = mapped;
  return grown < limit ? grown : limit;
}

namespace {

// Moves the block of buf to one that holds capacity bytes and a terminator.
bool resize(QrxBuffer *buf, size_t capacity) {
  if (capacity == SIZE_MAX)
    return false;
  char *moved = static_cast<char *>(qrx_mem_realloc(buf->block.get(), capacity + 1));
  if (!moved)
    return false;
  // The old block is gone into the new one.
  static_cast<void>(buf->block.release());
  buf->block.reset(moved);
  if (buf->capacity == 0)
    buf->block.get()[buf->length] = '\0';
  buf->capacity = capacity;
  return true;
}

} // namespace

bool qrx_buf_grow(QrxBuffer *buf, size_t room) {
  if (room > buf->limit || buf->length > buf->limit - room)
    return false;
  const size_t need = buf->length + room;
  if (buf->block && need <= buf->capacity)
    return true;
  if (!buf->block) {
    const size_t first = buf->first < buf->limit ? buf->first : buf->limit;
    return resize(buf, need > first ? need : first);
  }
  // A block the system maps of its own has its pages counted only as data fills them, and is
  // never moved again, where each move by the rule holds the old block beside the new one.
  if (buf->leap && buf->capacity == buf->first && resize(buf, buf->limit))
    return true;
  return resize(buf, qrx_buf_grown(need, buf->capacity, buf->limit));
}

bool qrx_buf_reserve(QrxBuffer *buf, size_t capacity) {
  if (capacity < buf->length || capacity > buf->limit)
    return false;
  if (buf->block && capacity == buf->capacity)
    return true;
  if (!resize(buf, capacity))
    return false;
  buf->leap = false;
  qrx_mem_huge_pages(buf->block.get(), capacity + 1);
  return true;
}

bool qrx_buf_addn(QrxBuffer *buf, const void *bytes, size_t length) {
  if (!qrx_buf_room(buf, length))
    return false;
  if (length != 0)
    std::memcpy(qrx_buf_tail(buf), bytes, length);
  qrx_buf_wrote(buf, length);
  return true;
}

bool qrx_buf_add(QrxBuffer *buf, const char *text) {
  return qrx_buf_addn(buf, text, std::strlen(text));
}

void qrx_buf_reset(QrxBuffer *buf) {
  buf->length = 0;
  if (buf->block)
    buf->block.get()[0] = '\0';
}

QrxText qrx_buf_take(QrxBuffer *buf) {
  buf->length = 0;
  buf->capacity = 0;
  return std::move(buf->block);
}

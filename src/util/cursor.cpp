/*
 * Consumes a byte range from the front by advancing its start, and trims it from the back by
 * lowering its end, without copying or changing the bytes. The cursor readers test for emptiness
 * before they read, so the range needs no terminator. Both number readers share one digit loop and
 * differ in base and digit test.
 */
#include "util/cursor.h"

#include <climits>
#include <cstring>

namespace {

// Takes the digits of base at the cursor, digit giving each one's value (-1: no digit).
template <typename Digit> QrxNumber take_digits(QrxCursor &cursor, unsigned base, Digit digit) {
  QrxNumber number;
  for (int d; !cursor.empty() && (d = digit(*cursor.at)) >= 0; ++cursor.at) {
    const auto value = static_cast<unsigned>(d);
    // Tested before the multiplication, which would wrap: in base 10, 1844674407370955161 may
    // still take a 5 but not a 6. Later digits are still consumed.
    if (number.value > (ULLONG_MAX - value) / base)
      number.overflowed = true;
    number.value = number.value * base + value;
    ++number.digits;
  }
  return number;
}

} // namespace

bool qrx_same_word(const char *text, size_t length, const char *word) {
  // Equal lengths keep the loop within both texts, and a prefix is no match.
  if (!text || !word || std::strlen(word) != length)
    return false;
  for (size_t i = 0; i < length; ++i)
    if (qrx_char_lower(text[i]) != qrx_char_lower(word[i]))
      return false;
  return true;
}

size_t qrx_cursor_skip_blanks(QrxCursor &cursor) {
  const char *from = cursor.at;
  while (!cursor.empty() && qrx_char_is_blank(*cursor.at))
    ++cursor.at;
  return static_cast<size_t>(cursor.at - from);
}

size_t qrx_cursor_skip_spaces(QrxCursor &cursor) {
  const char *from = cursor.at;
  while (!cursor.empty() && qrx_char_is_space(*cursor.at))
    ++cursor.at;
  return static_cast<size_t>(cursor.at - from);
}

void qrx_cursor_trim_blanks(QrxCursor &cursor) {
  qrx_cursor_skip_blanks(cursor);
  while (!cursor.empty() && qrx_char_is_blank(cursor.end[-1]))
    --cursor.end;
}

bool qrx_cursor_take(QrxCursor &cursor, char c) {
  if (cursor.empty() || *cursor.at != c)
    return false;
  ++cursor.at;
  return true;
}

bool qrx_cursor_take_sign(QrxCursor &cursor) {
  // A "+" ends the test at once, so of "+-5" the "-" stays unread.
  return !qrx_cursor_take(cursor, '+') && qrx_cursor_take(cursor, '-');
}

bool qrx_cursor_take_until(QrxCursor &cursor, char stop, QrxCursor *token) {
  const void *found = cursor.empty() ? nullptr : std::memchr(cursor.at, stop, cursor.size());
  if (!found)
    return false;
  *token = QrxCursor{cursor.at, static_cast<const char *>(found)};
  cursor.at = token->end;
  return true;
}

QrxNumber qrx_cursor_take_decimal(QrxCursor &cursor) {
  return take_digits(cursor, 10, [](char c) { return c >= '0' && c <= '9' ? c - '0' : -1; });
}

QrxNumber qrx_cursor_take_hex(QrxCursor &cursor) { return take_digits(cursor, 16, qrx_char_hex); }

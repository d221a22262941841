// SPDX-License-Identifier: MIT
// Reading text a piece at a time: blanks, signs, decimal and hex numbers, tokens and words
// compared without case, for the readers of header lines, chunk sizes, ports and names. A reader
// moves the cursor past what it takes, and leaves it where it was when it takes nothing. They
// are inline: they run on every header line and chunk of an answer, where a call costs as much.
#pragma once
#include <cstddef>
#include <cstring>

// The bytes [at, end) still to be read.
struct QrxCursor {
  const char *at;
  const char *end;
  bool empty() const { return at >= end; }
  size_t size() const { return empty() ? 0 : static_cast<size_t>(end - at); }
};

// The cursor over the length bytes at text.
inline QrxCursor qrx_cursor(const char *text, size_t length) { return {text, text + length}; }

// A blank of a header line: space or tab.
inline bool qrx_char_is_blank(char c) { return c == ' ' || c == '\t'; }
// White space as the C library's isspace reads it in the "C" locale.
inline bool qrx_char_is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
// ASCII A-Z lower-cased; every other byte as it is.
inline char qrx_char_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
// The value of a hex digit of either case; -1 for any other byte.
inline int qrx_char_hex(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  c = qrx_char_lower(c);
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// Whether the length bytes at text are word, ASCII letters compared without case.
inline bool qrx_same_word(const char *text, size_t length, const char *word) {
  if (!text || !word || std::strlen(word) != length)
    return false;
  for (size_t i = 0; i < length; ++i)
    if (qrx_char_lower(text[i]) != qrx_char_lower(word[i]))
      return false;
  return true;
}
// Whether the bytes of cursor are word, ASCII letters compared without case.
inline bool qrx_cursor_is_word(const QrxCursor &cursor, const char *word) {
  return qrx_same_word(cursor.at, cursor.size(), word);
}

// Skips blanks (space, tab); how many.
inline size_t qrx_cursor_skip_blanks(QrxCursor &cursor) {
  const char *from = cursor.at;
  while (!cursor.empty() && qrx_char_is_blank(*cursor.at))
    ++cursor.at;
  return static_cast<size_t>(cursor.at - from);
}
// Skips white space as isspace reads it; how many.
inline size_t qrx_cursor_skip_spaces(QrxCursor &cursor) {
  const char *from = cursor.at;
  while (!cursor.empty() && qrx_char_is_space(*cursor.at))
    ++cursor.at;
  return static_cast<size_t>(cursor.at - from);
}
// Drops blanks from both ends of cursor.
inline void qrx_cursor_trim_blanks(QrxCursor &cursor) {
  qrx_cursor_skip_blanks(cursor);
  while (!cursor.empty() && qrx_char_is_blank(cursor.end[-1]))
    --cursor.end;
}
// Takes the byte c; false when the next byte is another one or there is none.
inline bool qrx_cursor_take(QrxCursor &cursor, char c) {
  if (cursor.empty() || *cursor.at != c)
    return false;
  ++cursor.at;
  return true;
}
// Takes an optional "+" or "-": true when it was "-".
inline bool qrx_cursor_take_sign(QrxCursor &cursor) {
  return !qrx_cursor_take(cursor, '+') && qrx_cursor_take(cursor, '-');
}
// Takes the bytes before the first stop byte as *token and moves onto that byte; false, with
// cursor as it was, when no stop byte follows.
inline bool qrx_cursor_take_until(QrxCursor &cursor, char stop, QrxCursor *token) {
  const void *found = cursor.empty() ? nullptr : std::memchr(cursor.at, stop, cursor.size());
  if (!found)
    return false;
  *token = QrxCursor{cursor.at, static_cast<const char *>(found)};
  cursor.at = token->end;
  return true;
}

// A run of digits as a reader took it: how many, their value modulo 2^64, and whether the value
// itself went beyond that.
struct QrxNumber {
  size_t digits = 0;
  unsigned long long value = 0;
  bool overflowed = false;
};
// Takes the digits of base at the cursor, digit giving each one's value (-1: no digit).
template <typename Digit>
QrxNumber qrx_cursor_take_digits(QrxCursor &cursor, unsigned base, Digit digit) {
  QrxNumber number;
  for (int d; !cursor.empty() && (d = digit(*cursor.at)) >= 0; ++cursor.at) {
    // The builtins wrap as unsigned arithmetic does, and say when they did.
    number.overflowed |= __builtin_mul_overflow(number.value, base, &number.value);
    number.overflowed |=
        __builtin_add_overflow(number.value, static_cast<unsigned>(d), &number.value);
    ++number.digits;
  }
  return number;
}
// Takes every decimal digit at the cursor.
inline QrxNumber qrx_cursor_take_decimal(QrxCursor &cursor) {
  return qrx_cursor_take_digits(cursor, 10,
                                [](char c) { return c >= '0' && c <= '9' ? c - '0' : -1; });
}
// Takes every hex digit (either case) at the cursor.
inline QrxNumber qrx_cursor_take_hex(QrxCursor &cursor) {
  return qrx_cursor_take_digits(cursor, 16, [](char c) { return qrx_char_hex(c); });
}

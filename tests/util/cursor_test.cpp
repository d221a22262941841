// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "util/cursor.h"

namespace {

// These tests check number, blank, sign and token reading on a cursor, a view of a stretch of text
// that moves forward as parts are taken. They look both at what a call returns and, through
// rest(), at what it leaves unread. A cursor points into the caller's text and copies nothing, so
// the string given here must outlive it; the tests therefore keep their strings in named
// variables.
QrxCursor over(const std::string &text) { return qrx_cursor(text.data(), text.size()); }

std::string rest(const QrxCursor &cursor) { return std::string(cursor.at, cursor.size()); }

struct NumberCase {
  const char *text;
  bool hex;
  // Counts the characters taken, leading zeros included: "0009 " gives 4 digits and the value 9.
  // Zero digits is what tells "no number here" from a real 0.
  size_t digits;
  unsigned long long value;
  // When set, value holds the number modulo 2^64, and the digits past the overflow are still
  // consumed.
  bool overflowed;
  const char *rest;
};

class Numbers : public ::testing::TestWithParam<NumberCase> {};

TEST_P(Numbers, TakeEveryDigitAndTellAnOverflow) {
  const NumberCase &c = GetParam();
  const std::string text = c.text;
  QrxCursor cursor = over(text);
  const QrxNumber number = c.hex ? qrx_cursor_take_hex(cursor) : qrx_cursor_take_decimal(cursor);
  EXPECT_EQ(c.digits, number.digits);
  EXPECT_EQ(c.value, number.value);
  EXPECT_EQ(c.overflowed, number.overflowed);
  EXPECT_EQ(c.rest, rest(cursor));
}

// The longer overflow rows check that the wrap carries on: 1844674407370955161600 is 100 times
// 2^64 and gives 0, and hexadecimal 10000000000000001 is 2^64 + 1 and gives 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, Numbers,
    ::testing::Values(NumberCase{"123x", false, 3, 123, false, "x"},
                      NumberCase{"", false, 0, 0, false, ""},
                      NumberCase{"-1", false, 0, 0, false, "-1"},
                      NumberCase{"0009 ", false, 4, 9, false, " "},
                      NumberCase{"18446744073709551615", false, 20, ~0ULL, false, ""},
                      // One more wraps to 0; the modulo is what a 16-bit port is cut from.
                      NumberCase{"18446744073709551616", false, 20, 0, true, ""},
                      NumberCase{"1844674407370955161600", false, 22, 0, true, ""},
                      NumberCase{"fF0a;ext", true, 4, 0xFF0A, false, ";ext"},
                      NumberCase{"g1", true, 0, 0, false, "g1"},
                      NumberCase{"ffffffffffffffff", true, 16, ~0ULL, false, ""},
                      NumberCase{"10000000000000001", true, 17, 1, true, ""}));

// The cursor's end is where reading stops, whatever byte lies beyond it.
TEST(Cursor, StopsAtItsEnd) {
  const char text[] = "12 \t34";
  QrxCursor cursor = qrx_cursor(text, 1);
  EXPECT_EQ(1u, qrx_cursor_take_decimal(cursor).digits);
  EXPECT_TRUE(cursor.empty());
  EXPECT_FALSE(qrx_cursor_take(cursor, '2'));
  // Covers the space alone; the tab right behind it would make the count 2 if the end were
  // ignored.
  QrxCursor blanks = qrx_cursor(text + 2, 1);
  EXPECT_EQ(1u, qrx_cursor_skip_blanks(blanks));
  QrxCursor token;
  QrxCursor line = qrx_cursor(text, 2);
  // The space sits at index 2, just past this cursor's two characters, so it is not found and the
  // cursor stays where it was.
  EXPECT_FALSE(qrx_cursor_take_until(line, ' ', &token));
  EXPECT_EQ(text, line.at);
}

TEST(Cursor, BlanksSpacesSignsAndTokens) {
  const std::string field = " \t name : \t value \t";
  QrxCursor cursor = over(field);
  EXPECT_EQ(3u, qrx_cursor_skip_blanks(cursor));
  QrxCursor name;
  // The token ends before the colon and keeps its trailing blank; the colon itself is left for the
  // next call to take.
  ASSERT_TRUE(qrx_cursor_take_until(cursor, ':', &name));
  EXPECT_EQ("name ", rest(name));
  EXPECT_TRUE(qrx_cursor_take(cursor, ':'));
  qrx_cursor_trim_blanks(cursor);
  EXPECT_EQ("value", rest(cursor));

  // White space as isspace reads it: line feed, vertical tab, form feed and carriage return too,
  // which a header's blanks are not.
  const std::string spaced = " \n\v\f\r\t-7";
  QrxCursor blanks = over(spaced);
  // Stops at the line feed, since just space and tab count as blanks.
  EXPECT_EQ(1u, qrx_cursor_skip_blanks(blanks));
  QrxCursor spaces = over(spaced);
  EXPECT_EQ(6u, qrx_cursor_skip_spaces(spaces));
  EXPECT_TRUE(qrx_cursor_take_sign(spaces));
  EXPECT_EQ("7", rest(spaces));
  // A plus is consumed but answers false, just as no sign does, so true means a minus.
  for (const char *unsigned_text : {"+7", "7"}) {
    QrxCursor plain = qrx_cursor(unsigned_text, std::strlen(unsigned_text));
    EXPECT_FALSE(qrx_cursor_take_sign(plain));
    EXPECT_EQ("7", rest(plain)) << unsigned_text;
  }
  const std::string blanksOnly = "   ";
  QrxCursor blank = over(blanksOnly);
  qrx_cursor_trim_blanks(blank);
  EXPECT_TRUE(blank.empty());
}

TEST(Cursor, WordsComparedWithoutCase) {
  struct {
    const char *text;
    const char *word;
    bool same;
  } const cases[] = {
      {"Content-Length", "content-length", true},
      {"CHUNKED", "chunked", true},
      {"utf-8", "UTF-8", true},
      {"chunked ", "chunked", false},
      {"chunke", "chunked", false},
      {"", "", true},
      // Only ASCII letters fold: "@" is not "`", nor 0xC9 0xE9.
      {"@", "`", false},
      {"\xC9", "\xE9", false},
  };
  for (const auto &c : cases)
    EXPECT_EQ(c.same, qrx_same_word(c.text, std::strlen(c.text), c.word)) << c.text;
  // A null text is not equal even to the empty word, unlike the empty text in the table.
  EXPECT_FALSE(qrx_same_word(nullptr, 0, ""));
}

} // namespace

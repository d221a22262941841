// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "text_helpers.h"
#include "util/memory.h"
#include "util/strings.h"

namespace {

// Checks the string and memory helpers against literal expectations. A table of texts drives the
// line reader, whose calls share one cursor that moves through the text until null comes back, and
// the other tests cover duplicating, allocating, lower-casing, growing and formatting. Strings
// handed to the test are kept in QrxText, while the grown block is passed on from call to call and
// freed by hand.
struct ReadlineCase {
  const char *name;
  std::string text;
  size_t max;
  std::vector<std::string> pieces;
};

class Readline : public ::testing::TestWithParam<ReadlineCase> {};

TEST_P(Readline, GivesPiecesThenNull) {
  const ReadlineCase &c = GetParam();
  // One more than max, since max leaves out the terminator: long_line expects a full 256
  // characters in its first piece.
  std::vector<char> buffer(c.max + 1);
  const char *cursor = c.text.c_str();
  std::vector<std::string> got;
  // Each piece is copied before the next call overwrites buffer. For "ab\n" with max 1 the loop
  // collects "a", "b" and "\n", then null ends it.
  while (char *piece = qrx_str_readline(buffer.data(), c.max, &cursor))
    got.emplace_back(piece);
  EXPECT_EQ(got, c.pieces);
  EXPECT_EQ(*cursor, '\0');
}

const std::string k300(300, 'x');
const std::string k256(256, 'y');

INSTANTIATE_TEST_SUITE_P(
    Lines, Readline,
    ::testing::Values(ReadlineCase{"blank_line", "abc\n\nxyz", 256, {"abc\n", "\n", "xyz"}},
                      ReadlineCase{"crlf_is_ordinary", "a\r\nb", 256, {"a\r\n", "b"}},
                      ReadlineCase{"long_line", k300, 256, {k300.substr(0, 256), k300.substr(256)}},
                      ReadlineCase{"exact_max", k256 + "\n", 256, {k256, "\n"}},
                      ReadlineCase{"max_one", "ab\n", 1, {"a", "b", "\n"}},
                      ReadlineCase{"empty", "", 256, {}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Readline, NullCursorGivesNull) {
  char buffer[8];
  EXPECT_EQ(qrx_str_readline(buffer, 7, nullptr), nullptr);
}

TEST(HeapStrings, DupAllocLowerLen) {
  QrxText empty = qrx_str_dup("");
  ASSERT_NE(empty, nullptr);
  EXPECT_STREQ(empty.get(), "");
  EXPECT_EQ(qrx_str_dup(nullptr), nullptr);
  EXPECT_EQ(qrx_str_alloc(0), nullptr);
  QrxText five = qrx_str_alloc(5);
  ASSERT_NE(five, nullptr);
  EXPECT_STREQ(five.get(), "");
  EXPECT_EQ(qrx_str_len(nullptr), 0u);

  // The last byte is a capital letter in Latin-1 and has to stay as it is: only ASCII letters are
  // lowered.
  char text[] = "Text/HTML\xC4";
  EXPECT_EQ(qrx_str_lower(text), text);
  EXPECT_STREQ(text, "text/html\xC4");
  EXPECT_EQ(qrx_str_lower(nullptr), nullptr);
}

TEST(HeapStrings, ReallocKeepsBytes) {
  char *block = static_cast<char *>(qrx_mem_realloc(nullptr, 10));
  ASSERT_NE(block, nullptr);
  // Ten bytes are nine digits and the terminator, so the block is full before it grows.
  std::memcpy(block, "123456789", 10);
  char *grown = static_cast<char *>(qrx_mem_realloc(block, 100000));
  ASSERT_NE(grown, nullptr);
  EXPECT_STREQ(grown, "123456789");
  qrx_mem_free(grown);
  qrx_mem_free(nullptr);
}

TEST(StrFormat, SizesTheTextByItsFormat) {
  const std::string longText(5000, 'x');
  QrxText text(qrx_str_format("Host %s not responding on port %hu", longText.c_str(),
                              static_cast<unsigned short>(3380)));
  ASSERT_TRUE(text);
  EXPECT_EQ(std::string(text.get()), "Host " + longText + " not responding on port 3380");
  QrxText empty(qrx_str_format("%s", ""));
  ASSERT_TRUE(empty);
  EXPECT_STREQ(empty.get(), "");
  // Around the length up to which a text is formatted once and copied.
  for (size_t length : {1022u, 1023u, 1024u, 1025u}) {
    // The two brackets make up the rest: for 1024 the body has 1022 characters.
    const std::string body(length - 2, 'y');
    QrxText edge(qrx_str_format("<%s>", body.c_str()));
    ASSERT_TRUE(edge);
    EXPECT_EQ(std::string(edge.get()), "<" + body + ">") << length;
  }
}

} // namespace

/*
 * Runs one sample through the escaper for four character sets and expects the same text from the
 * appending form and the heap form; null and empty input have their own test.
 */
#include <gtest/gtest.h>

#include <string>

#include "util/escape.h"
#include "util/memory.h"

namespace {

// The letters between the special characters show where a replacement went wrong. The byte 0xE9
// must pass through unchanged in each set.
const std::string kSample = "a&b<c>d\"e'f$g\th\ni\rj\xe9";

struct EscapeCase {
  const char *name;
  QrxEscapeSet set;
  std::string expected;
};

class Escape : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(Escape, WritesEachCharacterOfItsSet) {
  std::string out;
  qrx_escape_append(out, kSample.data(), kSample.size(), GetParam().set);
  EXPECT_EQ(out, GetParam().expected);
  QrxText heap(qrx_escape(kSample.c_str(), GetParam().set));
  ASSERT_TRUE(heap);
  EXPECT_EQ(std::string(heap.get()), GetParam().expected);
}

// XmlAttr keeps > and the apostrophe but writes tab and line ends as references; Html uses &#39;
// for the apostrophe, and Wml doubles the dollar sign.
INSTANTIATE_TEST_SUITE_P(
    Sets, Escape,
    ::testing::Values(
        EscapeCase{"XmlText", QRX_ESCAPE_XML_TEXT,
                   "a&amp;b&lt;c&gt;d&quot;e&apos;f$g\th\ni\rj\xe9"},
        EscapeCase{"XmlAttr", QRX_ESCAPE_XML_ATTR,
                   "a&amp;b&lt;c>d&quot;e'f$g&#x9;h&#xA;i&#xD;j\xe9"},
        EscapeCase{"Html", QRX_ESCAPE_HTML, "a&amp;b&lt;c&gt;d&quot;e&#39;f$g\th\ni\rj\xe9"},
        EscapeCase{"Wml", QRX_ESCAPE_WML, "a&amp;b&lt;c&gt;d&quot;e&apos;f$$g\th\ni\rj\xe9"}),
    [](const ::testing::TestParamInfo<EscapeCase> &info) { return std::string(info.param.name); });

TEST(EscapeText, NullAndEmptyGiveTheEmptyText) {
  for (const char *text : {static_cast<const char *>(nullptr), ""}) {
    QrxText out(qrx_escape(text, QRX_ESCAPE_HTML));
    ASSERT_TRUE(out);
    EXPECT_STREQ(out.get(), "");
  }
}

} // namespace

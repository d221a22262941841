// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <string>

#include "text_helpers.h"
#include "util/escape.h"
#include "util/memory.h"

namespace {

// Escaping is checked by running one sample, which mixes markup characters, quotes, a dollar sign,
// control characters and a byte above ASCII, through each of four sets. Further tests cover null
// and empty input, and the variant that leaves references to wide characters alone.
const std::string kSample = "a&b<c>d\"e'f$g\th\ni\rj\xe9";

struct EscapeCase {
  const char *name;
  QrxEscapeSet set;
  std::string expected;
};

class Escape : public ::testing::TestWithParam<EscapeCase> {};

// The appending form and the one returning a heap block must give the same text.
TEST_P(Escape, WritesEachCharacterOfItsSet) {
  std::string out;
  qrx_escape_append(out, kSample.data(), kSample.size(), GetParam().set);
  EXPECT_EQ(out, GetParam().expected);
  QrxText heap(qrx_escape(kSample.c_str(), GetParam().set));
  ASSERT_TRUE(heap);
  EXPECT_EQ(std::string(heap.get()), GetParam().expected);
}

// XmlAttr writes tab, line feed and carriage return as references because an XML parser turns the
// literal characters in an attribute into spaces. Wml doubles the dollar sign, which starts a
// variable there. The 0xE9 byte passes through each set unchanged.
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

// Only a whole reference to a character beyond ISO-8859-1 that a page may carry is kept; any
// other ampersand is escaped as before, so nothing else of the text can become markup.
TEST(EscapeText, WideReferencesAreKept) {
  struct Case {
    const char *text;
    const char *html;
  };
  // The bounds show in pairs: 0x100 is kept and 0xFF escaped, 0x10FFFF kept and 0x110000 escaped.
  // An uppercase X or a missing semicolon also loses the reference.
  const Case cases[] = {
      {"Price &#x20AC;5", "Price &#x20AC;5"},
      {"&#8364;&#x1F600;&#x10FFFF;", "&#8364;&#x1F600;&#x10FFFF;"},
      {"&#xfffd; &#x100;", "&#xfffd; &#x100;"},
      {"&#xFF; &#60; &#x3C;b&#x3E;", "&amp;#xFF; &amp;#60; &amp;#x3C;b&amp;#x3E;"},
      {"&#xD800; &#xFFFE; &#x110000; &#x99999999999999999;",
       "&amp;#xD800; &amp;#xFFFE; &amp;#x110000; &amp;#x99999999999999999;"},
      {"&#x; &#; &#X20AC; &#x20AC &#x20G0; &amp; &#x20AC", //
       "&amp;#x; &amp;#; &amp;#X20AC; &amp;#x20AC &amp;#x20G0; &amp;amp; &amp;#x20AC"},
  };
  for (const Case &each : cases) {
    std::string text = each.text, html;
    qrx_escape_append_keeping_wide_refs(html, text.data(), text.size(), QRX_ESCAPE_HTML);
    EXPECT_EQ(html, each.html) << each.text;
  }
  // A reference cut by the end of the text given is no reference.
  std::string wml;
  // The literal has 9 characters and 8 are passed, so the semicolon lies just outside and must not
  // be looked at.
  qrx_escape_append_keeping_wide_refs(wml, "$&#x20AC;", 8, QRX_ESCAPE_WML);
  EXPECT_EQ(wml, "$$&amp;#x20AC");
}

} // namespace

// SPDX-License-Identifier: MIT
// The parser and the reader that the scans and extractions keep from one call to the next: what
// one document leaves behind (its entities, its encoding, an error, an early stop) never reaches
// the next, and a target hands over its text without copying it.
#include "util/memory.h"
#include "xml/envelope.h"
#include "xml/output.h"
#include "xml/queries.h"
#include "xml/runtime.h"

#include "single_queries.h"
#include "xml_fixture.h"
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <xercesc/framework/XMLFormatter.hpp>

namespace {

std::string take(char *text) {
  std::string out = text ? text : "<null>";
  qrx_mem_free(text);
  return out;
}

TEST(Reuse, EntityOfOneDocumentIsUnknownToTheNext) {
  const char *declares = "<!DOCTYPE a [<!ENTITY x \"ex\">]><a><b>&x;</b></a>";
  const char *uses = "<a><b>&x;</b></a>";
  EXPECT_EQ(take(qrx_xml_element_text(declares, "b")), "ex");
  EXPECT_EQ(take(qrx_xml_element_text(uses, "b")), "<null>");
  EXPECT_EQ(take(qrx_xml_extract(declares, "a", "b").text.release()), "ex");
  EXPECT_EQ(take(qrx_xml_extract(uses, "a", "b").text.release()), "<null>");
  EXPECT_EQ(take(qrx_xml_element_text(declares, "b")), "ex");
}

TEST(Reuse, ScanAfterMalformedOrStoppedScansAnswersAsAlone) {
  const char *good = "<r><a>1</a><a>2</a></r>";
  EXPECT_EQ(take(qrx_xml_element_text("<r><a>x</b></r>", "a")), "<null>");
  EXPECT_EQ(take(qrx_xml_element_text(good, "a")), "1");
  // Stopped at its first match, with a broken part left unread.
  EXPECT_EQ(take(qrx_xml_element_text("<r><a>early</a><<<", "a")), "early");
  char **texts = qrx_xml_all_texts(good, "a");
  ASSERT_NE(texts, nullptr);
  EXPECT_STREQ(texts[0], "1");
  EXPECT_STREQ(texts[1], "2");
  EXPECT_EQ(texts[2], nullptr);
  qrx_xml_free_list(texts);
  EXPECT_EQ(verdict(qrx_xml_is_fault("<v><quorixfault/></v>")), 1);
  EXPECT_EQ(verdict(qrx_xml_is_fault("plain text")), 0);
  EXPECT_EQ(verdict(qrx_xml_is_fault("<v><quorixfault/></v>")), 1);
}

TEST(Reuse, EncodingOfOneDocumentDoesNotStay) {
  const char *utf8 = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><a>\xC3\xA9</a>";
  const char *latin = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>\xE9</a>";
  EXPECT_EQ(take(qrx_xml_element_text(utf8, "a")), "\xE9");
  EXPECT_EQ(take(qrx_xml_element_text(latin, "a")), "\xE9");
  EXPECT_EQ(take(qrx_xml_element_text(utf8, "a")), "\xE9");
}

TEST(Reuse, ExtractionAfterAFailedOneAnswersAsAlone) {
  const char *good = "<o><i>a&amp;b<c k=\"&quot;\"/></i></o>";
  EXPECT_EQ(take(qrx_xml_extract("<o><i>x</o>", "o", "i").text.release()), "<null>");
  EXPECT_EQ(take(qrx_xml_extract(good, "o", "i").text.release()), "a&b<c k=\"&quot;\"></c>");
  EXPECT_EQ(take(qrx_xml_extract("<i>outside</i>", "o", "i").text.release()), "<null>");
  EXPECT_EQ(take(qrx_xml_extract(good, "o", "i").text.release()), "a&b<c k=\"&quot;\"></c>");
}

TEST(Reuse, TextBeyondLatin1ComesBackAsReferenceAmidPlainText) {
  // U+20AC between plain characters, through both the scanner and the extraction (which reads
  // every text as ISO-8859-1, so the character comes to it as a reference).
  const char *doc =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><o><i>a\xE2\x82\xAC\xC3\xA9z</i></o>";
  EXPECT_EQ(take(qrx_xml_element_text(doc, "i")), "a&#x20AC;\xE9z");
  EXPECT_EQ(
      take(qrx_xml_extract("<o><i>a&#x20AC;&#xE9;z&#x20AC;</i></o>", "o", "i").text.release()),
      "a&#x20AC;\xE9z&#x20AC;");
}

TEST(Reuse, TargetHandsOverItsText) {
  BufferFormatTarget small;
  small.writeChars(reinterpret_cast<const XMLByte *>("abc"), 3, nullptr);
  QrxText copy = small.takeText();
  EXPECT_STREQ(copy.get(), "abc");
  EXPECT_STREQ(small.text(), "abc"); // a short text is copied; the target keeps it

  BufferFormatTarget large;
  std::string bytes(200 * 1024, 'x');
  large.writeChars(reinterpret_cast<const XMLByte *>(bytes.data()), bytes.size(), nullptr);
  const XMLCh wide[] = {u'y', u'z'};
  large.writeLatin1(wide, 2);
  QrxText handed = large.takeText();
  ASSERT_NE(handed, nullptr);
  EXPECT_EQ(std::string(handed.get()), bytes + "yz");
  EXPECT_EQ(large.text(), nullptr);
  EXPECT_EQ(large.capacity(), 0u);
  EXPECT_THROW(large.writeChars(reinterpret_cast<const XMLByte *>("q"), 1, nullptr),
               QrxOutOfMemory);
  large.reset();
}

// What qrx_xml_write_text and qrx_xml_write_escaped write, as the formatter itself writes the
// same characters.
std::string
through_formatter(const std::u16string &chars,
                  xercesc::XMLFormatter::EscapeFlags style = xercesc::XMLFormatter::NoEscapes) {
  BufferFormatTarget target;
  std::unique_ptr<xercesc::XMLFormatter> formatter(qrx_xml_new_formatter(&target));
  formatter->formatBuf(chars.data(), chars.size(), style, xercesc::XMLFormatter::DefaultUnRep);
  return std::string(target.text(), target.length());
}

std::string written_escaped(const std::u16string &chars, xercesc::XMLFormatter::EscapeFlags style) {
  BufferFormatTarget target;
  std::unique_ptr<xercesc::XMLFormatter> formatter(qrx_xml_new_formatter(&target));
  qrx_xml_write_escaped(*formatter, target, chars.data(), chars.size(), style);
  return std::string(target.text(), target.length());
}

std::string written(const std::u16string &chars) {
  BufferFormatTarget target;
  std::unique_ptr<xercesc::XMLFormatter> formatter(qrx_xml_new_formatter(&target));
  qrx_xml_write_text(*formatter, target, chars.data(), chars.size());
  return std::string(target.text(), target.length());
}

TEST(Reuse, TextWrittenAsTheFormatterWritesIt) {
  // Characters beyond ISO-8859-1 at every place of a run of some blocks, alone and in pairs,
  // amid characters of both halves of ISO-8859-1.
  const char16_t beyond[] = {u'\u0100', u'\u20AC', u'\uFF21', u'\u01FF'};
  std::u16string plain;
  for (int i = 0; i < 53; ++i)
    plain += static_cast<char16_t>(i % 3 == 0 ? 0xA0 + i : 0x41 + i % 26);
  for (size_t at = 0; at < plain.size(); ++at) {
    for (size_t width = 1; width <= 2 && at + width <= plain.size(); ++width) {
      std::u16string text = plain;
      for (size_t k = 0; k < width; ++k)
        text[at + k] = beyond[(at + k) % 4];
      ASSERT_EQ(written(text), through_formatter(text)) << "at " << at << ", width " << width;
    }
  }
  EXPECT_EQ(written(plain), through_formatter(plain));
  EXPECT_EQ(written(u""), "");
}

TEST(Reuse, EscapedTextWrittenAsTheFormatterWritesIt) {
  using xercesc::XMLFormatter;
  // Every character any style escapes, at the ends and side by side, the controls and both halves
  // of ISO-8859-1, and texts with characters beyond it (a surrogate pair among them).
  const std::u16string texts[] = {
      u"",
      u"plain text",
      u"&<>\"'",
      u"a&b<c>d\"e'f",
      u"<?xml version=\"1.0\"?><r a='1' b=\"2\">x &amp; y</r>",
      u"line\nfeed\rreturn\ttab\x01\x1f\x7f\x85\xa0\xff",
      u"&&<<>>\"\"''\n\n",
      u"caf\u00e9 & \u20ac <b>",
      u"pair \U0001F600 & <",
      u"\u0100",
  };
  for (XMLFormatter::EscapeFlags style : {XMLFormatter::StdEscapes, XMLFormatter::AttrEscapes,
                                          XMLFormatter::CharEscapes, XMLFormatter::NoEscapes}) {
    for (const std::u16string &text : texts)
      EXPECT_EQ(written_escaped(text, style), through_formatter(text, style))
          << "style " << style << ", text of " << text.size() << " characters";
  }
}

TEST(Reuse, TargetInPlaceWritesOnlyOverConsumedBytes) {
  struct Reader : ConsumedBytes {
    uint64_t count = 0;
    uint64_t consumed() const override { return count; }
  } reader;
  const std::string original = "0123456789abcdefghij";
  auto write = [](BufferFormatTarget &target, const char *bytes) {
    target.writeChars(reinterpret_cast<const XMLByte *>(bytes), std::strlen(bytes), nullptr);
  };

  // The text and its terminator stay below what the reader has consumed.
  char *block = qrx_str_dup(original.c_str()).release();
  ASSERT_NE(block, nullptr);
  {
    BufferFormatTarget target(block, reader);
    reader.count = 6;
    write(target, "ABC");
    write(target, "DE");
    EXPECT_TRUE(target.inPlace());
    EXPECT_EQ(target.text(), block);
    EXPECT_EQ(std::string(block, 6), std::string("ABCDE\0", 6));
    EXPECT_EQ(std::string(block + 6), original.substr(6));
    // One more byte would put the terminator on a byte not read yet: the text moves out.
    write(target, "F");
    EXPECT_FALSE(target.inPlace());
    EXPECT_EQ(std::string(target.text()), "ABCDEF");
    EXPECT_EQ(std::string(block + 6), original.substr(6));
  } // releases both blocks

  // While in place, the text is handed over in the block itself.
  block = qrx_str_dup(original.c_str()).release();
  ASSERT_NE(block, nullptr);
  BufferFormatTarget target(block, reader);
  reader.count = original.size();
  write(target, "xyz");
  QrxText text = target.takeText();
  EXPECT_EQ(std::string(text.get()), "xyz");
  EXPECT_FALSE(target.inPlace());
}

TEST(Reuse, Latin1PrefixStopsAtTheFirstCharacterBeyond) {
  BufferFormatTarget target;
  std::u16string text(40, u'a');
  text[33] = u'\u0101';
  EXPECT_EQ(target.writeLatin1Prefix(text.data(), text.size()), 33u);
  EXPECT_EQ(std::string(target.text()), std::string(33, 'a'));
  EXPECT_EQ(target.writeLatin1Prefix(text.data() + 33, 7), 0u);
  EXPECT_EQ(target.writeLatin1Prefix(text.data() + 34, 6), 6u);
  EXPECT_EQ(target.length(), 39u);
  EXPECT_EQ(std::string(target.text()), std::string(39, 'a'));
  EXPECT_EQ(target.writeLatin1Prefix(text.data(), 0), 0u);
  QrxText handed = target.release();
  EXPECT_THROW(target.writeLatin1Prefix(text.data(), 1), QrxOutOfMemory);
}

} // namespace

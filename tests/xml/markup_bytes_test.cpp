// SPDX-License-Identifier: MIT
#include "xml/markup_bytes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Runs two readers over tables: one looks for an XML declaration at offset 0 of a text, the other
// tells from an encoding's name how its bytes are to be read. The first has three outcomes, and
// for a declaration it has read it gives offsets and lengths, not strings, so the test cuts
// version and encoding out of the row's own text. Refused spellings stand beside accepted ones to
// catch a reader grown too lenient.
struct DeclarationCase {
  const char *text;
  QrxDeclarationRead read;
  const char *version;  // when read
  const char *encoding; // when read; null: none declared
};

// The declaration's grammar, and nothing looser: whatever else begins with "<?xml" goes to the
// parse, which alone can tell what it is.
TEST(Declaration, ReadByItsGrammarOnly) {
  using R = QrxDeclarationRead;
  const DeclarationCase cases[] = {
      {"<r/>", R::kNone, nullptr, nullptr},
      {" <?xml version='1.0'?>", R::kNone, nullptr, nullptr},
      {"<?xml version='1.0'?><r/>", R::kRead, "1.0", nullptr},
      {"<?xml \n version = \"1.1\"  encoding='utf-8' standalone=\"no\" ?>", R::kRead, "1.1",
       "utf-8"},
      // The parser knows a declaration at once only by the blank after "<?xml".
      {"<?xml\nversion='1.0'?>", R::kUnreadable, nullptr, nullptr},
      {"<?xml\tversion='1.0'?>", R::kUnreadable, nullptr, nullptr},
      {"<?xml version=\"1.0\" standalone='yes'?>", R::kRead, "1.0", nullptr},
      {"<?xml-stylesheet href='a'?>", R::kUnreadable, nullptr, nullptr},
      {"<?xml encoding='UTF-8' version='1.0'?>", R::kUnreadable, nullptr, nullptr},
      {"<?xml version='1.0' standalone='yes' encoding='UTF-8'?>", R::kUnreadable, nullptr, nullptr},
      {"<?xml version='1.0' encoding='UTF-8' encoding='UTF-8'?>", R::kUnreadable, nullptr, nullptr},
      {"<?xml version='1.0'encoding='UTF-8'?>", R::kUnreadable, nullptr, nullptr},
      {"<?xml version='1.0' standalone='maybe'?>", R::kUnreadable, nullptr, nullptr},
      {"<?xml version='1.0' other='x'?>", R::kUnreadable, nullptr, nullptr},
      {"<?xml version='1.0\"?>", R::kUnreadable, nullptr, nullptr},
      {"<?xml version='1.0' encoding='UTF-8'", R::kUnreadable, nullptr, nullptr},
  };
  for (const DeclarationCase &c : cases) {
    QrxXmlDeclaration declaration;
    // A wrong outcome ends the test here, because the fields checked below have a meaning only
    // after kRead.
    ASSERT_EQ(c.read, qrx_xml_read_declaration(c.text, 0, &declaration)) << c.text;
    if (c.read != R::kRead)
      continue;
    // The end is the offset just past "?>": in "<?xml version='1.0'?><r/>" that mark starts at 19,
    // so the end is 21, while the version is 3 bytes from 15, without its quotes.
    EXPECT_EQ(std::strstr(c.text, "?>") + 2 - c.text, static_cast<long>(declaration.end));
    EXPECT_EQ(c.version, std::string(c.text + declaration.version, declaration.versionLength));
    ASSERT_EQ(c.encoding != nullptr, declaration.hasEncoding) << c.text;
    if (c.encoding) {
      EXPECT_EQ(c.encoding, std::string(c.text + declaration.encoding, declaration.encodingLength));
    }
  }
}

// Case does not matter, and "utf8" counts as "UTF-8". "ISO-8859-15" starts with all of
// "ISO-8859-1" yet stays unknown, so a name must match to its end.
TEST(Declaration, EncodingsThatKeepAscii) {
  struct {
    const char *name;
    QrxAsciiReading reading;
  } const cases[] = {
      {"UTF-8", QrxAsciiReading::kUtf8},
      {"utf8", QrxAsciiReading::kUtf8},
      {"iso-8859-1", QrxAsciiReading::kSingleByte},
      {"Latin1", QrxAsciiReading::kSingleByte},
      {"windows-1252", QrxAsciiReading::kSingleByte},
      {"US-ASCII", QrxAsciiReading::kSingleByte},
      {"UTF-16", QrxAsciiReading::kUnknown},
      {"ISO-8859-15", QrxAsciiReading::kUnknown},
      {"", QrxAsciiReading::kUnknown},
  };
  for (const auto &c : cases)
    EXPECT_EQ(c.reading, qrx_xml_encoding_reading(c.name, std::strlen(c.name))) << c.name;
}

} // namespace

// SPDX-License-Identifier: MIT
#include "xml/absence.h"

#include "xml/parser.h"
#include "xml/queries.h"

#include "xml_fixture.h"
#include <cctype>
#include <gtest/gtest.h>
#include <ostream>
#include <string>

namespace {

// The progressive presence scan, the parse that decides whenever the bytes cannot: 1 found,
// 0 not.
int parsed_presence(const std::string &document, const char *name) {
  // Only found is read, so any scan that ends without a match, a malformed document included,
  // counts as 0.
  QrxScanQuery query{QrxScanQuery::kPresence, name};
  qrx_xml_query_all(document.c_str(), &query, 1);
  return query.found ? 1 : 0;
}

// Whether the parse that decides whenever the bytes cannot is refused by a bound.
bool parse_refused(const std::string &document) {
  QrxScanQuery query{QrxScanQuery::kPresence, "quorixfault"};
  qrx_xml_query_all(document.c_str(), &query, 1);
  return qrx_xml_end_unread(query.end);
}

// levels elements, each inside the one before, the innermost holding inner; each start tag
// written as open.
std::string nested(int levels, const std::string &inner = "", const std::string &open = "<d>") {
  std::string text;
  for (int i = 0; i < levels; ++i)
    text += open;
  text += inner;
  for (int i = 0; i < levels; ++i)
    text += "</d>";
  return text;
}

// The bytes of an ASCII text in the EBCDIC code page 037, for the characters these cases use.
std::string ebcdic(const std::string &ascii) {
  // The two strings run in parallel: the character at one position in the first becomes the byte
  // at the same position in the second, so an addition must go into both. For a character that is
  // not listed, find gives npos and at throws, which stops a case from being built with a wrong
  // byte.
  const std::string from = "abcdefghijklmnopqrstuvwxyzBIM0137 <.>?/=\"";
  const std::string to = "\x81\x82\x83\x84\x85\x86\x87\x88\x89\x91\x92\x93\x94\x95\x96\x97\x98"
                         "\x99\xA2\xA3\xA4\xA5\xA6\xA7\xA8\xA9\xC2\xC9\xD4\xF0\xF1\xF3\xF7"
                         "\x40\x4C\x4B\x6E\x6F\x61\x7E\x7F";
  std::string out;
  for (char c : ascii)
    out += to.at(from.find(c));
  return out;
}

struct AbsenceCase {
  const char *label;
  std::string document;
  // False does not mean that a fault is there: a longer name or a tag inside a comment gives false
  // as well, though the parse finds nothing.
  bool proves; // whether the bytes alone prove that no quorixfault starts
};

void PrintTo(const AbsenceCase &c, std::ostream *os) { *os << c.label; }

// Has to stand above the table, whose entries are built from it when the program starts.
const std::string latin = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>";

const AbsenceCase cases[] = {
    {"reply", latin + "<vorel><quorixreply><replydata>ok</replydata></quorixreply></vorel>", true},
    {"fault", latin + "<vorel><quorixfault><faultcode>2002</faultcode></quorixfault></vorel>",
     false},
    {"empty document", "", true},
    {"no declaration, leading blanks", " \n<vorel><a/></vorel>", true},
    {"name in text, attribute and instruction",
     "<vorel kind=\"quorixfault\">quorixfault<?quorixfault x?></vorel>", true},
    {"escaped tag in text", "<vorel>&lt;quorixfault/&gt;</vorel>", true},
    {"character reference for the bracket", "<vorel>&#60;quorixfault/></vorel>", true},
    {"character reference inside the name", "<vorel><&#113;uorixfault/></vorel>", true},
    {"prefixed name", "<vorel><x:quorixfault/></vorel>", true},
    {"different case", "<vorel><QuorixFault/></vorel>", true},
    {"name split by a comment", "<vorel><quorix<!---->fault/></vorel>", true},
    {"name split by a CDATA section", "<vorel><quorix<![CDATA[fault]]>/></vorel>", true},
    {"tag in a comment", "<vorel><!-- <quorixfault/> --></vorel>", false},
    {"tag in a CDATA section", "<vorel><![CDATA[<quorixfault/>]]></vorel>", false},
    {"longer name", "<vorel><quorixfaults/></vorel>", false},
    {"after a fatal error", "<vorel><<quorixfault/></vorel>", false},
    {"document type without the name", "<!DOCTYPE vorel><vorel/>", false},
    {"entity spelling the tag by references",
     "<!DOCTYPE v [<!ENTITY e \"&#60;quorix&#102;ault/>\">]><v>&e;</v>", false},
    {"entity spelling the tag", "<!DOCTYPE v [<!ENTITY e \"<quorixfault/>\">]><v>&e;</v>", false},
    {"other markup declaration", "<vorel><!ELEMENT x ANY></vorel>", false},
    {"UTF-8 declared", "<?xml version='1.0' encoding='utf-8'?><r>caf\xC3\xA9</r>", true},
    {"UTF-8 byte order mark", "\xEF\xBB\xBF<?xml version=\"1.0\"?><r/>", true},
    {"UTF-8 mark and a fault", "\xEF\xBB\xBF<r><quorixfault/></r>", false},
    {"windows-1252 declared", "<?xml version=\"1.0\" encoding=\"windows-1252\"?><r>\x80</r>", true},
    {"Latin-1 bytes that look like UTF-8 leads", latin + "<r>\xC0\xC1\xE0\x80\xF0\x80</r>", true},
    {"overlong UTF-8 for a letter of the name", "<r><\xC1\xB1uorixfault/></r>", false},
    {"overlong UTF-8 for the bracket", "<r>\xC0\xBCquorixfault/></r>", false},
    {"three-byte overlong form", "<r><\xE0\x81\xB1uorixfault/></r>", false},
    {"valid three-byte UTF-8", "<r>\xE0\xA4\x95</r>", true},
    {"standalone declaration", "<?xml version=\"1.0\" standalone=\"yes\"?><r/>", true},
    {"encoding out of order",
     "<?xml version=\"1.0\" standalone=\"yes\" encoding=\"ISO-8859-1\"?><r/>", false},
    {"unknown encoding", "<?xml version=\"1.0\" encoding=\"KOI8-R\"?><r/>", false},
    {"UTF-16 declared", "<?xml version=\"1.0\" encoding=\"UTF-16\"?><r/>", false},
    {"UTF-16 byte order mark", "\xFF\xFE<r/>", false},
    {"EBCDIC document with the fault",
     ebcdic("<?xml version=\"1.0\" encoding=\"IBM037\"?><v><quorixfault/></v>"), false},
    {"unknown part in the declaration", "<?xml version=\"1.0\" kind=\"x\"?><r/>", false},
    {"unclosed declaration", "<?xml version=\"1.0\" encoding=\"UTF-8\"<r/>", false},
    {"declaration without blank", "<?xmlversion=\"1.0\"?><r/>", false},
    {"first byte not markup", "x<r/>", false},
    // Nesting that a parse refuses is never proved anything of.
    {"nested at the bound", nested(kQrxMaxDepth), true},
    {"nested past the bound", nested(kQrxMaxDepth + 1), false},
    {"empty element past the bound", nested(kQrxMaxDepth, "<e/>"), false},
    {"side by side at the bound", nested(kQrxMaxDepth - 1, "<e/><e></e><?p <a>?><e/>"), true},
    {"end tags in a comment", nested(kQrxMaxDepth + 1, "", "<d><!-- </d> -->"), false},
    {"end tags in a section", nested(kQrxMaxDepth + 1, "", "<d><![CDATA[</d>]]>"), false},
    {"empty tag in a quoted value", nested(kQrxMaxDepth + 1, "", "<d a=\"/>\" b='/>'>"), false},
};

class ProvesAbsent : public ::testing::TestWithParam<AbsenceCase> {};

// A "no" from the bytes must be the parse's answer too, and the fault test, which takes the
// bytes' word where they give one, must answer as the parse does on every document.
TEST_P(ProvesAbsent, AgreesWithTheParse) {
  const AbsenceCase &c = GetParam();
  const bool proves = qrx_xml_proves_absent(c.document.c_str(), "quorixfault");
  EXPECT_EQ(c.proves, proves);
  const int parsed = parsed_presence(c.document, "quorixfault");
  if (proves) {
    EXPECT_EQ(0, parsed);
    EXPECT_FALSE(parse_refused(c.document));
  }
  EXPECT_EQ(parsed, verdict(qrx_xml_is_fault(c.document.c_str())));
}

INSTANTIATE_TEST_SUITE_P(Cases, ProvesAbsent, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<AbsenceCase> &info) {
                           // Labels hold blanks and punctuation, which the test framework does not
                           // accept in test names.
                           return qrx_test_name_of(info.param.label);
                         });

TEST(ProvesAbsentOf, OtherNamesAndLongDocuments) {
  EXPECT_FALSE(qrx_xml_proves_absent("<r><a/></r>", "a"));
  // The name has to follow the bracket at once: "b" is the end of "ab" here and does not count.
  EXPECT_TRUE(qrx_xml_proves_absent("<r><ab/></r>", "b"));
  // Without a document or a name there is nothing to prove, so the answer is false, the one that
  // claims nothing.
  EXPECT_FALSE(qrx_xml_proves_absent(nullptr, "a"));
  EXPECT_FALSE(qrx_xml_proves_absent("<r/>", ""));
  // The tag at every offset of a long text, so that it falls in every lane of a block and
  // across the edge between blocks, and at the very end.
  for (size_t at = 0; at < 40; ++at) {
    std::string doc = "<r>" + std::string(at, 'x') + "<quorixfault/>" + std::string(50, 'y');
    EXPECT_FALSE(qrx_xml_proves_absent(doc.c_str(), "quorixfault")) << at;
    // The text ends right after the name, with no closing bracket. That is still a possible start,
    // so the last bytes must be looked at as well.
    std::string tail = "<r>" + std::string(at + 20, 'x') + "<quorixfault";
    EXPECT_FALSE(qrx_xml_proves_absent(tail.c_str(), "quorixfault")) << at;
    // A lone lead byte at the very end, in a document read as UTF-8, is enough to deny the proof.
    std::string overlong = "<r>" + std::string(at + 20, 'x') + "\xC1";
    EXPECT_FALSE(qrx_xml_proves_absent(overlong.c_str(), "quorixfault")) << at;
    // One letter short of the name at the end of the text: the proof must hold, and the missing
    // letter must not be taken as matched.
    std::string clean = "<r>" + std::string(at + 20, 'x') + "<quorixfaul";
    EXPECT_TRUE(qrx_xml_proves_absent(clean.c_str(), "quorixfault")) << at;
  }
}

} // namespace

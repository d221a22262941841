// SPDX-License-Identifier: MIT
#include "xml/plain_body.h"

#include "xml/envelope.h"

#include "xml_fixture.h"
#include <algorithm>
#include <cctype>
#include <cstring>
#include <gtest/gtest.h>
#include <ostream>
#include <string>

namespace {

// Holds the reading of a body's text straight from the bytes of an answer against the full XML
// parse of the same document. The byte reader may decline a document, and then must leave the
// block untouched; when it decides, it writes the text to the start of the block and sets its
// length. A table fixes which documents it decides, further tests move special characters through
// a long text, and one feeds a large answer in pieces, where a progress object carries the proof
// from call to call into the final unwrap.
const char kOuter[] = "SOAP-ENV:Envelope";
const char kInner[] = "SOAP-ENV:Body";
// This string, the start tag and the short start tag below must be defined before the table of
// cases: its rows are built from them during static initialisation, which runs in order of
// definition within a file.
const std::string kDeclaration = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>";
const std::string kStart = "<SOAP-ENV:Envelope"
                           " SOAP-ENV:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\""
                           " xmlns:SOAP-ENC=\"http://schemas.xmlsoap.org/soap/encoding/\""
                           " xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/encoding/\""
                           " xmlns:xsd=\"http://www.w3.org/1999/XMLSchema/\""
                           " xmlns:xsi=\"http://www.w3.org/1999/XMLSchema/instance/\">";

// An answer's envelope around body, as a Manager writes it.
std::string envelope(const std::string &body) {
  return kDeclaration + kStart + "<SOAP-ENV:Body>" + body + "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

// The envelope with its own start tag.
std::string envelope_with(const std::string &start, const std::string &body) {
  return start + "<SOAP-ENV:Body>" + body + "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

// A false in decides does not mean a bad document: the CDATA row is well-formed XML that is simply
// left to the parse. The label also becomes the test's name, so no two rows may have labels that
// turn into the same one.
struct PlainCase {
  const char *label;
  std::string document;
  bool decides; // whether the bytes alone tell the body's text
};

// GoogleTest finds this by argument-dependent lookup and prints the label in a failure instead of
// the raw bytes of the struct.
void PrintTo(const PlainCase &c, std::ostream *os) { *os << c.label; }

const std::string ns = "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"u\">";

// Many rows come in near pairs that mark a limit. "]]b" and "] ]>" are plain text, but "]]>" may
// not stand in text. "&#0067;" is decided in spite of its zeros, but "&#0000000000065;" is not,
// though its value is only 65. The byte 0x85 is a control in Latin-1 and a line end in XML 1.1,
// and is declined under both. The document cut at 150 bytes ends inside an attribute value of the
// start tag, long before the body.
const PlainCase cases[] = {
    {"escaped reply", envelope("&lt;vorel a=&quot;1&quot;&gt;x &amp; y&lt;/vorel&gt;"), true},
    {"every predefined entity", envelope("&lt;&gt;&amp;&quot;&apos;"), true},
    {"character references", envelope("&#65;&#x42;&#x6a;&#0067;&#xE9;&#60;&#38;"), true},
    {"carriage return by reference", envelope("a&#13;b&#xD;\nc"), true},
    {"line ends", envelope("a\r\nb\rc\n\r\rd\r"), true},
    {"tabs and Latin-1 letters", envelope("\tcaf\xE9 \xA0\xFF"), true},
    {"empty body", envelope(""), true},
    {"square brackets", envelope("a]]b]>c] ]>"), true},
    {"no declaration, leading white space", "\n " + envelope_with(ns, "x"), true},
    {"single quotes, standalone",
     "<?xml version='1.0' encoding='utf-8' standalone='yes'?>" + envelope_with(ns, "x"), true},
    {"other names of encodings that keep ASCII",
     "<?xml version='1.0' encoding='Windows-1252'?>" + envelope_with(ns, "caf\xE9"), true},
    {"Latin-1 by another name",
     "<?xml version=\"1.0\" encoding=\"latin1\"?>" + envelope_with(ns, "\xE9&#xE9;"), true},
    {"declaration with blanks", "<?xml  version = \"1.0\"  ?>\n" + envelope_with(ns, "x"), true},
    {"white space in tags and between them",
     "<SOAP-ENV:Envelope\n xmlns:SOAP-ENV = 'u' >\n <SOAP-ENV:Body >x</SOAP-ENV:Body\t>\n"
     "</SOAP-ENV:Envelope >\r\n",
     true},
    {"default namespace and plain attributes",
     "<SOAP-ENV:Envelope xmlns=\"d\" a=\"1\" xmlns:SOAP-ENV=\"u\">"
     "<SOAP-ENV:Body>x</SOAP-ENV:Body></SOAP-ENV:Envelope>",
     true},

    {"controls of the second block", envelope("a\x85 b\x7F c\x9F"), false},
    {"control character", envelope("a\x01"), false},
    {"cdata end in text", envelope("a]]>b"), false},
    {"markup in the body", envelope("<a/>"), false},
    {"comment in the body", envelope("a<!-- c -->b"), false},
    {"CDATA in the body", envelope("<![CDATA[<a>]]>"), false},
    {"entity of a document type",
     "<!DOCTYPE SOAP-ENV:Envelope [<!ENTITY e \"x\">]>" + envelope_with(ns, "&e;"), false},
    {"undeclared entity", envelope("&nbsp;"), false},
    {"unterminated reference", envelope("&lt b"), false},
    {"reference beyond Latin-1", envelope("&#x263A;"), false},
    {"reference to NUL", envelope("&#0;"), false},
    {"reference to a control", envelope("&#x85;"), false},
    {"upper-case hex mark", envelope("&#X41;"), false},
    {"huge reference", envelope("&#0000000000065;"), false},
    {"XML 1.1", "<?xml version=\"1.1\"?>" + envelope_with(ns, "a\x85"), false},
    {"unknown encoding", "<?xml version=\"1.0\" encoding=\"KOI8-R\"?>" + envelope_with(ns, "x"),
     false},
    {"declaration after blanks", " <?xml version=\"1.0\"?>" + envelope_with(ns, "x"), false},
    {"undeclared prefix", envelope_with("<SOAP-ENV:Envelope>", "x"), false},
    {"prefix undeclared by an empty name",
     envelope_with("<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"\">", "x"), false},
    {"attribute with an undeclared prefix",
     envelope_with("<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"u\" p:a=\"1\">", "x"), false},
    {"duplicate attribute",
     envelope_with("<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"u\" a='1' a='2'>", "x"), false},
    {"same name under two prefixes",
     envelope_with("<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"u\" xmlns:p=\"u\" p:a='1' SOAP-ENV:a='2'>",
                   "x"),
     false},
    {"reserved prefix bound",
     envelope_with("<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"u\" xmlns:xml=\"x\">", "x"), false},
    {"attributes without a blank",
     envelope_with("<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"u\"a=\"1\">", "x"), false},
    {"reference in an attribute",
     envelope_with("<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"u&amp;\">", "x"), false},
    {"bracket in an attribute", envelope_with("<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"<\">", "x"),
     false},
    {"attribute on the body", ns + "<SOAP-ENV:Body a=\"1\">x</SOAP-ENV:Body></SOAP-ENV:Envelope>",
     false},
    {"text beside the body", ns + "t<SOAP-ENV:Body>x</SOAP-ENV:Body></SOAP-ENV:Envelope>", false},
    {"two bodies",
     ns + "<SOAP-ENV:Body>x</SOAP-ENV:Body><SOAP-ENV:Body>y</SOAP-ENV:Body></SOAP-ENV:Envelope>",
     false},
    {"other root",
     "<SOAP-ENV:EnvelopeX xmlns:SOAP-ENV=\"u\"><SOAP-ENV:Body>x</SOAP-ENV:Body>"
     "</SOAP-ENV:EnvelopeX>",
     false},
    {"end tag of another name", ns + "<SOAP-ENV:Body>x</SOAP-ENV:BodyX></SOAP-ENV:Envelope>",
     false},
    {"empty envelope", "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"u\"/>", false},
    {"cut short", envelope("abc").substr(0, 150), false},
    {"garbage after the end", envelope("x") + "y", false},
    {"comment after the end", envelope("x") + "<!-- c -->", false},
    {"byte order mark", "\xEF\xBB\xBF" + envelope("x"), false},
};

class PlainBody : public ::testing::TestWithParam<PlainCase> {};

// Whenever the bytes decide, their text must be the parse's; whenever they do not, the block is
// left as it was for the parse; and the unwrap in place, which takes their word, must give what
// the parse gives either way.
TEST_P(PlainBody, AgreesWithTheParse) {
  const PlainCase &c = GetParam();
  // These 17 bytes put the document at an offset other than 0, so the cases also show that the
  // text lands at the start of the block, over the header, and not where the document began.
  const std::string header = "HTTP/1.1 200 OK\n\n";
  const std::string answer = header + c.document;
  HeapText parsed(qrx_xml_extract(c.document.c_str(), kOuter, kInner).text);

  std::string block = answer;
  // A starting value other than 0 shows whether the length is really set: for the empty body it
  // must come back as 0.
  size_t length = 99;
  const bool decides = qrx_xml_plain_body(&block[0], header.size(), kOuter, kInner, &length);
  EXPECT_EQ(c.decides, decides);
  if (decides) {
    // The bytes may not decide a document that the parse refuses. Stopping here also keeps the
    // next line from making a string of a null pointer.
    ASSERT_TRUE(parsed);
    EXPECT_EQ(std::string(parsed.get()), std::string(block.c_str(), length));
    EXPECT_EQ('\0', block[length]);
  } else {
    // The comparison takes in the header too, so not even a partial rewrite before the reader gave
    // up would pass.
    EXPECT_EQ(answer, block);
  }

  // The call works on a heap copy of its own, which release() hands over; from then on the test
  // frees only the text that comes back.
  HeapText inPlace(qrx_xml_soap_body_in_place(qrx_str_dup(answer.c_str()).release(), header.size(),
                                              kOuter, kInner)
                       .text);
  ASSERT_EQ(!parsed, !inPlace);
  if (parsed) {
    EXPECT_STREQ(parsed.get(), inPlace.get());
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, PlainBody, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<PlainCase> &info) {
                           // GoogleTest takes only letters, digits and underscores in these names,
                           // while the labels hold blanks, commas and hyphens.
                           return qrx_test_name_of(info.param.label);
                         });

// Each kind of character that needs a closer look, at every offset of a long text, so that it
// falls in every lane of a block of sixteen bytes and across the edge between two.
TEST(PlainBodyOf, EverySpecialCharacterAtEveryOffset) {
  for (const char *special :
       {"&amp;", "&#233;", "\r\n", "\r", "\t", "\xE9", "]]>", "\x85", "\x01", "<a/>", "]]"}) {
    // Forty offsets in a row take the character through all sixteen lanes at least twice, and the
    // 50 letters after it leave more than three further blocks to read.
    for (size_t at = 0; at < 40; ++at) {
      const std::string doc = envelope(std::string(at, 'x') + special + std::string(50, 'y'));
      HeapText parsed(qrx_xml_extract(doc.c_str(), kOuter, kInner).text);
      std::string block = doc;
      size_t length = 0;
      // Which way the reader decides is not fixed here; only agreement with the parse, or an
      // untouched block, is asked.
      if (qrx_xml_plain_body(&block[0], 0, kOuter, kInner, &length)) {
        ASSERT_TRUE(parsed) << special << at;
        EXPECT_EQ(std::string(parsed.get()), std::string(block.c_str(), length)) << at;
      } else {
        EXPECT_EQ(doc, block) << at;
      }
    }
  }
}

// A large answer proven piece by piece as it comes, then unwrapped from that proof, gives exactly
// what the unwrap alone gives of the same bytes: for texts that are plain throughout and for ones
// that turn out not to be at the start, far in, in the last piece, or only after the text. The
// pieces come in sizes that fall everywhere across references and blocks of sixteen bytes.
TEST(PlainBodyOf, ProofAsTheAnswerComesAgreesWithTheUnwrapAlone) {
  std::string text;
  // The row number grows from one digit to several, so rows differ in length (57 bytes for row 0,
  // 58 for row 10) and their references do not keep one alignment.
  for (int i = 0; text.size() < 300 * 1024; ++i)
    text +=
        "&lt;row n=&quot;" + std::to_string(i) + "&quot;&gt;caf\xE9 &amp;&#233;\r\n&lt;/row&gt;";
  const std::string plain = envelope(text);
  // The cut at 200000 may fall inside a reference. That does no harm, as the two ways of
  // unwrapping are compared only with each other.
  struct Variant {
    const char *label;
    std::string document;
  } variants[] = {
      {"plain", plain},
      {"not plain at the start", envelope("<![CDATA[x]]>" + text)},
      {"not plain far in", envelope(text.substr(0, 200000) + "&#1;" + text.substr(200000))},
      {"not plain in the last piece", envelope(text + "]]>")},
      {"bad end tag after the text", plain.substr(0, plain.size() - 1) + "x"},
      {"start tag longer than the first piece",
       kDeclaration + "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"" + std::string(70000, 'u') +
           "\"><SOAP-ENV:Body>" + text + "</SOAP-ENV:Body></SOAP-ENV:Envelope>"},
  };
  for (const Variant &v : variants) {
    // 4093 and 100003 are odd, so the edges between pieces move through the lanes, while 65536
    // keeps them on multiples of sixteen. The start tag of some 70000 bytes is whole only in the
    // 18th piece of 4093 and the second of 65536, but already in the first of 100003.
    for (const size_t piece : {size_t{4093}, size_t{65536}, size_t{100003}}) {
      std::string alone = v.document;
      size_t aloneLength = 0;
      const bool aloneDecides = qrx_xml_plain_body(&alone[0], 0, kOuter, kInner, &aloneLength);

      // Progress belongs to one document, so each run starts with a new one.
      QrxPlainProgress progress;
      // The buffer has its full size from the start, so the bytes already proven stay at the same
      // address while later ones are filled in.
      std::string arriving(v.document.size(), '\0');
      for (size_t held = 0; held < v.document.size();) {
        const size_t n = std::min(piece, v.document.size() - held);
        std::memcpy(&arriving[held], v.document.data() + held, n);
        held += n;
        // The prover is given all the bytes held so far, not just the new piece; progress tells it
        // how far it has come.
        qrx_xml_plain_body_prove(arriving.c_str(), held, kOuter, kInner, &progress);
      }
      size_t length = 0;
      const bool decides = qrx_xml_plain_body(&arriving[0], 0, kOuter, kInner, &length, &progress);
      ASSERT_EQ(aloneDecides, decides) << v.label << " in pieces of " << piece;
      if (decides)
        EXPECT_EQ(alone.substr(0, aloneLength), arriving.substr(0, length)) << v.label;
      else
        EXPECT_EQ(v.document, arriving) << v.label;
    }
  }
  // The plain one is proven nearly to its end before it has all come.
  QrxPlainProgress progress;
  // The end tags take 36 bytes, so 100 bytes short means that the last 64 bytes of the text are
  // still to come. Running out of bytes must not count as a failure, and less than 100 of the
  // bytes held may remain unproven.
  qrx_xml_plain_body_prove(plain.c_str(), plain.size() - 100, kOuter, kInner, &progress);
  EXPECT_FALSE(progress.failed);
  EXPECT_GT(progress.provenTo, plain.size() - 200);
}

// Other names: the prefixes of both must be declared on the outer element.
TEST(PlainBodyOf, OtherNames) {
  size_t length = 0;
  std::string both = "<a:x xmlns:a='1' xmlns:b='2'><b:y>t</b:y></a:x>";
  EXPECT_TRUE(qrx_xml_plain_body(&both[0], 0, "a:x", "b:y", &length));
  EXPECT_EQ("t", both.substr(0, length));
  std::string one = "<a:x xmlns:a='1'><b:y>t</b:y></a:x>";
  // The prefix b is not declared here, and the parse below refuses the document as well.
  EXPECT_FALSE(qrx_xml_plain_body(&one[0], 0, "a:x", "b:y", &length));
  EXPECT_EQ(nullptr, qrx_xml_extract(one.c_str(), "a:x", "b:y").text.get());
  std::string plain = "<x><y>t</y></x>";
  // Names without a prefix need no declaration at all.
  EXPECT_TRUE(qrx_xml_plain_body(&plain[0], 0, "x", "y", &length));
  EXPECT_FALSE(qrx_xml_plain_body(nullptr, 0, "x", "y", &length));
}

} // namespace

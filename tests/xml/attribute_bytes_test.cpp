// SPDX-License-Identifier: MIT
#include "xml/attribute_bytes.h"

#include "xml/scanner.h"

#include "xml_fixture.h"
#include <gtest/gtest.h>
#include <optional>
#include <ostream>
#include <string>
#include <vector>
#include <xercesc/framework/MemBufInputSource.hpp>

namespace {

// The request's two questions, as the pipeline asks them.
struct Asked {
  // The tests compare answers by index, so 0 stays the server's host and 1 the format of
  // requestdata on both sides.
  QrxScanQuery queries[2] = {{QrxScanQuery::kAttribute, "server", "host"},
                             {QrxScanQuery::kAttribute, "requestdata", "format"}};
};

// The parse's answers, without the reading from the bytes in front of it.
void parse(const std::string &document, Asked *asked) {
  // The source reads the document's own bytes without taking them over, so the document has to
  // outlive the scan.
  xercesc::MemBufInputSource source(reinterpret_cast<const XMLByte *>(document.data()),
                                    document.size(), "request");
  qrx_xml_scan_all(source, asked->queries, 2, {});
}

// A query without a text gives nullopt and one with an empty text gives "", so the comparison
// tells a missing answer from an empty one.
Text text_of(const QrxScanQuery &query) {
  return query.text ? Text(query.text.get()) : std::nullopt;
}

struct AttributeCase {
  // The label also becomes the test's name, and gtest refuses a suite in which two names are
  // equal, so labels have to differ even after the conversion.
  const char *label;
  std::string document;
  bool answers; // whether the bytes alone answer both questions
};

// gtest finds this overload by the argument's type and prints the label in failures, in place of a
// dump of the struct.
void PrintTo(const AttributeCase &c, std::ostream *os) { *os << c.label; }

// In this encoding one byte is one character, so the cases can write an accented letter as the
// single byte E9. The strings and tables below are built from this one, and constants of one file
// are initialized in the order they are defined, so it has to stay above them.
const std::string latin = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>";
const std::string head = "<vorel version=\"1.0\"><quorixrequest><user sid=\"4f2a\"/>";
// Closes requestdata, quorixrequest and vorel. The head opens only the last two, so what stands
// between has to leave one requestdata open for the document to be well formed.
const std::string tail = "<item code=\"A1\">widget &amp; part</item></requestdata>"
                         "</quorixrequest></vorel>";

// head, the two elements as given, then tail.
std::string request(const std::string &server, const std::string &data,
                    const std::string &declaration = latin) {
  // The two parameters are only pasted one after the other. The case with format before server
  // uses this: it passes the closed requestdata first, then the server followed by a second, bare
  // requestdata for the tail to close.
  return declaration + head + server + data + tail;
}

const std::string server = "<server host=\"127.0.0.1:3380\"/>";
const std::string data = "<requestdata format=\"xml\">";

// Where something odd stands decides many of these cases. Malformed markup after both answers is
// accepted, while an unknown entity or a comment before them sends the document to the parse. The
// encoding matters too: E9 after the answers is fine in a Latin-1 document, but under US-ASCII it
// is not, and without a declaration even well-formed UTF-8 letters there are left to the parse.
const AttributeCase cases[] = {
    {"ordinary request", request(server, data), true},
    {"no declaration", request(server, data, ""), true},
    {"UTF-8, single quotes, white space in tags",
     request("<server  host = '127.0.0.1:3380' ></server>", "<requestdata\tformat='html' >",
             "<?xml version='1.0' encoding='utf-8' standalone='no'?>\n"),
     true},
    {"Latin-1 letters after the answers", request(server, data + "caf\xE9"), true},
    {"Latin-1 letters before the answers", request("<a>caf\xE9</a>" + server, data), false},
    {"UTF-8 letters after the answers", request(server, data + "caf\xC3\xA9", ""), false},
    {"a byte UTF-8 refuses after the answers", request(server, data + "\xFF", ""), false},
    {"US-ASCII with a byte beyond it",
     request(server, data + "\xE9", "<?xml version=\"1.0\" encoding=\"US-ASCII\"?>"), false},
    {"format before server", request(data + "</requestdata>", server + "<requestdata>"), true},
    {"elements without their attributes", request("<server/>", "<requestdata>"), true},
    {"empty values", request("<server host=\"\"/>", "<requestdata format=''>"), true},
    {"other elements and text between",
     request("<a x='1' y=\"&lt;&amp;\">t &gt; u</a>\n", server + data), true},
    {"malformed after the answers", request(server, data + "<&&<</x>"), true},
    {"no requestdata", latin + head + server + "</quorixrequest></vorel>", false},
    {"no server", latin + head + data + "</requestdata></quorixrequest></vorel>", false},
    {"reference in the host", request("<server host=\"a&amp;b:1\"/>", data), false},
    {"character reference in the host", request("<server host=\"&#49;27.0.0.1:1\"/>", data), false},
    {"tab in the host", request("<server host=\"a\tb:1\"/>", data), false},
    {"quote in the host", request("<server host='a\"b:1'/>", data), false},
    {"unknown entity before the answers", request("<a>&nbsp;</a>" + server, data), false},
    {"character reference before the answers", request("<a>&#1;</a>" + server, data), false},
    {"control character before the answers", request("<a>\x01</a>" + server, data), false},
    {"CDATA end in text", request("<a>]]></a>" + server, data), false},
    {"comment", request("<!-- c -->" + server, data), false},
    {"processing instruction", request("<?x y?>" + server, data), false},
    {"document type",
     latin + "<!DOCTYPE vorel [<!ENTITY h '127.0.0.1:1'>]>" + head + server + data + tail, false},
    {"default attribute from a document type",
     latin + "<!DOCTYPE vorel [<!ATTLIST server host CDATA '10.0.0.1:1'>]>" + head + "<server/>" +
         data + tail,
     false},
    {"declaration not at the start", " " + request(server, data), false},
    // The parser reads its first block as UTF-8 before it knows such a declaration.
    {"line feed after <?xml, Latin-1 letters after the answers",
     request(server, data + "caf\xE9", "<?xml\nversion=\"1.0\" encoding=\"ISO-8859-1\"?>"), false},
    {"carriage return after <?xml", request(server, data, "<?xml\rversion='1.0'?>"), false},
    {"version 1.1", request(server, data, "<?xml version=\"1.1\"?>"), false},
    {"other encoding", request(server, data, "<?xml version=\"1.0\" encoding=\"UTF-16\"?>"), false},
    {"byte order mark", "\xEF\xBB\xBF" + request(server, data, ""), false},
    {"text before the root", "x" + request(server, data, ""), false},
    {"duplicate attribute", request("<server host=\"a:1\" host=\"b:2\"/>", data), false},
    {"attributes without white space", request("<server a='1'host='b:2'/>", data), false},
    {"unquoted value", request("<server host=a:1/>", data), false},
    {"less-than in a value", request("<server x='<' host='a:1'/>", data), false},
    {"end tag that does not match", request("<a></b>" + server, data), false},
    {"end tag without a start", latin + "<vorel></x>" + server + data, false},
    {"root closed before the answers", latin + "<vorel/>" + server + data, false},
    {"second root", latin + "<vorel></vorel>" + server + data, false},
    {"prefixed name", request("<x:server host='a:1'/>", data), false},
    {"name with a letter beyond ASCII", request("<s\xE9rver host='a:1'/>", data), false},
    {"name starting with a digit", request("<1a/>" + server, data), false},
    {"slash apart from its bracket", request("<server host='a:1'/ >", data), false},
    {"empty document", "", false},
};

// Adds nothing to the gtest base. It exists so that this table has a suite of its own, apart from
// the replies, whose cases have the same type.
class AttributeBytes : public ::testing::TestWithParam<AttributeCase> {};

// Whenever the bytes answer, each answer must be the parse's; whenever they do not, the queries
// are left for the parse untouched.
TEST_P(AttributeBytes, AgreesWithTheParse) {
  const AttributeCase &c = GetParam();
  // Two fresh sets of the same questions, so that an answer from the parse cannot pass for one
  // read from the bytes.
  Asked parsed, read;
  parse(c.document, &parsed);
  const bool answers = qrx_xml_attributes_from_bytes(c.document.c_str(), read.queries, 2);
  // Compared with the table and not only with the parse, so a reader that becomes more cautious
  // and gives up on an ordinary request fails here, although its answers would still be right.
  EXPECT_EQ(c.answers, answers);
  for (int i = 0; i < 2; ++i) {
    if (answers) {
      EXPECT_TRUE(read.queries[i].answered);
      // Equal texts are not enough: the bytes may answer only where the parse itself came to a
      // proper end.
      EXPECT_EQ(QrxParseEnd::kDone, parsed.queries[i].end) << i;
      EXPECT_EQ(text_of(parsed.queries[i]), text_of(read.queries[i])) << i;
    } else {
      // It is all or nothing. In the case without requestdata the host could be read, yet both
      // queries have to come back unanswered and without a text.
      EXPECT_FALSE(read.queries[i].answered);
      EXPECT_FALSE(read.queries[i].text);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, AttributeBytes, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<AttributeCase> &info) {
                           return qrx_test_name_of(info.param.label);
                         });

// Only attribute questions are answered from the bytes; any other goes to the parse.
TEST(AttributeBytesOf, OtherQuestions) {
  // The same document as the ordinary request above, which the bytes do answer, so each refusal of
  // it below is due to the query alone.
  const std::string doc = request(server, data);
  QrxScanQuery text{QrxScanQuery::kText, "server"};
  EXPECT_FALSE(qrx_xml_attributes_from_bytes(doc.c_str(), &text, 1));
  // An attribute question that names no attribute.
  QrxScanQuery bare{QrxScanQuery::kAttribute, "server"};
  EXPECT_FALSE(qrx_xml_attributes_from_bytes(doc.c_str(), &bare, 1));
  QrxScanQuery dropped{QrxScanQuery::kAttribute, "server", "host"};
  // Apart from this flag the query is the one that the ordinary request answers.
  dropped.dropped = true;
  EXPECT_FALSE(qrx_xml_attributes_from_bytes(doc.c_str(), &dropped, 1));
  // The temporary lives until the end of the full expression, so the array stays valid for the
  // whole call.
  EXPECT_FALSE(qrx_xml_attributes_from_bytes(nullptr, Asked().queries, 2));
}

// One question of an empty root: the parse reads all that follows the root in the step that
// answers it, so only white space there lets the bytes answer.
TEST(AttributeBytesOf, EmptyRoot) {
  const struct {
    std::string document;
    bool answers;
  } cases[] = {
      {"\t<server host=\"h:1\"/>", true},         {"<server host=\"h:1\"/> \r\n\t", true},
      {"\t<server host=\"h:1\"/>\t<\t\t", false}, {"<server host=\"h:1\"/><!-- c -->", false},
      {"<server host=\"h:1\"/><x/>", false},
  };
  for (const auto &c : cases) {
    QrxScanQuery parsed{QrxScanQuery::kAttribute, "server", "host"};
    xercesc::MemBufInputSource source(reinterpret_cast<const XMLByte *>(c.document.data()),
                                      c.document.size(), "root");
    // The same single question is put to the parse first, to give the text that the bytes have to
    // match.
    qrx_xml_scan_all(source, &parsed, 1, {});
    QrxScanQuery read{QrxScanQuery::kAttribute, "server", "host"};
    const bool answers = qrx_xml_attributes_from_bytes(c.document.c_str(), &read, 1);
    EXPECT_EQ(c.answers, answers) << c.document;
    if (answers)
      EXPECT_EQ(text_of(parsed), text_of(read)) << c.document;
    else
      EXPECT_FALSE(read.answered || read.text) << c.document;
  }
}

// The three questions of a raw reply, as its rendering asks them.
struct Rendered {
  // The order counts here as well: replies are compared by index, and only the question at 1
  // collects a list instead of a single text.
  QrxScanQuery queries[3] = {{QrxScanQuery::kAttribute, "replydata", "format"},
                             {QrxScanQuery::kCollect, "htmldata"},
                             {QrxScanQuery::kAttribute, "server", "host"}};
};

// No list at all gives nullopt, while a list without items gives an empty vector, so the two do
// not compare equal.
std::optional<std::vector<std::string>> list_of(const QrxScanQuery &query) {
  if (!query.list)
    return std::nullopt;
  std::vector<std::string> items;
  // The array carries no count; a null pointer marks its end.
  for (char **item = query.list.get(); *item; ++item)
    items.emplace_back(*item);
  return items;
}

// Has to begin with exactly the text of latin, because reply() cuts off that many characters to
// put another declaration in its place.
const std::string reply_head = latin + "<vorel version=\"1.0\"><quorixreply><user sid=\"4f2a\"/>"
                                       "<server host=\"127.0.0.1:3380\"/>"
                                       "<replydata format=\"html\" origin=\"\" status=\"ok\">";
const std::string reply_tail = "</replydata></quorixreply></vorel>";

// The reply's head, content, then its tail.
std::string reply(const std::string &content, const std::string &declaration = latin) {
  // With an empty declaration the document starts directly at the vorel tag.
  return declaration + reply_head.substr(latin.size()) + content + reply_tail;
}

// Here the bytes may also answer that something is absent: a reply without server and replydata is
// accepted once its root is closed, while the request table refuses a document that lacks either
// element. Malformed markup is harmless only when nothing is open any more. After a b start tag
// has ended the run of htmldata it is accepted, but after an empty b element it is refused,
// although format and host are already known by then.
const AttributeCase replies[] = {
    {"html pieces",
     reply("<htmldata>&lt;html&gt;&lt;b class=&quot;x&quot;&gt;</htmldata>"
           "<htmldata>a &amp; b &apos;c&apos;&lt;/b&gt;</htmldata>"),
     true},
    {"no declaration", reply("<htmldata>t</htmldata>", ""), true},
    {"Latin-1 letters", reply("<htmldata>caf\xE9 \xFF</htmldata>"), true},
    {"Latin-1 letters in UTF-8", reply("<htmldata>caf\xE9</htmldata>", "<?xml version='1.0'?>"),
     false},
    {"C1 control in Latin-1", reply("<htmldata>a\x85</htmldata>"), false},
    {"line ends", reply("<htmldata>a\r\nb\rc\n\r</htmldata><htmldata>\r</htmldata>"), true},
    {"white space texts and between", reply("<htmldata> </htmldata>\n <htmldata>\t</htmldata>"),
     true},
    {"no htmldata", reply("<a x='1'>t</a>"), true},
    {"no server nor replydata", latin + "<vorel><htmldata>1</htmldata></vorel>", true},
    {"run ended by another element", reply("<htmldata>1</htmldata><b>x</b><htmldata>3</htmldata>"),
     true},
    {"empty other element in a run",
     reply("<htmldata>1</htmldata><b/><htmldata>2</htmldata><c x='1'/>"), true},
    {"empty other element, then malformed",
     latin + "<vorel><replydata format='html'><htmldata>1</htmldata><b/><server host='h'/><<",
     false},
    {"run ended by an empty one", reply("<htmldata>1</htmldata><htmldata/><htmldata>3</htmldata>"),
     true},
    {"run ended by an empty text",
     reply("<htmldata>1</htmldata><htmldata></htmldata><htmldata>3</htmldata>"), true},
    {"malformed after the run ended", reply("<htmldata>1</htmldata><b><<</x>"), true},
    {"white space after the root", reply("<htmldata>1</htmldata>") + "\n \n", true},
    {"junk after the root", reply("<htmldata>1</htmldata>") + "<x/>", false},
    {"unclosed root", latin + "<vorel><htmldata>1</htmldata>", false},
    {"document cut in htmldata", latin + "<vorel><htmldata>1<", false},
    {"htmldata as the root", latin + "<htmldata>1</htmldata>", false},
    {"nested htmldata", reply("<htmldata>1<htmldata>2</htmldata></htmldata>"), false},
    {"element in htmldata", reply("<htmldata>1<b>2</b></htmldata>"), false},
    {"CDATA in htmldata", reply("<htmldata><![CDATA[<b>]]></htmldata>"), false},
    {"comment in htmldata", reply("<htmldata>a<!-- c --></htmldata>"), false},
    {"character reference in htmldata", reply("<htmldata>&#233;</htmldata>"), false},
    {"unknown entity in htmldata", reply("<htmldata>&nbsp;</htmldata>"), false},
    {"cut reference in htmldata", reply("<htmldata>&amp</htmldata>"), false},
    {"CDATA end in htmldata", reply("<htmldata>]]></htmldata>"), false},
    {"control character in htmldata", reply("<htmldata>\x01</htmldata>"), false},
    {"end tag of another in htmldata", reply("<htmldata>1</htmldatax></htmldata>"), false},
    {"broken end tag of an empty text",
     latin + "<vorel><server host='h'/><replydata><htmldata></htmldata\xBE<", false},
};

class ReplyBytes : public ::testing::TestWithParam<AttributeCase> {};

// A raw reply's format, htmldata texts and server host from the bytes: each the parse's answer,
// or all left to the parse.
TEST_P(ReplyBytes, AgreesWithTheParse) {
  const AttributeCase &c = GetParam();
  Rendered parsed, read;
  xercesc::MemBufInputSource source(reinterpret_cast<const XMLByte *>(c.document.data()),
                                    c.document.size(), "reply");
  // The bound of 3 has to match the array in Rendered, here and in the call and loop below.
  qrx_xml_scan_all(source, parsed.queries, 3, {});
  const bool answers = qrx_xml_attributes_from_bytes(c.document.c_str(), read.queries, 3);
  EXPECT_EQ(c.answers, answers);
  for (int i = 0; i < 3; ++i) {
    if (answers) {
      EXPECT_TRUE(read.queries[i].answered);
      // Malformed input after the last answer must not have disturbed the parse either, or the
      // bytes would be answering a document that the parse refuses.
      EXPECT_EQ(QrxParseEnd::kDone, parsed.queries[i].end) << i;
      EXPECT_EQ(text_of(parsed.queries[i]), text_of(read.queries[i])) << i;
      // Both text and list are compared for every query, as the kind that does not apply is
      // nullopt on both sides. Line ends show in the list: XML turns a carriage return, with or
      // without a line feed after it, into one line feed, so "a\r\nb\rc\n\r" has to be read as
      // "a\nb\nc\n\n".
      EXPECT_EQ(list_of(parsed.queries[i]), list_of(read.queries[i])) << i;
    } else {
      EXPECT_FALSE(read.queries[i].answered);
      // A list begun before the reader gave up must not remain, as with the document that is cut
      // off inside its htmldata.
      EXPECT_FALSE(read.queries[i].text || read.queries[i].list);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ReplyBytes, ::testing::ValuesIn(replies),
                         [](const ::testing::TestParamInfo<AttributeCase> &info) {
                           return qrx_test_name_of(info.param.label);
                         });

} // namespace

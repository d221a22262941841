// SPDX-License-Identifier: MIT
#include "xml/envelope.h"

#include <arpa/inet.h>
#include <atomic>
#include <cctype>
#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "single_queries.h"
#include "tempdir.h"
#include "util/memory.h"
#include "xml/output.h"
#include "xml/runtime.h"
#include "xml_fixture.h"

namespace {

// The text of a result that must exist.
std::string take(char *text) {
  // Owns the text from here on and frees it on return. Null fails the test and yields an empty
  // string, so the caller can still compare without reading through null.
  HeapText owned(text);
  EXPECT_NE(owned, nullptr);
  return owned ? std::string(owned.get()) : std::string();
}

// Also takes ownership, so a result that was not expected is freed and does not leak.
bool is_null(char *text) {
  HeapText owned(text);
  return owned == nullptr;
}

// These overloads let the tests write take and is_null for a raw pointer, a parsed result or an
// owned text alike.
std::string take(QrxParsedText parsed) { return take(parsed.text.release()); }
bool is_null(QrxParsedText parsed) { return parsed.text == nullptr; }
bool is_null(QrxText text) { return text == nullptr; }
// The envelope written around document, released.
std::string wrapped(const char *document) { return take(qrx_xml_soap_wrap(document).release()); }

// The comparison is byte for byte, so the order of the attributes and the lack of line breaks are
// part of what is expected. The escaped document goes between this and the tail.
const std::string kEnvelopeHead =
    "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>"
    "<SOAP-ENV:Envelope SOAP-ENV:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\""
    " xmlns:SOAP-ENC=\"http://schemas.xmlsoap.org/soap/encoding/\""
    " xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/encoding/\""
    " xmlns:xsd=\"http://www.w3.org/1999/XMLSchema/\""
    " xmlns:xsi=\"http://www.w3.org/1999/XMLSchema/instance/\"><SOAP-ENV:Body>";
const std::string kEnvelopeTail = "</SOAP-ENV:Body></SOAP-ENV:Envelope>";

// The unwrapping that reads an answer's block and writes the content into it: the text after an
// HTTP header in a heap block of its own. Null, or the text.
std::optional<std::string> in_place(const std::string &text, const char *outer, const char *inner) {
  // Puts the text at an offset other than 0 in its block, as in a real answer; the header's size
  // is that offset.
  const std::string header = "HTTP/1.1 200 OK\nContent-Type: text/xml\n\n";
  // Released because the call below takes the block over: the test does not free it, and the
  // content may come back in that same memory.
  char *block = qrx_str_dup((header + text).c_str()).release();
  EXPECT_NE(block, nullptr);
  HeapText result = qrx_xml_soap_body_in_place(block, header.size(), outer, inner).text;
  if (!result)
    return std::nullopt;
  return std::string(result.get());
}

// Through both ways of unwrapping, which must agree.
std::string unwrap(const std::string &envelope) {
  // Gets the expected body from the ordinary way first, then requires the in-place way to give the
  // same. Null fails in take, so this suits only envelopes that must parse.
  std::string body =
      take(qrx_xml_soap_body(envelope.c_str(), "SOAP-ENV:Envelope", "SOAP-ENV:Body"));
  EXPECT_EQ(in_place(envelope, "SOAP-ENV:Envelope", "SOAP-ENV:Body"), body);
  return body;
}

TEST(SoapWrap, EscapesTheWholeDocument) {
  // The document already holds &amp;, which must become &amp;amp; so that unwrapping gives back
  // &amp; and not a bare ampersand. Both kinds of quotes are escaped as well.
  const char *doc = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>"
                    "<vorel version='1.0'><a>x &amp; y > z</a></vorel>";
  EXPECT_EQ(wrapped(doc),
            kEnvelopeHead +
                "&lt;?xml version=&quot;1.0&quot; encoding=&quot;ISO-8859-1&quot;?&gt;"
                "&lt;vorel version=&apos;1.0&apos;&gt;&lt;a&gt;x &amp;amp; y &gt; z"
                "&lt;/a&gt;&lt;/vorel&gt;" +
                kEnvelopeTail);
}

// The envelope is written from the document's bytes, sixteen at a time: each must come out as
// the formatter's standard escapes write its ISO-8859-1 character, at every offset in a block.
TEST(SoapWrap, EveryByteAsTheFormatterWritesIt) {
  // Shifts 0 to 15 start the byte sequence at each place in a block of sixteen, and 16 adds one
  // whole block in front.
  for (size_t shift = 0; shift <= 16; ++shift) {
    std::string doc(shift, 'x');
    // Starts at 1 because a zero byte would end the C string that the wrapper reads.
    for (int c = 1; c < 256; ++c)
      doc += static_cast<char>(c);
    // Puts escaped characters side by side and at the very end. Without a shift the document is
    // 255 + 11 = 266 bytes, so most shifts leave a partial last block, while shift 6 gives 272,
    // exactly 17 blocks.
    doc += "&&<<>>\"\"''&";
    std::u16string wide;
    // The step through unsigned char matters where char is signed: byte E9 must become U+00E9, and
    // a direct conversion would give U+FFE9.
    for (char c : doc)
      wide += static_cast<char16_t>(static_cast<unsigned char>(c));
    // The Xerces formatter serves as the reference, so the expected escapes are not written out a
    // second time by hand.
    XmlOutput output;
    output.formatter->formatBuf(wide.c_str(), wide.size(), xercesc::XMLFormatter::StdEscapes,
                                xercesc::XMLFormatter::UnRep_CharRef);
    const std::string formatted(output.target->text(), output.target->length());
    EXPECT_EQ(wrapped(doc.c_str()), kEnvelopeHead + formatted + kEnvelopeTail) << shift;
  }
}

// An empty document still gets an envelope, with an empty body; a null one gives null and no
// envelope.
TEST(SoapWrap, EmptyAndNullDocuments) {
  EXPECT_EQ(wrapped(""), kEnvelopeHead + kEnvelopeTail);
  EXPECT_TRUE(is_null(qrx_xml_soap_wrap(nullptr)));
}

TEST(SoapWrap, LargeDocumentGoesThereAndBack) {
  // Far more references than the bound on entity expansion: predefined ones do not count.
  std::string doc;
  // Each piece has nine characters to escape, so the envelope carries 180000 references.
  for (int i = 0; i < 20000; ++i)
    doc += "<a b=\"'\">&amp;&#233;</a>";
  std::string envelope = wrapped(doc.c_str());
  const std::string start = kEnvelopeHead + "&lt;a b=&quot;&apos;&quot;&gt;&amp;amp;&amp;#233;";
  // Compares just the beginning, enough to show the form of the escapes; the round trip below
  // covers the rest.
  EXPECT_EQ(envelope.substr(0, start.size()), start);
  EXPECT_EQ(unwrap(envelope), doc);
}

TEST(SoapWrap, UnwrapGivesTheDocumentBack) {
  const std::string doc = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\r\n"
                          "<vorel version=\"1.0\"><quorixrequest a=\"&quot;'\">\r"
                          "caf\xe9 &amp; <![CDATA[<x>]]><?pi data?><!-- c -->\t'\"</quorixrequest>"
                          "</vorel>\n";
  // Differs from doc only in its line ends: an XML parser turns both \r\n and a lone \r into \n.
  // The comment, the CDATA section and the instruction survive because inside the envelope they
  // are escaped text, not markup.
  std::string expected = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n"
                         "<vorel version=\"1.0\"><quorixrequest a=\"&quot;'\">\n"
                         "caf\xe9 &amp; <![CDATA[<x>]]><?pi data?><!-- c -->\t'\"</quorixrequest>"
                         "</vorel>\n";
  EXPECT_EQ(unwrap(wrapped(doc.c_str())), expected);
}

TEST(SoapWrap, ForbiddenControlCharacterDoesNotComeBack) {
  // Wrapping accepts the character, but XML 1.0 does not allow U+0001 in a document, so it is the
  // parse on the way back that fails, in both ways of unwrapping.
  std::string envelope = wrapped("<a>\x01</a>");
  EXPECT_TRUE(is_null(qrx_xml_soap_body(envelope.c_str(), "SOAP-ENV:Envelope", "SOAP-ENV:Body")));
  EXPECT_EQ(in_place(envelope, "SOAP-ENV:Envelope", "SOAP-ENV:Body"), std::nullopt);
}

TEST(SoapBody, InPlaceContentLongerThanItsSourceMovesOut) {
  // Elements in the body come back with end tags and entities expanded, longer than what the
  // parse has read when they are written: the content moves to a block of its own on the way.
  std::string content;
  // One piece in three is &e;, 3 bytes that come back as the 13 of <b c="1"></b>; the others turn
  // 4 bytes into the 7 of <a></a>. About 110000 bytes of source become 270000 of content.
  for (int i = 0; i < 30000; ++i)
    content += i % 3 ? "<a/>" : "&e;";
  const std::string envelope =
      "<!DOCTYPE SOAP-ENV:Envelope [<!ENTITY e \"<b c='1'/>\">]>" +
      std::string("<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"urn:e\"><SOAP-ENV:Body>") + content +
      "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
  const std::string body =
      take(qrx_xml_soap_body(envelope.c_str(), "SOAP-ENV:Envelope", "SOAP-ENV:Body"));
  // Guards the test itself: if the content did not outgrow its source, the move would not be
  // exercised.
  EXPECT_GT(body.size(), envelope.size());
  EXPECT_EQ(in_place(envelope, "SOAP-ENV:Envelope", "SOAP-ENV:Body"), body);
}

struct ExtractCase {
  const char *what;
  // Read with outer name o and inner name i in every case.
  const char *text;
  const char *expected; // null: the extraction fails
};

class Extract : public ::testing::TestWithParam<ExtractCase> {};

// Runs each case through the ordinary and the in-place extraction, which must also agree on
// failure. An empty expected text means success with nothing found, which differs from null.
TEST_P(Extract, Gives) {
  const ExtractCase &c = GetParam();
  char *result = qrx_xml_extract(c.text, "o", "i").text.release();
  if (!c.expected) {
    EXPECT_TRUE(is_null(result)) << result;
    EXPECT_EQ(in_place(c.text, "o", "i"), std::nullopt);
  } else {
    EXPECT_EQ(take(result), c.expected);
    EXPECT_EQ(in_place(c.text, "o", "i"), std::string(c.expected));
  }
}

// Neither name present gives an empty text, but an inner element outside an outer one fails, as
// does any malformed text, even after a complete body. Child elements are written anew: attribute
// values in double quotes with ", < and & escaped but ' and > left plain, and empty elements with
// an end tag. Text is written resolved, so &lt; comes out as <, and a character beyond ISO-8859-1
// becomes a hexadecimal reference.
const ExtractCase kExtractCases[] = {
    {"neither name", "<x><y>t</y></x>", ""},
    {"empty inner", "<o><i/></o>", ""},
    {"inner outside outer", "<x><i>t</i></x>", nullptr},
    {"inner after outer closed", "<x><o></o><i>t</i></x>", nullptr},
    {"two inners joined", "<o><i>one</i>-<i>two</i></o>", "onetwo"},
    {"two outers joined", "<x><o><i>a</i></o><o><i>b</i></o></x>", "ab"},
    {"nested inner keeps its tags", "<o><i>a<i>b</i>c</i></o>", "a<i>b</i>c"},
    {"children written back", "<o><i><e x=\"1\" y='2'/><f>t</f></i></o>",
     "<e x=\"1\" y=\"2\"></e><f>t</f>"},
    {"attribute escapes", "<o><i><e a='&quot;&apos;&gt;&lt;&amp;'/></i></o>",
     "<e a=\"&quot;'>&lt;&amp;\"></e>"},
    {"references resolved in text", "<o><i>&lt;&gt;&amp;&quot;&#65;</i></o>", "<>&\"A"},
    {"outside ISO-8859-1", "<o><i>&#x20AC;&#233;</i></o>", "&#x20AC;\xe9"},
    {"comment dropped, CDATA and PI kept", "<o><i>a<!--c--><![CDATA[<b>]]><?t d?><?u?></i></o>",
     "a<b><?t d?><?u ?>"},
    {"malformed after a complete body", "<x><o><i>t</i></o><y></x>", nullptr},
    {"unclosed", "<o><i>t</i>", nullptr},
    {"undeclared prefix", "<o><i><p:e/></i></o>", nullptr},
    {"case matters", "<O><I>t</I></O>", ""},
    {"not a document", "", nullptr},
};

INSTANTIATE_TEST_SUITE_P(Cases, Extract, ::testing::ValuesIn(kExtractCases),
                         [](const ::testing::TestParamInfo<ExtractCase> &info) {
                           std::string name;
                           // GoogleTest allows only letters, digits and underscores in a test
                           // name, so two cases whose what differs only in other characters would
                           // clash.
                           for (const char *p = info.param.what; *p; ++p)
                             name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return name;
                         });

TEST(Extract, NullTextIsNull) { EXPECT_TRUE(is_null(qrx_xml_extract(nullptr, "o", "i"))); }

TEST(Extract, ReadsEveryTextAsIso88591) {
  // The declaration names another encoding; the bytes are still taken one character each.
  EXPECT_EQ(take(qrx_xml_extract("<?xml version=\"1.0\" encoding=\"UTF-8\"?><o><i>\xe9</i></o>",
                                 "o", "i")),
            "\xe9");
}

// Names are compared as written, prefix included, and the namespace is not consulted. With neither
// name present the first call gives an empty text, not a failure.
TEST(SoapBody, OnlyTheNamedPrefixMatches) {
  const char *envelope = "<env:Envelope xmlns:env=\"urn:e\"><env:Body>t</env:Body></env:Envelope>";
  EXPECT_EQ(take(qrx_xml_soap_body(envelope, "SOAP-ENV:Envelope", "SOAP-ENV:Body")), "");
  EXPECT_EQ(take(qrx_xml_soap_body(envelope, "env:Envelope", "env:Body")), "t");
}

// An empty body is a success: take inside unwrap would fail on null.
TEST(SoapBody, EmptyBody) { EXPECT_EQ(unwrap(wrapped("")), ""); }

// The replydata element's own tags and its format attribute are dropped, while its children come
// back rewritten, the empty item with an end tag.
TEST(ReplyData, ChildrenWithoutTheReplydataTags) {
  const char *reply = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><vorel version=\"1.0\">"
                      "<quorixreply><user sid=\"\"/><replydata format=\"xml\">"
                      "<list><item n=\"1\">a</item><item n=\"2\"/></list></replydata>"
                      "</quorixreply></vorel>";
  EXPECT_EQ(take(qrx_xml_reply_data(reply)),
            "<list><item n=\"1\">a</item><item n=\"2\"></item></list>");
}

// Documents from the Manager that try to reach outside the text or to blow up.
class Hostile : public ::testing::Test {
protected:
  TempDir dir;
  // Writes the marker file and returns its path, so a test can point an entity at a file that
  // really exists. Without one, a refusal could not be told from a missing file.
  std::string secret() {
    std::string path = dir.file("secret.txt");
    EXPECT_TRUE(write_file(path, "SECRET-MARKER"));
    return path;
  }
};

// The entity's replacement text is parsed as content, so the b element inside it is written back
// with its tags and the reference becomes the single byte E9.
TEST_F(Hostile, InternalEntitiesAndCharacterReferencesStillWork) {
  EXPECT_EQ(take(qrx_xml_extract("<!DOCTYPE o [<!ENTITY e \"E&#233;<b>x</b>\">]>"
                                 "<o><i>&e;&#65;</i></o>",
                                 "o", "i")),
            "E\xe9<b>x</b>A");
}

TEST_F(Hostile, ExternalGeneralEntityIsNotRead) {
  // Tries the file both as a URL and as a bare path, since a parser may resolve either one.
  for (const std::string &id : {"file://" + secret(), secret()}) {
    std::string doc = "<!DOCTYPE o [<!ENTITY x SYSTEM \"" + id + "\">]><o><i>[&x;]</i></o>";
    // The extraction must fail as a whole; dropping the entity and returning "[]" would not pass.
    EXPECT_TRUE(is_null(qrx_xml_extract(doc.c_str(), "o", "i"))) << id;
  }
}

// The outside DTD would give e a default attribute. Getting <e></e> back shows that it was not
// applied and that the document still parses without it.
TEST_F(Hostile, ExternalDtdIsSkipped) {
  std::string dtd = dir.file("ext.dtd");
  ASSERT_TRUE(write_file(dtd, "<!ATTLIST e a CDATA \"SECRET-MARKER\">"));
  std::string doc = "<!DOCTYPE o SYSTEM \"" + dtd + "\"><o><i><e/></i></o>";
  EXPECT_EQ(take(qrx_xml_extract(doc.c_str(), "o", "i")), "<e></e>");
}

// The entity m is declared only in the outside file, so the body could be completed only by
// reading that file.
TEST_F(Hostile, ExternalParameterEntityIsNotRead) {
  std::string pe = dir.file("pe.dtd");
  ASSERT_TRUE(write_file(pe, "<!ENTITY m \"SECRET-MARKER\">"));
  std::string doc = "<!DOCTYPE o [<!ENTITY % p SYSTEM \"" + pe + "\"> %p;]><o><i>[&m;]</i></o>";
  EXPECT_TRUE(is_null(qrx_xml_extract(doc.c_str(), "o", "i")));
}

// Counts the connections made to a loopback port, closing each at once so that nobody waits.
class Listener {
public:
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so the port is 0 and the system picks a free one; getsockname then reads back which.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The steps rely on each other and stop at the first failure. The port then stays 0 and no
    // thread is started, which the test checks before it uses the listener.
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&addr), len) != 0 ||
        listen(fd_, 8) != 0 || getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
      return;
    port_ = ntohs(addr.sin_port);
    // Started last, when the descriptor is already listening, so the loop never sees it half set
    // up.
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        // Waits at most 20 ms at a time, so the loop looks at the stop flag again soon and the
        // destructor does not hang in accept.
        if (poll(&p, 1, 20) == 1) {
          int conn = accept(fd_, nullptr, nullptr);
          if (conn >= 0) {
            ++connections_;
            close(conn);
          }
        }
      }
    });
  }
  // The order matters: raise the flag, join the thread, then close the descriptor. Closing first
  // could leave the thread polling a number that has been closed or given to another file.
  ~Listener() {
    stop_ = true;
    if (thread_.joinable())
      thread_.join();
    if (fd_ >= 0)
      close(fd_);
  }
  int port() const { return port_; }
  int connections() const { return connections_; }

private:
  int fd_ = -1;
  int port_ = 0;
  // Atomic, like the counter, because the test's thread and the listening thread both use them
  // without a lock.
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

TEST_F(Hostile, NoConnectionForAUrl) {
  Listener listener;
  ASSERT_NE(listener.port(), 0);
  std::string url = "http://127.0.0.1:" + std::to_string(listener.port()) + "/x";
  // Four ways of naming a URL: as the DTD, as a general entity used in the body, as a parameter
  // entity used in the DTD, and as schema locations.
  const std::string docs[] = {
      "<!DOCTYPE o SYSTEM \"" + url + "\"><o><i>t</i></o>",
      "<!DOCTYPE o [<!ENTITY x SYSTEM \"" + url + "\">]><o><i>t&x;</i></o>",
      "<!DOCTYPE o [<!ENTITY % p SYSTEM \"" + url + "\"> %p;]><o><i>t</i></o>",
      "<o xmlns:s=\"http://www.w3.org/2001/XMLSchema-instance\" s:schemaLocation=\"urn:a " + url +
          "\" s:noNamespaceSchemaLocation=\"" + url + "\"><i>t</i></o>",
  };
  // Matches docs by position. A DTD or schema location is passed over and the text still comes
  // back, while a reference to an outside entity makes the extraction fail.
  const bool parses[] = {true, false, false, true};
  for (size_t i = 0; i < sizeof docs / sizeof docs[0]; ++i) {
    SCOPED_TRACE(docs[i]);
    char *result = qrx_xml_extract(docs[i].c_str(), "o", "i").text.release();
    if (parses[i])
      EXPECT_EQ(take(result), "t");
    else
      EXPECT_TRUE(is_null(result));
  }
  // Checked after all four documents, so a connection made for any of them would be counted here.
  EXPECT_EQ(listener.connections(), 0);
}

TEST_F(Hostile, ExpansionBombFailsFast) {
  std::string doc = "<!DOCTYPE o [<!ENTITY a0 \"lol\">";
  // Each level refers ten times to the one below it. From the 3 characters of a0, a10 would grow
  // to 3 × 10^10, about 30 billion characters, out of a text of well under a kilobyte.
  for (int level = 1; level <= 10; ++level) {
    doc += "<!ENTITY a" + std::to_string(level) + " \"";
    for (int i = 0; i < 10; ++i)
      doc += "&a" + std::to_string(level - 1) + ";";
    doc += "\">";
  }
  doc += "]><o><i>&a10;</i></o>";
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(is_null(qrx_xml_extract(doc.c_str(), "o", "i")));
  // A null result alone could also follow from exhausting memory after a long expansion; the time
  // limit requires the parse to give up early.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(Hostile, AmplifyingDeclarationsAreRefused) {
  // About 900 MB of a 130 KB text, in content or in one attribute value; and attribute defaults
  // that 9000 empty elements would carry into the output.
  std::string references;
  for (int i = 0; i < 9000; ++i)
    references += "&w;";
  const std::string wide = "<!DOCTYPE o [<!ENTITY w \"" + std::string(100 * 1024, 'w') + "\">]>";
  std::string elements;
  for (int i = 0; i < 9000; ++i)
    elements += "<e/>";
  // The third document uses no entity: 9000 elements with a default of 1000 characters each would
  // add about 9 MB to the output.
  const std::string docs[] = {
      wide + "<o><i>" + references + "</i></o>",
      wide + "<o><i><e a=\"" + references + "\"/></i></o>",
      "<!DOCTYPE o [<!ATTLIST e a CDATA \"" + std::string(1000, 'd') + "\">]><o><i>" + elements +
          "</i></o>",
  };
  auto start = std::chrono::steady_clock::now();
  for (const std::string &doc : docs)
    EXPECT_TRUE(is_null(qrx_xml_extract(doc.c_str(), "o", "i"))) << doc.substr(0, 60);
  // One limit for all three documents together, so none of them may be expanded in full before it
  // is refused.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // Declarations that multiply nothing still parse, and a default is applied.
  EXPECT_EQ(take(qrx_xml_extract("<!DOCTYPE o [<!ENTITY w \"ab\"><!ATTLIST e a CDATA #IMPLIED>]>"
                                 "<o><i>&w;<e/>&w;</i></o>",
                                 "o", "i")),
            "ab<e></e>ab");
  EXPECT_EQ(take(qrx_xml_extract(
                "<!DOCTYPE o [<!ATTLIST e a CDATA #FIXED \"d\">]><o><i><e/></i></o>", "o", "i")),
            "<e a=\"d\"></e>");
}

} // namespace

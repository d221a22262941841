// SPDX-License-Identifier: MIT
// Reading request documents on the Manager's side: what the demo Manager takes out of a request,
// and which documents it refuses and why.
#include "document.h"

#include <gtest/gtest.h>

namespace {

// The tests feed literal documents to wire::read_request_document and compare either the fields it
// fills in or the exact refusal text. request() supplies the declaration and both outer elements,
// so a table row shows just the fragment that matters; rows about a broken or missing outer
// element spell out the whole document. The last test goes one level down, to find_start_tag and
// tag_attribute, which work as a pair: the Tag filled by the first is read by the second against
// the same text.
const char kDeclaration[] = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>";

// The fragment is pasted in as it stands, without escaping, so a row can be malformed on purpose
// while the elements around it stay balanced.
std::string request(const std::string &inside) {
  return std::string(kDeclaration) + "<vorel version=\"1.0\"><quorixrequest>" + inside +
         "</quorixrequest></vorel>";
}

TEST(RequestDocument, ReadsNamesFormatAndData) {
  wire::RequestDocument doc;
  std::string why;
  ASSERT_TRUE(wire::read_request_document(
      request("<user sid=\"s&amp;1\"/><client origin=\"o\" host='h'/>"
              "<server host=\"m:3380\"/><service name=\"svc\" entrypoint=\"status\"/>"
              "<requestdata format=\"HTML\"><a x=\"1\">t &lt; <b/></a><!-- c --></requestdata>"),
      &doc, &why))
      << why;
  EXPECT_EQ(doc.kind, "quorixrequest");
  // Attribute values come back decoded: "s&amp;1" in the source is read as "s&1".
  EXPECT_EQ(doc.sid, "s&1");
  EXPECT_EQ(doc.origin, "o");
  EXPECT_EQ(doc.client_host, "h");
  EXPECT_EQ(doc.server_host, "m:3380");
  EXPECT_EQ(doc.service, "svc");
  EXPECT_EQ(doc.entrypoint, "status");
  EXPECT_TRUE(doc.has_format);
  EXPECT_EQ(doc.format, "HTML");
  // The data, unlike the attributes, is the source text between the tags: "&lt;" stays a
  // reference, and the empty element and the comment are kept.
  EXPECT_EQ(doc.data, "<a x=\"1\">t &lt; <b/></a><!-- c -->");
}

TEST(RequestDocument, NestedRequestdataAndEmptyForms) {
  struct Case {
    std::string inside;
    // Tells a missing format attribute from one that was given.
    bool has_format;
    std::string data;
  } cases[] = {
      {"<requestdata/>", false, ""},
      {"<requestdata format=\"xml\"></requestdata>", true, ""},
      // An element of the same name inside the data does not end it early.
      {"<requestdata><requestdata>in</requestdata>out</requestdata>", false,
       "<requestdata>in</requestdata>out"},
      {"<requestdata><![CDATA[</requestdata>]]></requestdata>", false,
       "<![CDATA[</requestdata>]]>"},
      // "requestdatax" is another element.
      {"<requestdatax/><requestdata format=\"plain\">p</requestdata>", true, "p"},
  };
  for (const Case &c : cases) {
    // A fresh document for each row, so that a field left from the row before cannot satisfy a
    // check.
    wire::RequestDocument doc;
    std::string why;
    ASSERT_TRUE(wire::read_request_document(request(c.inside), &doc, &why)) << c.inside << why;
    EXPECT_EQ(doc.has_format, c.has_format) << c.inside;
    EXPECT_EQ(doc.data, c.data) << c.inside;
  }
}

// The reason is compared in full, so rewording a refusal breaks these rows. Data is checked
// although it is handed out raw: an unknown entity or a bare ampersand inside it refuses the whole
// document. A self-closed vorel counts as not well-formed, while an open and closed one with
// nothing inside has a reason of its own.
TEST(RequestDocument, RefusesWhatItCannotRead) {
  struct Case {
    std::string document;
    std::string why;
  } cases[] = {
      {"", "no vorel root element"},
      {"plain text", "no vorel root element"},
      {std::string(kDeclaration) + "<other/>", "no vorel root element"},
      {"<vorel version=\"1.0\"/>", "the document is not well-formed"},
      {"<vorel><quorixrequest><requestdata/></quorixrequest>", "the document is not well-formed"},
      {request("<requestdata><a></b></requestdata>"), "the document is not well-formed"},
      {request("<requestdata>&bogus;</requestdata>"), "the document is not well-formed"},
      {request("<requestdata>a & b</requestdata>"), "the document is not well-formed"},
      {request("<requestdata x=1/>"), "the document is not well-formed"},
      {request("<requestdata x=\"1\" x=\"2\"/>"), "the document is not well-formed"},
      {request("<requestdata/>") + "<extra/>", "text after the vorel element"},
      {"<vorel></vorel>", "no message inside the vorel element"},
      {"<vorel><quorixreply><replydata/></quorixreply></vorel>",
       "a quorixreply element is not a request"},
      {request("<server host=\"m\"/>"), "no requestdata element"},
  };
  for (const Case &c : cases) {
    wire::RequestDocument doc;
    std::string why;
    EXPECT_FALSE(wire::read_request_document(c.document, &doc, &why)) << c.document;
    EXPECT_EQ(why, c.why) << c.document;
  }
}

// The line feed after the root is accepted here, whereas an element in that place is refused
// above.
TEST(RequestDocument, PrologMayHoldCommentsAndADoctype) {
  wire::RequestDocument doc;
  std::string why;
  EXPECT_TRUE(wire::read_request_document(
      std::string(kDeclaration) + "\n<!-- x --><!DOCTYPE vorel>\n" +
          "<vorel><quorixrequest><requestdata/></quorixrequest></vorel>\n",
      &doc, &why))
      << why;
}

TEST(FindStartTag, MatchesWholeNamesAndReadsAttributes) {
  // serverlist stands first, so a search that matched by prefix would stop there and read "no".
  const std::string doc = "<a><serverlist host=\"no\"/><server  host = 'yes&amp;' port=\"1\"/></a>";
  wire::Tag tag;
  ASSERT_TRUE(wire::find_start_tag(doc, "server", 0, &tag));
  EXPECT_TRUE(tag.empty);
  std::string value;
  ASSERT_TRUE(wire::tag_attribute(doc, tag, "host", &value));
  EXPECT_EQ(value, "yes&");
  // The same string is used again: the value replaces "yes&" and is not appended to it.
  EXPECT_TRUE(wire::tag_attribute(doc, tag, "port", &value));
  EXPECT_EQ(value, "1");
  EXPECT_FALSE(wire::tag_attribute(doc, tag, "missing", &value));
  EXPECT_FALSE(wire::find_start_tag(doc, "serv", 0, &tag));
}

} // namespace

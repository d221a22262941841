// SPDX-License-Identifier: MIT
#include "client/body.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "single_queries.h"
#include "util/memory.h"
#include "wire.h"
#include "xml/queries.h"
#include "xml/runtime.h"
#include "xml_fixture.h"

namespace {

// Serves as the expected start of a rendered XML body and as the head of the hand-written document
// that has no reply data.
const std::string kDeclaration = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>";

// The body of a reply as raw rendering makes it in a format, or "(null)": for XML the declaration
// and the reply data, for every other format the htmldata texts joined.
std::string body(const std::string &reply, int format) {
  QrxText text;
  // Only 0 takes the XML way; 7 and -1 go through the join just as 1, 2 and 3 do.
  if (format == 0) {
    text = qrx_client_xml_body(reply.c_str()).text;
  } else {
    char **texts = qrx_xml_all_texts(reply.c_str(), "htmldata");
    text = qrx_client_join_texts(texts);
    // The joined text is read after this, so it must not point into the freed list.
    qrx_xml_free_list(texts);
  }
  // A null result gets a text of its own, since a std::string cannot be built from a null pointer
  // and an empty body must stay distinct from no body.
  return text ? text.get() : "(null)";
}

TEST(ReplyBodyXml, IsTheDeclarationFollowedByTheReplyData) {
  const std::string reply =
      wire::reply_document("xml", "<status state=\"up\"><load>3</load>fine</status>");
  EXPECT_EQ(body(reply, 0), kDeclaration + "<status state=\"up\"><load>3</load>fine</status>");
}

TEST(ReplyBodyXml, IsNullWithoutReplyData) {
  const std::string without = kDeclaration + "<vorel version=\"1.0\"><quorixreply><server "
                                             "host=\"m\"/></quorixreply></vorel>";
  // Three ways to have no reply data: an empty element, no element at all, and a document that is
  // not well formed.
  for (const std::string &reply : {wire::reply_document("xml", ""), without,
                                   std::string("<vorel><replydata>unclosed</vorel>")})
    EXPECT_EQ(body(reply, 0), "(null)") << reply;
}

TEST(ReplyBodyHtml, JoinsTheHtmldataTextsInEveryOtherFormat) {
  const std::string reply = wire::html_reply_document("html", {"<p>one</p>", "two & ", "three"});
  for (int format : {1, 2, 3, 7, -1})
    EXPECT_EQ(body(reply, format), "<p>one</p>two & three") << "format " << format;
}

// Unlike the XML way, finding nothing to join gives an empty text, not null.
TEST(ReplyBodyHtml, IsEmptyWithoutHtmldata) {
  EXPECT_EQ(body(wire::reply_document("html", "<p>markup, no htmldata</p>"), 1), "");
  EXPECT_EQ(body(wire::html_reply_document("plain", {"", ""}), 3), "");
}

TEST(ReplyBodyHtml, ResolvesCharacterReferences) {
  const std::string reply =
      wire::reply_document("html", "<htmldata>&#60;b&#x3E;&#233;&lt;/b&gt;</htmldata>");
  // Reference 233 must come out as the single byte E9, as in ISO-8859-1, not as the two bytes
  // UTF-8 would use.
  EXPECT_EQ(body(reply, 1), "<b>\xE9</b>");
}

TEST(ReplyBodyHtml, JoinsManyTextsInOrder) {
  std::vector<std::string> pieces;
  std::string joined;
  for (int i = 0; i < 3000; ++i) {
    // The number makes each piece distinct and i % 7 adds 0 to 6 dots, so piece 8 is "8." and a
    // lost or swapped piece changes the result.
    pieces.push_back(std::to_string(i) + std::string(static_cast<size_t>(i % 7), '.'));
    joined += pieces.back();
  }
  EXPECT_TRUE(body(wire::html_reply_document("plain", pieces), 3) == joined);
}

} // namespace

// SPDX-License-Identifier: MIT
#include "xml/queries.h"

#include "util/memory.h"
#include "xml/documents.h"
#include "xml/runtime.h"

#include "single_queries.h"
#include "xml_fixture.h"
#include <gtest/gtest.h>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

struct FaultCase {
  // Also becomes the test name, so labels must stay distinct once spaces and hyphens are
  // underscores, and may otherwise hold only letters and digits.
  const char *label;
  const char *document;
  int want;
};

// GoogleTest finds this by argument lookup and prints the label on a failure; without it the row
// would show as raw bytes.
void PrintTo(const FaultCase &c, std::ostream *os) { *os << c.label; }

// The element name must match exactly, including case and prefix, and must be a real start tag.
// Position matters too: with <quorixfault/><< inside the root the tag is seen before the error and
// gives 1, while <<quorixfault/> breaks the parse first and gives 0.
const FaultCase fault_cases[] = {
    {"fault", "<vorel><quorixfault><faultcode>2002</faultcode></quorixfault></vorel>", 1},
    {"empty-element tag", "<vorel><quorixfault/></vorel>", 1},
    {"under any parent", "<a><b><quorixfault>x</quorixfault></b></a>", 1},
    {"reply", "<vorel><quorixreply><replydata>ok</replydata></quorixreply></vorel>", 0},
    {"only in text and attribute", "<vorel kind=\"quorixfault\">quorixfault</vorel>", 0},
    {"different case", "<vorel><QuorixFault/></vorel>", 0},
    {"prefixed", "<vorel><q:quorixfault/></vorel>", 0},
    {"before a fatal error", "<vorel><quorixfault/><<</vorel>", 1},
    {"after a fatal error", "<vorel><<quorixfault/></vorel>", 0},
    {"empty document", "", 0},
    // Where the element is the root or comes through an entity, the scan's answer depends on what
    // follows it in the same step of the parse.
    {"root alone", "<quorixfault/>", 1},
    {"root start tag with the rest unread", "<quorixfault><<<", 1},
    {"empty root with a malformed rest", "<quorixfault/><<", 0},
    {"empty root and a second root", "<quorixfault/><v/>", 0},
    {"second root", "<v/><quorixfault/>", 0},
    {"from an entity", "<!DOCTYPE v [<!ENTITY e \"<quorixfault/>\">]><v>&e;</v>", 1},
    {"tag cut by the end of an entity", "<!DOCTYPE v [<!ENTITY e \"<quorixfault\">]><v>&e;/></v>",
     0},
    {"tag ending an entity with a malformed rest",
     "<!DOCTYPE v [<!ENTITY e \"<quorixfault/>\">]><v>&e;<<</v>", 1},
};

class IsFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(IsFault, SeesAQuorixfaultStartTag) {
  EXPECT_EQ(GetParam().want, verdict(qrx_xml_is_fault(GetParam().document)));
}

INSTANTIATE_TEST_SUITE_P(Cases, IsFault, ::testing::ValuesIn(fault_cases),
                         [](const ::testing::TestParamInfo<FaultCase> &info) {
                           // GoogleTest rejects names with spaces or hyphens, so "empty-element
                           // tag" turns into empty_element_tag.
                           std::string name = info.param.label;
                           for (char &c : name)
                             if (c == ' ' || c == '-')
                               c = '_';
                           return name;
                         });

TEST(Queries, ReadTheLibrarysOwnFaultDocument) {
  EndpointNames names = {nullptr, nullptr, nullptr};
  QrxText owned = qrx_xml_fault_doc(&names, "Connection refused", 1003);
  const char *fault = owned.get();
  ASSERT_NE(nullptr, fault);
  EXPECT_EQ(1, verdict(qrx_xml_is_fault(fault)));
  EXPECT_EQ(Text("Connection refused"), take(qrx_xml_element_text(fault, "faultstring")));
  EXPECT_EQ(Text("1003"), take(qrx_xml_element_text(fault, "faultcode")));
  EXPECT_EQ(Text(""), take(qrx_xml_attribute(fault, "client", "host")));
}

TEST(Queries, NullArgumentsGiveNothing) {
  const char *document = "<r><a k=\"v\">t</a></r>";
  EXPECT_EQ(nullptr, qrx_xml_find(nullptr, "a", nullptr));
  EXPECT_EQ(nullptr, qrx_xml_element_text(nullptr, "a"));
  EXPECT_EQ(nullptr, qrx_xml_element_text(document, nullptr));
  EXPECT_EQ(nullptr, qrx_xml_attribute(document, "a", nullptr));
  EXPECT_EQ(nullptr, qrx_xml_attribute(document, nullptr, "k"));
  EXPECT_EQ(nullptr, qrx_xml_all_texts(document, nullptr));
  EXPECT_EQ(nullptr, qrx_xml_all_texts(nullptr, "a"));
  EXPECT_EQ(0, verdict(qrx_xml_is_fault(nullptr)));
  qrx_xml_free_list(nullptr);
}

// The third argument picks the kind of answer: null gives the element's text, a name gives that
// attribute's value.
TEST(Queries, FindServesTextAndAttribute) {
  const char *document = "<r><a k=\"v\">t</a></r>";
  EXPECT_EQ(Text("t"), take(qrx_xml_find(document, "a", nullptr)));
  EXPECT_EQ(Text("v"), take(qrx_xml_find(document, "a", "k")));
}

TEST(Queries, TwoCallsOnOneDocumentAgree) {
  const char *document = "<vorel><server host=\"m1\"/><replydata format=\"html\"/></vorel>";
  Text once = take(qrx_xml_attribute(document, "server", "host"));
  EXPECT_EQ(Text("m1"), once);
  // Same pointer as before, so a first call that changed the document or left state behind would
  // show up as a different answer.
  EXPECT_EQ(once, take(qrx_xml_attribute(document, "server", "host")));
}

TEST(Queries, AllTextsOfAReply) {
  const char *reply = "<vorel><quorixreply><replydata format=\"html\">"
                      "<htmldata>&lt;P&gt;one</htmldata><htmldata>two</htmldata>"
                      "</replydata></quorixreply></vorel>";
  // References are resolved in list items as well: &lt;P&gt;one comes back as <P>one.
  EXPECT_EQ(List({"<P>one", "two"}), take_list(qrx_xml_all_texts(reply, "htmldata")));
  // No match yields no list at all, not a list without items.
  EXPECT_EQ(std::nullopt, take_list(qrx_xml_all_texts(reply, "wmldata")));
}

TEST(Queries, TextsComeBackAsIso88591) {
  // A declared ISO-8859-1 byte passes unchanged; UTF-8 is converted to it; what it cannot hold
  // becomes a character reference.
  const char *latin =
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r a=\"\xE9t\xE9\">caf\xE9</r>";
  EXPECT_EQ(Text("caf\xE9"), take(qrx_xml_element_text(latin, "r")));
  EXPECT_EQ(Text("\xE9t\xE9"), take(qrx_xml_attribute(latin, "r", "a")));
  const char *utf8 = "<r>caf\xC3\xA9 \xE2\x82\xAC</r>";
  // The bytes C3 A9 are U+00E9 and shrink to the single byte E9; E2 82 AC is U+20AC, which
  // ISO-8859-1 lacks, so it grows to the eight characters &#x20AC;.
  EXPECT_EQ(Text("caf\xE9 &#x20AC;"), take(qrx_xml_element_text(utf8, "r")));
}

TEST(Queries, MalformedBeforeTheAnswerGivesNothing) {
  // The doubled < breaks the parse ahead of the first a, so the well-formed second one, holding u,
  // must not be reached either.
  const char *document = "<r><<a k=\"v\">t</a><a>u</a></r>";
  EXPECT_EQ(nullptr, qrx_xml_element_text(document, "a"));
  EXPECT_EQ(nullptr, qrx_xml_attribute(document, "a", "k"));
  EXPECT_EQ(nullptr, qrx_xml_all_texts(document, "a"));
}

} // namespace

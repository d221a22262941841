// SPDX-License-Identifier: MIT
#include "xml/scanner.h"

#include "tempdir.h"
#include "util/memory.h"
#include "xml/runtime.h"

#include "xml_fixture.h"
#include <cctype>
#include <chrono>
#include <gtest/gtest.h>
#include <optional>
#include <ostream>
#include <string>
#include <sys/inotify.h>
#include <unistd.h>
#include <vector>
#include <xercesc/framework/MemBufInputSource.hpp>

using xercesc::MemBufInputSource;

namespace {

// Case labels as test names.
template <typename Case> std::string label(const ::testing::TestParamInfo<Case> &info) {
  std::string name = info.param.label;
  // Each character that is not a letter or digit becomes an underscore, so two labels that differ
  // only in punctuation would clash as test names. The cast matters because isalnum is undefined
  // for negative char values.
  for (char &c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)))
      c = '_';
  return name;
}

// Every case table's row starts with its label, which is what a failure should show.
template <typename Case>
auto operator<<(std::ostream &os, const Case &c) -> decltype(os << c.label) {
  // The decltype in the signature limits this template to types with a printable label, so it does
  // not compete for other types streamed in these tests.
  return os << c.label;
}

// The input source points into the string's own bytes and does not copy them, so the document must
// outlive the Source.
struct Source {
  explicit Source(const std::string &document)
      : input(reinterpret_cast<const XMLByte *>(document.data()), document.size(), "scan-test") {}
  MemBufInputSource input;
};

// One query answered by the scanner alone over the document.
QrxScanQuery scan(const std::string &document, QrxScanQuery::Kind kind, const char *name,
                  const char *attribute = nullptr) {
  Source source(document);
  // The scanner writes its results into this same object; the kind decides whether to look at
  // text, list or found afterwards.
  QrxScanQuery query{kind, name, attribute};
  qrx_xml_scan_all(source.input, &query, 1, {});
  // Expected even when nothing matched or the document is malformed: answered means the query is
  // settled, not that something was found.
  EXPECT_TRUE(query.answered);
  return query;
}

Text first(const std::string &document, const char *name, const char *attribute = nullptr) {
  QrxScanQuery::Kind kind = attribute ? QrxScanQuery::kAttribute : QrxScanQuery::kText;
  // release gives up the query's ownership, so the text is not freed a second time when the query
  // goes out of scope.
  return take(scan(document, kind, name, attribute).text.release());
}

// Returns the flag and passes out the text as well, so that a test can check that a presence query
// produces none.
bool present(const std::string &document, const char *name, Text *text) {
  QrxScanQuery query = scan(document, QrxScanQuery::kPresence, name);
  *text = take(query.text.release());
  return query.found;
}

List collect(const std::string &document, const char *name) {
  return take_list(scan(document, QrxScanQuery::kCollect, name).list.release());
}

// ---- element text ----

struct TextCase {
  const char *label;
  const char *document;
  const char *name;
  Text want;
};

// The first match alone decides, and its text ends at the first end tag. In <a>x<b>child</b>z</a>
// the child's start tag discards x, so the answer is "child". Errors count only if they come
// before that end: <a>one</a><<< still gives "one", but <a>one<<</a> gives nothing. In the entity
// case, &#38; is resolved when the entity is declared, leaving M &amp; co, and the reference then
// yields M & co.
const TextCase text_cases[] = {
    {"first match only", "<r><a>one</a><a>two</a></r>", "a", "one"},
    {"match is the root", "<a>t</a>", "a", "t"},
    {"references resolved", "<r><a>x &amp; &lt;y&gt; &#233; &#x41;</a></r>", "a", "x & <y> \xE9 A"},
    {"internal entity expanded",
     "<!DOCTYPE r [<!ENTITY who \"M &#38;amp; co\">]><r><a>[&who;]</a></r>", "a", "[M & co]"},
    {"CDATA kept as written", "<a><![CDATA[<b>&amp;</b>]]></a>", "a", "<b>&amp;</b>"},
    {"comment dropped", "<a>x<!-- note -->y</a>", "a", "xy"},
    {"instruction written back", "<a>x<?app run now?>y</a>", "a", "x<?app run now?>y"},
    {"white space kept", "<a> \n\t </a>", "a", " \n\t "},
    {"outside ISO-8859-1 as reference", "<a>x&#x20AC;y</a>", "a", "x&#x20AC;y"},
    {"empty-element tag", "<r><a/><a>later</a></r>", "a", std::nullopt},
    {"start tag then end tag", "<r><a></a></r>", "a", std::nullopt},
    {"child element ends the match", "<a>x<b>child</b>z</a>", "a", "child"},
    {"empty child ends it empty", "<a>x<b/>z</a>", "a", std::nullopt},
    {"different case", "<r><A>x</A></r>", "a", std::nullopt},
    {"prefixed name", "<r><p:a>x</p:a></r>", "a", std::nullopt},
    {"prefixed name sought as written", "<r><p:a>x</p:a></r>", "p:a", "x"},
    {"no match", "<r><b>x</b></r>", "a", std::nullopt},
    {"malformed after the match", "<r><a>one</a><<<</r>", "a", "one"},
    {"malformed inside the match", "<r><a>one<<</a></r>", "a", std::nullopt},
    {"malformed before the match", "<r><b x=></b><a>one</a></r>", "a", std::nullopt},
    {"external DTD not needed", "<!DOCTYPE r SYSTEM \"/nonexistent/r.dtd\"><r><a>t</a></r>", "a",
     "t"},
};

class ElementText : public ::testing::TestWithParam<TextCase> {};

TEST_P(ElementText, GivesTheFirstMatchsText) {
  const TextCase &c = GetParam();
  EXPECT_EQ(c.want, first(c.document, c.name));
}

INSTANTIATE_TEST_SUITE_P(Cases, ElementText, ::testing::ValuesIn(text_cases), label<TextCase>);

// ---- attribute ----

struct AttributeCase {
  const char *label;
  const char *document;
  const char *attribute;
  Text want;
};

// The first a element settles the answer even if it lacks the attribute, so a later one that has
// it is not consulted. Values come back escaped for use in markup: x&y<z"w> is given as
// x&amp;y&lt;z&quot;w>, with the > left plain. The start tag is enough, so an error after it does
// no harm.
const AttributeCase attribute_cases[] = {
    {"value of the first match", "<r><a k=\"v\">text</a><a k=\"w\"/></r>", "k", "v"},
    {"first match lacks it", "<r><a/><a k=\"v\"/></r>", "k", std::nullopt},
    {"present and empty", "<a k=\"\"/>", "k", ""},
    {"markup characters escaped", "<a k='x&amp;y&lt;z\"w&gt;'/>", "k", "x&amp;y&lt;z&quot;w>"},
    {"outside ISO-8859-1 as reference", "<a k=\"&#x20AC;\"/>", "k", "&#x20AC;"},
    {"name differs in case", "<a K=\"v\"/>", "k", std::nullopt},
    {"malformed after the start tag", "<r><a k=\"v\">x<<</a></r>", "k", "v"},
    {"malformed before", "<r><b <a k=\"v\"/></r>", "k", std::nullopt},
};

class Attribute : public ::testing::TestWithParam<AttributeCase> {};

TEST_P(Attribute, GivesTheFirstMatchsValue) {
  const AttributeCase &c = GetParam();
  // The element sought is fixed as a; rows vary only the document and the attribute name.
  EXPECT_EQ(c.want, first(c.document, "a", c.attribute));
}

INSTANTIATE_TEST_SUITE_P(Cases, Attribute, ::testing::ValuesIn(attribute_cases),
                         label<AttributeCase>);

// ---- presence ----

struct PresenceCase {
  const char *label;
  const char *document;
  bool want;
};

// A start tag is enough to answer true, so <r><f><<< succeeds with its broken rest unread. An
// error ahead of the tag gives false.
const PresenceCase presence_cases[] = {
    {"deep inside", "<r><x><y><f>text</f></y></x></r>", true},
    {"empty-element tag", "<r><f/></r>", true},
    {"rest never read", "<r><f><<<", true},
    {"absent", "<r><x>f</x></r>", false},
    {"only in an attribute", "<r f=\"f\"/>", false},
    {"different case", "<r><F/></r>", false},
    {"prefixed", "<r><p:f/></r>", false},
    {"after a fatal error", "<r><<f/></r>", false},
};

class Presence : public ::testing::TestWithParam<PresenceCase> {};

TEST_P(Presence, SetsTheFlagAndGivesNoText) {
  const PresenceCase &c = GetParam();
  // Starts out non-null, so the last check can pass only if present has overwritten it.
  Text text = "unset";
  EXPECT_EQ(c.want, present(c.document, "f", &text));
  EXPECT_EQ(std::nullopt, text);
}

INSTANTIATE_TEST_SUITE_P(Cases, Presence, ::testing::ValuesIn(presence_cases), label<PresenceCase>);

// ---- collect ----

using Texts = std::vector<std::string>;

struct CollectCase {
  const char *label;
  const char *document;
  // Either at least one text or std::nullopt; no row expects an empty list.
  List want;
};

// Matches are gathered until the run ends, and an end tag that closes no text of a match ends it.
// So <x></x> between two matches stops after "a", while <x/> lets the run go on to "b". Within a
// match, <x/> drops only that match: a, then b<x/>c, then d gives a and d. An error before the run
// has ended loses everything gathered, but once <x></x> has ended it, the "a" is kept and the
// broken rest does not matter.
const CollectCase collect_cases[] = {
    {"two apart", "<r> <i>a</i>\n<i>b</i> </r>", Texts{"a", "b"}},
    {"references and CDATA", "<r><i>x&amp;y</i><i><![CDATA[<p>]]></i></r>", Texts{"x&y", "<p>"}},
    {"none", "<r><x>i</x></r>", std::nullopt},
    {"first one empty", "<r><i/><i>b</i></r>", std::nullopt},
    {"empty one ends the run", "<r><i>a</i><i></i><i>c</i></r>", Texts{"a"}},
    {"other element between", "<r><i>a</i><x></x><i>b</i></r>", Texts{"a"}},
    {"other empty-element tag between", "<r><i>a</i><x/><i>b</i></r>", Texts{"a", "b"}},
    {"comment and instruction between", "<r><i>a</i><!--c--><?p d?><i>b</i></r>", Texts{"a", "b"}},
    {"instruction inside", "<r><i>a<?p d?></i></r>", Texts{"a<?p d?>"}},
    {"child inside ends the run", "<r><i>a</i><i>b<x>y</x></i><i>c</i></r>", Texts{"a"}},
    {"empty tag inside drops that one", "<r><i>a</i><i>b<x/>c</i><i>d</i></r>", Texts{"a", "d"}},
    {"malformed before the end", "<r><i>a</i><i>b</i><</r>", std::nullopt},
    {"malformed after the end", "<r><i>a</i><x></x><<<", Texts{"a"}},
};

class Collect : public ::testing::TestWithParam<CollectCase> {};

TEST_P(Collect, GathersTheRunOfMatches) {
  const CollectCase &c = GetParam();
  EXPECT_EQ(c.want, collect(c.document, "i"));
}

INSTANTIATE_TEST_SUITE_P(Cases, Collect, ::testing::ValuesIn(collect_cases), label<CollectCase>);

// Goes well past the two or three matches of the table, so the list has to hold many items and
// keep them in document order, t0 to t24.
TEST(CollectRun, KeepsTwentyFiveMatchesInOrder) {
  std::string document = "<r>";
  Texts want;
  for (int i = 0; i < 25; ++i) {
    want.push_back("t" + std::to_string(i));
    document += "<i>" + want.back() + "</i>";
  }
  document += "</r>";
  EXPECT_EQ(List(want), collect(document, "i"));
}

// ---- hostile documents ----

// Reports whether anything opened a file in a folder since the watch began.
class OpenWatch {
public:
  // Non-blocking, so that opened returns at once when there are no events instead of waiting for
  // one.
  explicit OpenWatch(const std::string &folder) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ >= 0)
      inotify_add_watch(fd_, folder.c_str(), IN_OPEN | IN_ACCESS);
  }
  ~OpenWatch() {
    if (fd_ >= 0)
      close(fd_);
  }
  // The destructor closes the descriptor, so a copy would close it twice.
  OpenWatch(const OpenWatch &) = delete;
  OpenWatch &operator=(const OpenWatch &) = delete;
  bool valid() const { return fd_ >= 0; }
  // Reading takes events off the queue, so a later call reports on what happened after this one.
  bool opened() {
    char events[4096];
    return read(fd_, events, sizeof events) > 0;
  }

private:
  int fd_;
};

const char marker[] = "SECRET-MARKER";

struct HostileCase {
  const char *label;
  // Document with @ standing for the folder holding secret.txt and evil.dtd.
  const char *document;
};

// Each row holds a single @, since the test replaces just the first. The four ways in are a
// general entity by URL and by plain path, an external DTD, and a parameter entity that pulls in
// the DTD.
const HostileCase hostile_cases[] = {
    {"external general entity",
     "<!DOCTYPE r [<!ENTITY ext SYSTEM \"file://@/secret.txt\">]><r><i>x&ext;y</i></r>"},
    {"external entity by plain path",
     "<!DOCTYPE r [<!ENTITY ext SYSTEM \"@/secret.txt\">]><r><i>x&ext;y</i></r>"},
    {"external DTD", "<!DOCTYPE r SYSTEM \"file://@/evil.dtd\"><r><i>x&m;y</i></r>"},
    {"external parameter entity",
     "<!DOCTYPE r [<!ENTITY % p SYSTEM \"@/evil.dtd\"> %p;]><r><i>x&m;y</i></r>"},
};

class Hostile : public ::testing::TestWithParam<HostileCase> {};

// The files hold a marker that must not turn up in an answer, and the folder is watched for opens,
// which also catches a file that was read but whose content was dropped.
TEST_P(Hostile, NeverOpensAFile) {
  TempDir dir;
  ASSERT_TRUE(write_file(dir.file("secret.txt"), marker));
  ASSERT_TRUE(write_file(dir.file("evil.dtd"), std::string("<!ENTITY m \"") + marker + "\">"));
  std::string document = GetParam().document;
  document.replace(document.find('@'), 1, dir.path());

  // Starts after the files are written, because writing them opens them and would count as a hit.
  OpenWatch watch(dir.path());
  ASSERT_TRUE(watch.valid());
  Text text = first(document, "i");
  // The same document is scanned again as a collect query, so both kinds of scan are covered
  // before the watch is asked.
  List texts = collect(document, "i");
  EXPECT_EQ(std::string::npos, text.value_or("").find(marker));
  for (const std::string &t : texts.value_or(Texts{}))
    EXPECT_EQ(std::string::npos, t.find(marker));
  EXPECT_FALSE(watch.opened());

  // The watch does see an open in that folder.
  read_file(dir.file("secret.txt"));
  // Without this counter-check, a watch that reports nothing would make the test pass for the
  // wrong reason.
  EXPECT_TRUE(watch.opened());
}

INSTANTIATE_TEST_SUITE_P(Cases, Hostile, ::testing::ValuesIn(hostile_cases), label<HostileCase>);

TEST(HostileExpansion, BombFailsFast) {
  // Ten levels of ten references: a billion copies of "lol" if expanded in full.
  std::string document = "<!DOCTYPE r [<!ENTITY l0 \"lol\">";
  // Each level refers ten times to the one below, so l9 stands for 10^9 copies of three
  // characters, about 3 GB of text, from a document of well under two kilobytes.
  for (int level = 1; level < 10; ++level) {
    document += "<!ENTITY l" + std::to_string(level) + " \"";
    for (int i = 0; i < 10; ++i)
      document += "&l" + std::to_string(level - 1) + ";";
    document += "\">";
  }
  document += "]><r><i>&l9;</i></r>";

  // steady_clock does not jump when the system time is set, so the limit measures real elapsed
  // time.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(std::nullopt, first(document, "i"));
  EXPECT_EQ(std::nullopt, collect(document, "i"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// Few references to a long entity, or attribute defaults copied into many elements: gigabytes of
// a small document. The expansion is refused before the element asked for.
TEST(HostileExpansion, AmplifyingDeclarationsAreRefused) {
  std::string references;
  for (int i = 0; i < 9000; ++i)
    references += "&w;";
  const std::string wide = "<!DOCTYPE r [<!ENTITY w \"" + std::string(100 * 1024, 'w') + "\">]>";
  std::string elements;
  for (int i = 0; i < 9000; ++i)
    elements += "<e/>";
  const std::string defaults =
      "<!DOCTYPE r [<!ATTLIST e a CDATA \"" + std::string(1000, 'd') + "\">]><r>";

  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(std::nullopt, first(wide + "<r><i a=\"" + references + "\">t</i></r>", "i", "a"));
  EXPECT_EQ(std::nullopt, first(wide + "<r><i>" + references + "</i></r>", "i"));
  EXPECT_EQ(std::nullopt, collect(wide + "<r><i>" + references + "</i></r>", "i"));
  EXPECT_EQ(std::nullopt, first(defaults + elements + "<i>x</i></r>", "i"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  // Short entities and attributes without defaults stay as they were.
  EXPECT_EQ(Text("[ab][ab]"), first("<!DOCTYPE r [<!ENTITY w \"ab\"><!ATTLIST i a CDATA #IMPLIED>]>"
                                    "<r><i>[&w;][&w;]</i></r>",
                                    "i"));
}

} // namespace

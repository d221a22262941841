// SPDX-License-Identifier: MIT
// The bounds and the deadline on every parse of the XML side: the extraction (the envelope and the
// reply data), the combined scan and the fault test. A document past the bound is refused at that
// point, and an ordinary document well within it is read as any non-validating parser reads it; a
// parse past its deadline ends there; each face says how its parse ended.
#include "xml/parser.h"

#include <gtest/gtest.h>

#include <string>

#include "single_queries.h"
#include "util/clock.h"
#include "xml/envelope.h"
#include "xml/queries.h"
#include "xml_fixture.h"

namespace {

// The root, then levels - 1 elements each inside the one before, the innermost holding inner.
std::string nested(int levels, const std::string &inner = "x") {
  std::string text = "<r>";
  for (int i = 1; i < levels; ++i)
    text += "<d>";
  text += inner;
  for (int i = 1; i < levels; ++i)
    text += "</d>";
  return text + "</r>";
}

struct DepthCase {
  const char *name;
  std::string part; // what the documents hold two levels down, below v and i
  bool accepted;
};
void PrintTo(const DepthCase &c, std::ostream *os) { *os << c.name; }

class Depth : public ::testing::TestWithParam<DepthCase> {};

// Each face reads past the deepest point of the same document, which shows how far it got.
TEST_P(Depth, BoundHoldsOnEveryFace) {
  const DepthCase &dc = GetParam();
  const std::string document = "<v><i>" + dc.part + "</i><t>after</t><quorixfault/></v>";
  EXPECT_EQ(take(qrx_xml_extract(document.c_str(), "v", "i").text).has_value(), dc.accepted);
  EXPECT_EQ(take(qrx_xml_element_text(document.c_str(), "t")),
            dc.accepted ? Text("after") : std::nullopt);
  EXPECT_EQ(verdict(qrx_xml_is_fault(document.c_str())), dc.accepted ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Depth,
    ::testing::Values(
        DepthCase{"at_bound", nested(kQrxMaxDepth - 2), true},
        DepthCase{"past_bound", nested(kQrxMaxDepth - 1), false},
        // An empty-element tag is an element of its own level.
        DepthCase{"empty_element_past_bound", nested(kQrxMaxDepth - 2, "<e/>"), false},
        // Depth comes back as elements end: many elements at the bound side by side are fine.
        DepthCase{"side_by_side_at_bound",
                  nested(kQrxMaxDepth - 3, "<e/><e></e><e/>") + nested(kQrxMaxDepth - 2), true}),
    [](const auto &info) { return std::string(info.param.name); });

// A deadline already passed ends every parse long enough to look at the clock; without one, or
// with one ahead, the same parse reads the whole document.
TEST(Deadline, EndsEveryParse) {
  std::string many, writtenBack;
  for (int i = 0; i < 20000; ++i) {
    many += "<e/>";
    writtenBack += "<e></e>";
  }
  const std::string document = "<v><i>" + many + "<t>end</t></i><quorixfault/></v>";
  const uint64_t passed = 1;
  const uint64_t ahead = qrx_deadline(qrx_clock_ms(), 60);
  for (uint64_t deadline : {uint64_t(0), ahead}) {
    EXPECT_EQ(take(qrx_xml_extract(document.c_str(), "v", "i", deadline).text),
              Text(writtenBack + "<t>end</t>"));
    EXPECT_EQ(verdict(qrx_xml_is_fault(document.c_str(), deadline)), 1);
  }
  EXPECT_FALSE(take(qrx_xml_extract(document.c_str(), "v", "i", passed).text));
  EXPECT_EQ(verdict(qrx_xml_is_fault(document.c_str(), passed)), 0);
  QrxScanQuery query{QrxScanQuery::kText, "t"};
  qrx_xml_query_all(document.c_str(), &query, 1, {}, passed);
  EXPECT_TRUE(query.answered);
  EXPECT_FALSE(query.text);
  EXPECT_EQ(query.end, QrxParseEnd::kLate);
}

// An end by name, so that a failure shows which one came.
std::string end_name(QrxParseEnd end) {
  const char *const names[] = {"done", "malformed", "out of memory", "late", "too deep", "refused"};
  return names[static_cast<int>(end)];
}

// levels entities l0, l1, ... declared with declare, l0 holding first and each other ten
// references to the one before, written open + name + close: 10^(levels - 1) copies of first from
// a few hundred bytes when the last one is referenced.
std::string laughs(const std::string &declare, const std::string &open, const std::string &close,
                   int levels = 10, const std::string &first = "lol") {
  std::string subset = declare + "l0 \"" + first + "\">";
  for (int level = 1; level < levels; ++level) {
    subset += declare + "l" + std::to_string(level) + " \"";
    for (int i = 0; i < 10; ++i)
      subset += open + "l" + std::to_string(level - 1) + close;
    subset += "\">";
  }
  return subset;
}

std::string many_empty_elements() {
  std::string many;
  for (int i = 0; i < 20000; ++i)
    many += "<e/>";
  return many;
}

struct EndCase {
  const char *name;
  std::string document;
  bool late;          // read with a deadline that has passed already
  QrxParseEnd unwrap; // the extraction of i from v
  QrxParseEnd query;  // the text query for t
  QrxParseEnd scan;   // the scan it is answered in
  QrxParseEnd fault;  // the fault test
};
void PrintTo(const EndCase &c, std::ostream *os) { *os << c.name; }

class Ends : public ::testing::TestWithParam<EndCase> {};

// Every face tells how its parse ended, and a face that did not end done has no answer. A parse
// that a bound or the clock cut short leaves no parser behind that the next one could trip on.
TEST_P(Ends, EveryFaceSaysHowItsParseEnded) {
  const EndCase &c = GetParam();
  const uint64_t deadline = c.late ? 1 : 0;
  const char *document = c.document.c_str();
  QrxParsedText unwrapped = qrx_xml_extract(document, "v", "i", deadline);
  EXPECT_EQ(end_name(unwrapped.end), end_name(c.unwrap));
  EXPECT_EQ(unwrapped.text != nullptr, c.unwrap == QrxParseEnd::kDone);
  QrxScanQuery query{QrxScanQuery::kText, "t"};
  EXPECT_EQ(end_name(qrx_xml_query_all(document, &query, 1, {}, deadline)), end_name(c.scan));
  EXPECT_EQ(end_name(query.end), end_name(c.query));
  EXPECT_EQ(take(std::move(query.text)), c.query == QrxParseEnd::kDone ? Text("a") : std::nullopt);
  EXPECT_EQ(end_name(qrx_xml_is_fault(document, deadline).end), end_name(c.fault));

  const char *good = "<v><i>x</i><t>a</t><quorixfault/></v>";
  EXPECT_EQ(take(qrx_xml_extract(good, "v", "i").text), Text("x"));
  EXPECT_EQ(take(qrx_xml_element_text(good, "t")), Text("a"));
  const QrxPresence fault = qrx_xml_is_fault(good);
  EXPECT_TRUE(fault.found && fault.end == QrxParseEnd::kDone);
}

const QrxParseEnd kDone = QrxParseEnd::kDone;
const QrxParseEnd kMalformed = QrxParseEnd::kMalformed;
const QrxParseEnd kRefused = QrxParseEnd::kRefused;
const QrxParseEnd kLate = QrxParseEnd::kLate;
const QrxParseEnd kTooDeep = QrxParseEnd::kTooDeep;

INSTANTIATE_TEST_SUITE_P(
    Table, Ends,
    ::testing::Values(
        EndCase{"done", "<v><i>x</i><t>a</t><quorixfault/></v>", false, kDone, kDone, kDone, kDone},
        EndCase{"malformed", "<v><i>x</i><<t>a</t><quorixfault/></v>", false, kMalformed,
                kMalformed, kMalformed, kMalformed},
        // The envelope's names left open is malformed for the extraction alone.
        EndCase{"nesting_broken", "<r><i>x</i><t>a</t><quorixfault/></r>", false, kMalformed, kDone,
                kDone, kDone},
        EndCase{"too_deep", "<v><i>" + nested(kQrxMaxDepth) + "</i><t>a</t><quorixfault/></v>",
                false, kTooDeep, kTooDeep, kTooDeep, kTooDeep},
        // Bytes that contradict the encoding declared: the extraction alone reads them, in the
        // encoding it imposes.
        EndCase{"encoding_contradicted",
                "<?xml version=\"1.0\" encoding=\"UTF-16\"?><v><i>x</i><t>a</t><quorixfault/></v>",
                false, kDone, kMalformed, kMalformed, kMalformed},
        EndCase{"expansion_refused",
                "<!DOCTYPE v [" + laughs("<!ENTITY ", "&", ";") +
                    "]><v><i>&l9;</i><t>a</t><quorixfault/></v>",
                false, kRefused, kRefused, kRefused, kRefused},
        EndCase{"late_on_the_way",
                "<v><i>" + many_empty_elements() + "</i><t>a</t><quorixfault/></v>", true, kLate,
                kLate, kLate, kLate},
        // Too short for the clock to be looked at on the way: the end of the parse tells, and an
        // answer had before it stands.
        EndCase{"late_at_the_end", "<v><i>x</i><t>a</t><quorixfault/></v>", true, kLate, kDone,
                kLate, kLate}),
    [](const auto &info) { return std::string(info.param.name); });

// n references to the entity called name.
std::string references(const std::string &name, int n) {
  std::string text;
  for (int i = 0; i < n; ++i)
    text += "&" + name + ";";
  return text;
}

struct OrdinaryCase {
  const char *name;
  std::string subset; // the internal subset of the document type of v
  std::string inner;  // what i holds
  std::string unwrapped;
  QrxParseEnd end; // of every face
};
void PrintTo(const OrdinaryCase &c, std::ostream *os) { *os << c.name; }

class Ordinary : public ::testing::TestWithParam<OrdinaryCase> {};

// Documents that a non-validating parser reads without error pass the bounds on every face: the
// unwrap, the text query and the fault test. Only the nesting past the bound, which comes before
// the element read, is refused, and then on every face alike.
TEST_P(Ordinary, EveryFaceReadsWhatTheBoundsLetThrough) {
  const OrdinaryCase &c = GetParam();
  const std::string document =
      "<!DOCTYPE v [" + c.subset + "]><v><i>" + c.inner + "</i><t>a</t><quorixfault/></v>";
  const bool done = c.end == QrxParseEnd::kDone;
  QrxParsedText unwrapped = qrx_xml_extract(document.c_str(), "v", "i");
  EXPECT_EQ(end_name(unwrapped.end), end_name(c.end));
  EXPECT_EQ(take(std::move(unwrapped.text)), done ? Text(c.unwrapped) : std::nullopt);
  QrxScanQuery query{QrxScanQuery::kText, "t"};
  qrx_xml_query_all(document.c_str(), &query, 1);
  EXPECT_EQ(end_name(query.end), end_name(c.end));
  EXPECT_EQ(take(std::move(query.text)), done ? Text("a") : std::nullopt);
  const QrxPresence fault = qrx_xml_is_fault(document.c_str());
  EXPECT_EQ(end_name(fault.end), end_name(c.end));
  EXPECT_EQ(fault.found, done);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Ordinary,
    ::testing::Values(
        OrdinaryCase{"attribute_default", "<!ATTLIST user lang CDATA \"en\">", "<user/>",
                     "<user lang=\"en\"></user>", kDone},
        OrdinaryCase{"long_entity", "<!ENTITY e \"" + std::string(1500, 'e') + "\">", "&e;",
                     std::string(1500, 'e'), kDone},
        OrdinaryCase{"many_references", "<!ENTITY c \"c\">", references("c", 10001),
                     std::string(10001, 'c'), kDone},
        // The DTD's own expansions: an entity in an attribute default, a parameter entity.
        OrdinaryCase{"default_with_reference",
                     "<!ENTITY n \"en\"><!ATTLIST user lang CDATA \"&n;\">", "<user/>",
                     "<user lang=\"en\"></user>", kDone},
        OrdinaryCase{"parameter_entity", "<!ENTITY % decl \"<!ENTITY e 'pe'>\">%decl;", "&e;", "pe",
                     kDone},
        // Past the bound before the element read: the document must not read as one without it.
        OrdinaryCase{"nested_before", "", nested(300 - 2), "", kTooDeep}),
    [](const auto &info) { return std::string(info.param.name); });

// Expansion is measured against the document read so far: what a small document may not expand
// to, a document that has already brought enough bytes of its own may.
TEST(Expansion, BoundedByWhatTheDocumentBrought) {
  const std::string subset = "<!ENTITY k \"" + std::string(1000, 'k') + "\">";
  const std::string expanding = references("k", 2000); // 2 million characters from 10 KB
  const std::string padding = "<p>" + std::string(400 * 1024, 'p') + "</p>";
  struct {
    std::string inner;
    QrxParseEnd end;
  } cases[] = {
      {expanding, kRefused},
      {padding + expanding, kDone},
      // A bomb early in a document is refused however long the document would be.
      {expanding + padding, kRefused},
      // In an attribute value the expansion is counted as it is read, before the value is whole.
      {"<e a=\"" + expanding + "\"/>", kRefused},
      {padding + "<e a=\"" + expanding + "\"/>", kDone},
  };
  for (const auto &c : cases) {
    const std::string document =
        "<!DOCTYPE v [" + subset + "]><v><i>" + c.inner + "</i><t>a</t><quorixfault/></v>";
    const std::string shown =
        c.inner.substr(0, 20) + "... (" + std::to_string(c.inner.size()) + ")";
    EXPECT_EQ(end_name(qrx_xml_extract(document.c_str(), "v", "i").end), end_name(c.end)) << shown;
    QrxScanQuery query{QrxScanQuery::kText, "t"};
    qrx_xml_query_all(document.c_str(), &query, 1);
    EXPECT_EQ(end_name(query.end), end_name(c.end)) << shown;
  }
}

// The DTD scanner expands entities in an attribute default and parameter entities itself, before
// any element is read: seven levels of ten would take seconds and hundreds of megabytes. They are
// refused on every face while the internal subset is read, in a few milliseconds.
TEST(Expansion, TheDtdsOwnAreBounded) {
  struct {
    const char *name;
    std::string subset;
  } cases[] = {
      {"attribute_default",
       laughs("<!ENTITY ", "&", ";", 7) + "<!ATTLIST e a CDATA \"" + references("l6", 10) + "\">"},
      // A character reference puts the '%' into the replacement text, where it is read as a
      // reference when the entity is expanded between declarations.
      {"parameter_nested", laughs("<!ENTITY % ", "&#37;", ";", 8, " ") + "%l7;"},
  };
  for (const auto &c : cases) {
    const std::string document =
        "<!DOCTYPE v [" + c.subset + "]><v><i>x</i><t>a</t><quorixfault/></v>";
    const auto start = qrx_clock_ms();
    EXPECT_EQ(end_name(qrx_xml_extract(document.c_str(), "v", "i").end), "refused") << c.name;
    QrxScanQuery query{QrxScanQuery::kText, "t"};
    EXPECT_EQ(end_name(qrx_xml_query_all(document.c_str(), &query, 1)), "refused") << c.name;
    EXPECT_EQ(end_name(qrx_xml_is_fault(document.c_str()).end), "refused") << c.name;
    EXPECT_LT(qrx_clock_ms() - start, 1000u) << c.name;
  }
}

} // namespace

// The nesting bound and the deadline on every parse of the XML side: the extraction (the envelope
// and the reply data), the combined scan and the fault test. A document past the bound reads as
// one malformed at that point; a parse past its deadline ends there.
#include "xml/limits.h"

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
  EXPECT_EQ(take(qrx_xml_extract(document.c_str(), "v", "i")).has_value(), dc.accepted);
  EXPECT_EQ(take(qrx_xml_element_text(document.c_str(), "t")),
            dc.accepted ? Text("after") : std::nullopt);
  EXPECT_EQ(qrx_xml_is_fault(document.c_str()), dc.accepted ? 1 : 0);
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
    EXPECT_EQ(take(qrx_xml_extract(document.c_str(), "v", "i", deadline)),
              Text(writtenBack + "<t>end</t>"));
    EXPECT_EQ(qrx_xml_is_fault(document.c_str(), deadline), 1);
  }
  EXPECT_FALSE(take(qrx_xml_extract(document.c_str(), "v", "i", passed)));
  EXPECT_EQ(qrx_xml_is_fault(document.c_str(), passed), 0);
  QrxScanQuery query{QrxScanQuery::kText, "t"};
  qrx_xml_query_all(document.c_str(), &query, 1, {}, passed);
  EXPECT_TRUE(query.answered);
  EXPECT_FALSE(query.text);
  EXPECT_FALSE(query.ranOut);
}

} // namespace

// Several queries answered in one scan of a document must each give exactly what the query alone
// gives, whatever the document does before, between or after their matches.
#include "xml/queries.h"

#include "util/memory.h"
#include "xml/runtime.h"

#include <algorithm>
#include <cctype>
#include <gtest/gtest.h>
#include <optional>
#include <ostream>
#include <string>
#include <vector>
#include "xml_fixture.h"

namespace {

// What one query answers: its text or list, its fault verdict, and whether memory ran out.
struct Answer {
  std::optional<std::string> text;
  std::optional<std::vector<std::string>> list;
  int fault = 0;
  bool ranOut = false;
  bool operator==(const Answer &other) const {
    return text == other.text && list == other.list && fault == other.fault &&
           ranOut == other.ranOut;
  }
};

void PrintTo(const Answer &answer, std::ostream *os) {
  *os << "{text " << (answer.text ? "\"" + *answer.text + "\"" : "null") << ", list ";
  if (answer.list) {
    *os << "[";
    for (const std::string &item : *answer.list)
      *os << "\"" << item << "\" ";
    *os << "]";
  } else {
    *os << "null";
  }
  *os << ", fault " << answer.fault << ", ranOut " << answer.ranOut << "}";
}

// The queries the table is asked, mixed in every combination.
const QrxScanQuery kQueries[] = {
    {QrxScanQuery::kPresence, "quorixfault"},
    {QrxScanQuery::kAttribute, "server", "host"},
    {QrxScanQuery::kAttribute, "replydata", "format"},
    {QrxScanQuery::kText, "a"},
    {QrxScanQuery::kText, "b"},
    {QrxScanQuery::kCollect, "htmldata"},
    {QrxScanQuery::kCollect, "a"},
    {QrxScanQuery::kAttribute, "a", "k"},
};
constexpr size_t kQueryCount = sizeof kQueries / sizeof kQueries[0];

// The query asked alone, through its own function.
Answer alone(const char *document, const QrxScanQuery &query) {
  Answer answer;
  switch (query.kind) {
  case QrxScanQuery::kPresence:
    answer.fault = qrx_xml_is_fault(document);
    break;
  case QrxScanQuery::kText:
    answer.text = take(qrx_xml_element_text(document, query.name));
    break;
  case QrxScanQuery::kAttribute:
    answer.text = take(qrx_xml_attribute(document, query.name, query.attributeName));
    break;
  case QrxScanQuery::kCollect:
    answer.list = take_list(qrx_xml_all_texts(document, query.name));
    break;
  }
  answer.ranOut = qrx_xml_query_ran_out();
  return answer;
}

// The query's answer from a combined scan, in the terms of its own function.
Answer combined(QrxScanQuery &query) {
  EXPECT_TRUE(query.answered);
  Answer answer;
  answer.text = take(query.text);
  answer.list = take_list(query.list);
  if (query.kind == QrxScanQuery::kPresence)
    answer.fault = query.found ? 1 : query.ranOut ? -1 : 0;
  answer.ranOut = query.ranOut;
  return answer;
}

struct Document {
  const char *label;
  std::string text;
};

void PrintTo(const Document &document, std::ostream *os) { *os << document.label; }

const std::string long_entity(2000, 'x');

const Document documents[] = {
    {"request", "<vorel><server host=\"m1:9\"/><requestdata format=\"html\">"
                "<a k=\"v\">t</a></requestdata></vorel>"},
    {"malformed after the first match", "<r><server host=\"m1\"/><<</r>"},
    {"malformed right after every match",
     "<r><quorixfault/><server host=\"h\"/><replydata format=\"x\"/><a k=\"v\">t</a><b>u</b>"
     "<htmldata>1</htmldata><a>2</a></x>"},
    {"malformed before any match", "<r><<<server host=\"m1\"/><a>t</a></r>"},
    {"malformed inside a match", "<r><a>t<</a><b>u</b></r>"},
    {"mismatched end after a match", "<r><a>t</a></x><b>u</b>"},
    {"unclosed root after a run", "<r><htmldata>1</htmldata><htmldata>2</htmldata><a>x</a>"},
    {"junk after the root", "<r><a>t</a><htmldata>h</htmldata></r><extra/>"},
    {"empty elements", "<r><a/><a></a><b></b><htmldata/><htmldata></htmldata></r>"},
    {"empty element then text", "<r><b/><a>1</a><b>2</b></r>"},
    {"prefixed names", "<r><q:a>p</q:a><a>t</a><q:htmldata>x</q:htmldata><htmldata>y</htmldata>"
                       "<q:quorixfault/><q:server host=\"p\"/></r>"},
    {"run ended by another element",
     "<r><htmldata>1</htmldata><htmldata>2</htmldata><b>x</b><htmldata>3</htmldata></r>"},
    {"run ended by text between", "<r><htmldata>1</htmldata> <htmldata>2</htmldata></r>"},
    {"run ended by an empty one", "<r><htmldata>1</htmldata><htmldata/><htmldata>3</htmldata></r>"},
    {"run of a nested in a", "<r><a>1<a>2</a>3</a><a>4</a></r>"},
    {"run then fault then run",
     "<r><a>1</a><a>2</a><quorixfault>f</quorixfault><a>3</a><htmldata>h</htmldata></r>"},
    {"fault then malformed", "<r><quorixfault/><<</r>"},
    {"fault late", "<r><a>t</a><htmldata>1</htmldata><b>u</b><quorixfault>x</quorixfault></r>"},
    {"empty attribute values", "<r><server host=\"\"/><a k=\"\">v</a><replydata format=\"\"/></r>"},
    {"attribute missing on the first", "<r><server/><server host=\"m2\"/><a>t</a><a k=\"v\"/></r>"},
    {"nested texts", "<r><a>x<b>y</b>z</a><b>w</b></r>"},
    {"references", "<r><a k=\"&lt;&quot;&amp;&#233;\">&lt;&amp;&#233;&#x4e2d;</a>"
                   "<htmldata>&lt;P&gt;</htmldata><htmldata>&#x4e2d;</htmldata></r>"},
    {"cdata and instructions",
     "<r><a><![CDATA[<c>]]><?pi data?>e</a><htmldata><?x?>t</htmldata><b><?y z?></b></r>"},
    {"internal entity", "<!DOCTYPE r [<!ENTITY e \"ent\">]><r><a>&e;</a><htmldata>&e;</htmldata>"
                        "</r>"},
    {"undeclared entity after a match", "<r><b>u</b><a>&nope;</a><htmldata>h</htmldata></r>"},
    {"entity too long", "<!DOCTYPE r [<!ENTITY e \"" + long_entity + "\">]><r><a>&e;</a></r>"},
    {"attribute default", "<!DOCTYPE r [<!ATTLIST a k CDATA \"d\">]><r><a>t</a></r>"},
    {"latin-1 declared", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r><a k=\"\xe9\">\xe9</a>"
                         "<htmldata>\xfc</htmldata></r>"},
    {"whitespace texts", "<r><a> </a><b>\n</b><htmldata> </htmldata><htmldata>\t</htmldata></r>"},
    {"one element", "<a k=\"v\">t</a>"},
    {"only a declaration", "<?xml version=\"1.0\"?>"},
    {"empty document", ""},
    {"not xml", "HTTP/1.1 200 OK\r\n\r\n<a>t</a>"},
};

class CombinedScan : public ::testing::TestWithParam<Document> {};

// Every combination of the queries, so that each one meets every other's early stop.
TEST_P(CombinedScan, EveryQueryAnswersAsAlone) {
  const char *document = GetParam().text.c_str();
  std::vector<Answer> expected;
  for (const QrxScanQuery &query : kQueries)
    expected.push_back(alone(document, query));
  for (unsigned mask = 1; mask < (1u << kQueryCount); ++mask) {
    std::vector<QrxScanQuery> queries;
    std::vector<size_t> picked;
    for (size_t i = 0; i < kQueryCount; ++i) {
      if (mask & (1u << i)) {
        queries.push_back(kQueries[i]);
        picked.push_back(i);
      }
    }
    qrx_xml_query_all(document, queries.data(), queries.size());
    for (size_t j = 0; j < queries.size(); ++j)
      EXPECT_EQ(expected[picked[j]], combined(queries[j]))
          << "query " << picked[j] << " of combination " << mask;
  }
}

// Dropping queries as soon as one is answered ends their part of the scan and nothing else.
TEST_P(CombinedScan, DroppingOthersLeavesTheKeptAnswers) {
  const char *document = GetParam().text.c_str();
  for (size_t kept = 0; kept < kQueryCount; ++kept) {
    std::vector<QrxScanQuery> queries(std::begin(kQueries), std::end(kQueries));
    std::vector<size_t> reported;
    qrx_xml_query_all(document, queries.data(), queries.size(), [&](size_t index) {
      reported.push_back(index);
      if (index == kept)
        return;
      for (size_t i = 0; i < queries.size(); ++i)
        if (i != kept)
          queries[i].dropped = true;
    });
    EXPECT_EQ(alone(document, kQueries[kept]), combined(queries[kept])) << "query " << kept;
    EXPECT_NE(reported.end(), std::find(reported.begin(), reported.end(), kept));
    for (size_t i = 0; i < queries.size(); ++i) {
      if (i == kept)
        continue;
      qrx_mem_free(queries[i].text);
      qrx_xml_free_list(queries[i].list);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Documents, CombinedScan, ::testing::ValuesIn(documents),
                         [](const ::testing::TestParamInfo<Document> &info) {
                           std::string name = info.param.label;
                           for (char &c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c)))
                               c = '_';
                           return name;
                         });

TEST(CombinedScanFrame, NullDocumentAnswersAsTheQueriesDo) {
  std::vector<QrxScanQuery> queries(std::begin(kQueries), std::end(kQueries));
  qrx_xml_query_all(nullptr, queries.data(), queries.size());
  for (size_t i = 0; i < kQueryCount; ++i)
    EXPECT_EQ(alone(nullptr, kQueries[i]), combined(queries[i])) << "query " << i;
}

TEST(CombinedScanFrame, EachQueryIsReportedOnceAndDroppedOnesNever) {
  const char *document = "<r><a>t</a><b>u</b><htmldata>h</htmldata></r>";
  std::vector<QrxScanQuery> queries(std::begin(kQueries), std::end(kQueries));
  queries[4].dropped = true;
  std::vector<int> reports(kQueryCount, 0);
  qrx_xml_query_all(document, queries.data(), queries.size(),
                    [&](size_t index) { reports[index]++; });
  for (size_t i = 0; i < kQueryCount; ++i) {
    EXPECT_EQ(i == 4 ? 0 : 1, reports[i]) << "query " << i;
    EXPECT_EQ(i != 4, queries[i].answered) << "query " << i;
    qrx_mem_free(queries[i].text);
    qrx_xml_free_list(queries[i].list);
  }
  EXPECT_EQ(nullptr, queries[4].text);
}

} // namespace

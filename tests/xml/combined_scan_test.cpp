// SPDX-License-Identifier: MIT
// Several queries answered in one scan of a document must each give exactly the answer that the
// table holds for it, which is also what its own query function gives, whatever the document
// does before, between or after their matches.
#include "xml/queries.h"

#include "util/memory.h"
#include "xml/runtime.h"

#include "single_queries.h"
#include "xml_fixture.h"
#include <algorithm>
#include <cctype>
#include <gtest/gtest.h>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

// What one query answers: its text or list, its fault verdict, and whether memory ran out.
struct Answer {
  std::optional<std::string> text;
  std::optional<std::vector<std::string>> list;
  int fault = 0;
  bool ranOut = false;
  // All four fields count, so a null text and an empty text are different answers, and so are a
  // null list and an empty one.
  bool operator==(const Answer &other) const {
    return text == other.text && list == other.list && fault == other.fault &&
           ranOut == other.ranOut;
  }
};

// GoogleTest finds this overload by argument lookup and uses it in failure messages, where null
// and an empty string must look different: null is bare, a text is quoted.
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
struct Question {
  QrxScanQuery::Kind kind;
  const char *name;
  // Used for kAttribute alone; the rows of the other kinds leave it null.
  const char *attributeName;
};
// The order is a contract: position i here is cell i of every document's want, bit i of a
// combination's mask and the index the scan reports. A new row needs a new cell in every document,
// and the last test names the text query for "b" by its position, 4. The element a is asked for in
// three ways, so a single element can bear on three queries in the same scan.
const Question kQuestions[] = {
    {QrxScanQuery::kPresence, "quorixfault", nullptr},
    {QrxScanQuery::kAttribute, "server", "host"},
    {QrxScanQuery::kAttribute, "replydata", "format"},
    {QrxScanQuery::kText, "a", nullptr},
    {QrxScanQuery::kText, "b", nullptr},
    {QrxScanQuery::kCollect, "htmldata", nullptr},
    {QrxScanQuery::kCollect, "a", nullptr},
    {QrxScanQuery::kAttribute, "a", "k"},
};
constexpr size_t kQueryCount = sizeof kQuestions / sizeof kQuestions[0];

// Makes a new record on each call, because the scan writes its answer into the record and a used
// one would carry that answer into the next scan.
QrxScanQuery record(const Question &question) {
  return QrxScanQuery{question.kind, question.name, question.attributeName};
}

// Keeps the order of kQuestions, so an index reported by a scan over these records is also the
// index of the expected cell.
std::vector<QrxScanQuery> all_records() {
  std::vector<QrxScanQuery> queries;
  for (const Question &question : kQuestions)
    queries.push_back(record(question));
  return queries;
}

// The query asked alone, through its own function.
Answer alone(const char *document, const Question &query) {
  Answer answer;
  // Each branch fills just the field that its kind answers with. The others keep their defaults,
  // which is how a Want cell leaves them too, so the two compare equal as whole answers.
  switch (query.kind) {
  case QrxScanQuery::kPresence:
    answer.fault = verdict(qrx_xml_is_fault(document));
    break;
  // The first element of the name settles the text: for <b/> followed later by <b>2</b> the table
  // expects null, not "2".
  case QrxScanQuery::kText:
    answer.text = take(qrx_xml_element_text(document, query.name));
    break;
  // Here too the first element of the name decides. With <server/> before <server host="m2"/> the
  // answer is null, while host="" gives an empty text and not null.
  case QrxScanQuery::kAttribute:
    answer.text = take(qrx_xml_attribute(document, query.name, query.attributeName));
    break;
  // The list is the first run of such elements, not all of them in the document: 1, 2, then a b
  // element, then 3 gives {1, 2}.
  case QrxScanQuery::kCollect:
    answer.list = take_list(qrx_xml_all_texts(document, query.name));
    break;
  }
  // Running out of memory shows here only through the presence verdict of -1; for the other kinds
  // fault is still 0, so this stays false.
  answer.ranOut = answer.fault == -1;
  return answer;
}

// The query's answer from a combined scan, in the terms of its own function.
Answer combined(QrxScanQuery &query) {
  // A query that matched nothing must still be marked as answered once the scan returns; otherwise
  // its null could not be told from a query that was never settled.
  EXPECT_TRUE(query.answered);
  Answer answer;
  // Releasing empties the record, so this can read a query's answer once only. Text and list are
  // both taken whatever the kind, so a scan that filled the wrong one would not compare equal.
  answer.text = take(query.text.release());
  answer.list = take_list(query.list.release());
  // The found flag is turned into a verdict for presence alone, since a text or list query that
  // found something must still compare with fault 0.
  if (query.kind == QrxScanQuery::kPresence)
    answer.fault = verdict({query.found, query.end});
  // Unlike the single functions, a record carries its own end, so a shortage of memory is seen
  // here for every kind. The table always expects false.
  answer.ranOut = query.end == QrxParseEnd::kOutOfMemory;
  return answer;
}

using Texts = std::vector<std::string>;
// A type of its own, not an int, so that a cell written kNo or kYes selects the verdict
// constructor of Want.
enum Fault { kNo = 0, kYes = 1 };
constexpr std::nullopt_t kNone = std::nullopt;

// One cell of the table: what a query answers for a document.
struct Want {
  // The constructors are implicit so that a row can mix bare values: "t" becomes a text,
  // Texts{"t"} a list, kYes a verdict. kNone sets nothing, which leaves null text, null list and
  // fault 0, the same answer as kNo.
  Want(std::nullopt_t) {}
  Want(const char *value) : text(value) {}
  Want(Texts values) : list(std::move(values)) {}
  Want(Fault verdict) : fault(verdict) {}
  // No document in the table is expected to exhaust memory, so ranOut is fixed at false.
  Answer answer() const { return Answer{text, list, fault, false}; }

  Text text;
  List list;
  int fault = 0;
};

struct Document {
  // Also becomes the test's name once characters other than letters and digits are replaced, so
  // two labels must not become equal that way.
  const char *label;
  std::string text;
  // One answer for each of kQuestions, in order.
  std::vector<Want> want;
};

// Names the document by its label in test output instead of dumping its members.
void PrintTo(const Document &document, std::ostream *os) { *os << document.label; }

// Must stay above the table, whose initialiser reads it: objects in one source file are
// initialised in the order they are defined.
const std::string long_entity(2000, 'x');

// Answers settled before a document breaks are kept, and the rest are null. A run is settled only
// when something ends it: in "mismatched end after a match" the text of a is "t" but its list is
// null, because the error comes while the run could still grow. In "unclosed root after a run" the
// a element closes the htmldata run, so {"1", "2"} survives. Blank text between two elements does
// not end a run, but an empty element does.
const Document documents[] = {
    {"request",
     "<vorel><server host=\"m1:9\"/><requestdata format=\"html\">"
     "<a k=\"v\">t</a></requestdata></vorel>",
     {kNo, "m1:9", kNone, "t", kNone, kNone, Texts{"t"}, "v"}},
    {"malformed after the first match",
     "<r><server host=\"m1\"/><<</r>",
     {kNo, "m1", kNone, kNone, kNone, kNone, kNone, kNone}},
    {"malformed right after every match",
     "<r><quorixfault/><server host=\"h\"/><replydata format=\"x\"/><a k=\"v\">t</a><b>u</b>"
     "<htmldata>1</htmldata><a>2</a></x>",
     {kYes, "h", "x", "t", "u", Texts{"1"}, Texts{"t"}, "v"}},
    {"malformed before any match",
     "<r><<<server host=\"m1\"/><a>t</a></r>",
     {kNo, kNone, kNone, kNone, kNone, kNone, kNone, kNone}},
    {"malformed inside a match",
     "<r><a>t<</a><b>u</b></r>",
     {kNo, kNone, kNone, kNone, kNone, kNone, kNone, kNone}},
    {"mismatched end after a match",
     "<r><a>t</a></x><b>u</b>",
     {kNo, kNone, kNone, "t", kNone, kNone, kNone, kNone}},
    {"unclosed root after a run",
     "<r><htmldata>1</htmldata><htmldata>2</htmldata><a>x</a>",
     {kNo, kNone, kNone, "x", kNone, Texts{"1", "2"}, kNone, kNone}},
    {"junk after the root",
     "<r><a>t</a><htmldata>h</htmldata></r><extra/>",
     {kNo, kNone, kNone, "t", kNone, kNone, Texts{"t"}, kNone}},
    {"empty elements",
     "<r><a/><a></a><b></b><htmldata/><htmldata></htmldata></r>",
     {kNo, kNone, kNone, kNone, kNone, kNone, kNone, kNone}},
    {"empty element then text",
     "<r><b/><a>1</a><b>2</b></r>",
     {kNo, kNone, kNone, "1", kNone, kNone, Texts{"1"}, kNone}},
    {"prefixed names",
     "<r><q:a>p</q:a><a>t</a><q:htmldata>x</q:htmldata><htmldata>y</htmldata>"
     "<q:quorixfault/><q:server host=\"p\"/></r>",
     {kNo, kNone, kNone, "t", kNone, Texts{"y"}, Texts{"t"}, kNone}},
    {"run ended by another element",
     "<r><htmldata>1</htmldata><htmldata>2</htmldata><b>x</b><htmldata>3</htmldata></r>",
     {kNo, kNone, kNone, kNone, "x", Texts{"1", "2"}, kNone, kNone}},
    {"run ended by text between",
     "<r><htmldata>1</htmldata> <htmldata>2</htmldata></r>",
     {kNo, kNone, kNone, kNone, kNone, Texts{"1", "2"}, kNone, kNone}},
    {"run ended by an empty one",
     "<r><htmldata>1</htmldata><htmldata/><htmldata>3</htmldata></r>",
     {kNo, kNone, kNone, kNone, kNone, Texts{"1"}, kNone, kNone}},
    {"run of a nested in a",
     "<r><a>1<a>2</a>3</a><a>4</a></r>",
     {kNo, kNone, kNone, "2", kNone, kNone, Texts{"2", "4"}, kNone}},
    {"run then fault then run",
     "<r><a>1</a><a>2</a><quorixfault>f</quorixfault><a>3</a><htmldata>h</htmldata></r>",
     {kYes, kNone, kNone, "1", kNone, Texts{"h"}, Texts{"1", "2"}, kNone}},
    {"fault then malformed",
     "<r><quorixfault/><<</r>",
     {kYes, kNone, kNone, kNone, kNone, kNone, kNone, kNone}},
    {"fault late",
     "<r><a>t</a><htmldata>1</htmldata><b>u</b><quorixfault>x</quorixfault></r>",
     {kYes, kNone, kNone, "t", "u", Texts{"1"}, Texts{"t"}, kNone}},
    {"empty attribute values",
     "<r><server host=\"\"/><a k=\"\">v</a><replydata format=\"\"/></r>",
     {kNo, "", "", "v", kNone, kNone, Texts{"v"}, ""}},
    {"attribute missing on the first",
     "<r><server/><server host=\"m2\"/><a>t</a><a k=\"v\"/></r>",
     {kNo, kNone, kNone, "t", kNone, kNone, Texts{"t"}, kNone}},
    {"nested texts",
     "<r><a>x<b>y</b>z</a><b>w</b></r>",
     {kNo, kNone, kNone, "y", "y", kNone, kNone, kNone}},
    {"references",
     "<r><a k=\"&lt;&quot;&amp;&#233;\">&lt;&amp;&#233;&#x4e2d;</a>"
     "<htmldata>&lt;P&gt;</htmldata><htmldata>&#x4e2d;</htmldata></r>",
     {kNo, kNone, kNone, "<&\351&#x4E2D;", kNone, Texts{"<P>", "&#x4E2D;"}, Texts{"<&\351&#x4E2D;"},
      "&lt;&quot;&amp;\351"}},
    {"cdata and instructions",
     "<r><a><![CDATA[<c>]]><?pi data?>e</a><htmldata><?x?>t</htmldata><b><?y z?></b></r>",
     {kNo, kNone, kNone, "<c><?pi data?>e", "<?y z?>", Texts{"<?x ?>t"}, Texts{"<c><?pi data?>e"},
      kNone}},
    {"internal entity",
     "<!DOCTYPE r [<!ENTITY e \"ent\">]><r><a>&e;</a><htmldata>&e;</htmldata>"
     "</r>",
     {kNo, kNone, kNone, "ent", kNone, Texts{"ent"}, Texts{"ent"}, kNone}},
    {"undeclared entity after a match",
     "<r><b>u</b><a>&nope;</a><htmldata>h</htmldata></r>",
     {kNo, kNone, kNone, kNone, "u", kNone, kNone, kNone}},
    {"long entity",
     "<!DOCTYPE r [<!ENTITY e \"" + long_entity + "\">]><r><a>&e;</a></r>",
     {kNo, kNone, kNone, long_entity.c_str(), kNone, kNone, Texts{long_entity}, kNone}},
    {"attribute default",
     "<!DOCTYPE r [<!ATTLIST a k CDATA \"d\">]><r><a>t</a></r>",
     {kNo, kNone, kNone, "t", kNone, kNone, Texts{"t"}, "d"}},
    {"latin-1 declared",
     "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r><a k=\"\xe9\">\xe9</a>"
     "<htmldata>\xfc</htmldata></r>",
     {kNo, kNone, kNone, "\351", kNone, Texts{"\374"}, Texts{"\351"}, "\351"}},
    {"whitespace texts",
     "<r><a> </a><b>\n</b><htmldata> </htmldata><htmldata>\t</htmldata></r>",
     {kNo, kNone, kNone, " ", "\012", Texts{" ", "\011"}, Texts{" "}, kNone}},
    {"one element", "<a k=\"v\">t</a>", {kNo, kNone, kNone, "t", kNone, kNone, Texts{"t"}, "v"}},
    {"only a declaration",
     "<?xml version=\"1.0\"?>",
     {kNo, kNone, kNone, kNone, kNone, kNone, kNone, kNone}},
    {"empty document", "", {kNo, kNone, kNone, kNone, kNone, kNone, kNone, kNone}},
    {"not xml",
     "HTTP/1.1 200 OK\r\n\r\n<a>t</a>",
     {kNo, kNone, kNone, kNone, kNone, kNone, kNone, kNone}},
};

class CombinedScan : public ::testing::TestWithParam<Document> {};

// The compiler accepts a row of any length, and the other tests index want up to kQueryCount, so a
// missing or extra cell has to be caught by this count.
TEST_P(CombinedScan, TableHoldsOneAnswerPerQuery) {
  ASSERT_EQ(kQueryCount, GetParam().want.size());
}

// Ties the table to the single functions. Together with the next test, which ties it to the
// combined scan, this shows that the two agree without comparing them directly.
TEST_P(CombinedScan, EachQueryFunctionGivesTheTablesAnswer) {
  const char *document = GetParam().text.c_str();
  for (size_t i = 0; i < kQueryCount; ++i)
    EXPECT_EQ(GetParam().want[i].answer(), alone(document, kQuestions[i])) << "query " << i;
}

// Every combination of the queries, so that each one meets every other's early stop.
TEST_P(CombinedScan, EveryQueryAnswersAsTheTableSays) {
  const char *document = GetParam().text.c_str();
  // Starts at 1 because 0 would pick no query. With eight questions the masks run from 1 to 255,
  // so each document is scanned 255 times.
  for (unsigned mask = 1; mask < (1u << kQueryCount); ++mask) {
    std::vector<QrxScanQuery> queries;
    // Maps a position in the scan back to its question. Mask 5, binary 101, picks questions 0 and
    // 2, so queries[1] is checked against cell 2.
    std::vector<size_t> picked;
    for (size_t i = 0; i < kQueryCount; ++i) {
      if (mask & (1u << i)) {
        queries.push_back(record(kQuestions[i]));
        picked.push_back(i);
      }
    }
    qrx_xml_query_all(document, queries.data(), queries.size());
    for (size_t j = 0; j < queries.size(); ++j)
      EXPECT_EQ(GetParam().want[picked[j]].answer(), combined(queries[j]))
          << "query " << picked[j] << " of combination " << mask;
  }
}

// Dropping queries as soon as one is answered ends their part of the scan and nothing else.
TEST_P(CombinedScan, DroppingOthersLeavesTheKeptAnswers) {
  const char *document = GetParam().text.c_str();
  for (size_t kept = 0; kept < kQueryCount; ++kept) {
    std::vector<QrxScanQuery> queries = all_records();
    std::vector<size_t> reported;
    // The callback runs while the scan is under way and changes records the scan is using. It may
    // set flags, but must not add or remove elements, since the scan holds a pointer into the
    // vector.
    qrx_xml_query_all(document, queries.data(), queries.size(), [&](size_t index) {
      reported.push_back(index);
      // When the kept query is reported first, nothing is dropped yet; the first report of another
      // query does that.
      if (index == kept)
        return;
      for (size_t i = 0; i < queries.size(); ++i)
        if (i != kept)
          queries[i].dropped = true;
    });
    EXPECT_EQ(GetParam().want[kept].answer(), combined(queries[kept])) << "query " << kept;
    // The report is due even when the kept query finds nothing, as in the empty document.
    EXPECT_NE(reported.end(), std::find(reported.begin(), reported.end(), kept));
  }
}

INSTANTIATE_TEST_SUITE_P(Documents, CombinedScan, ::testing::ValuesIn(documents),
                         [](const ::testing::TestParamInfo<Document> &info) {
                           // GoogleTest allows only letters, digits and underscores in these
                           // names, so "latin-1 declared" becomes latin_1_declared.
                           std::string name = info.param.label;
                           for (char &c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c)))
                               c = '_';
                           return name;
                         });

TEST(CombinedScanFrame, NullDocumentAnswersAsTheQueriesDo) {
  std::vector<QrxScanQuery> queries = all_records();
  qrx_xml_query_all(nullptr, queries.data(), queries.size());
  for (size_t i = 0; i < kQueryCount; ++i) {
    // A default Answer means no text, no list, fault 0 and memory not exhausted, so a null
    // document counts as one without matches, not as a failure.
    EXPECT_EQ(Answer{}, alone(nullptr, kQuestions[i])) << "query " << i;
    EXPECT_EQ(Answer{}, combined(queries[i])) << "query " << i;
  }
}

TEST(CombinedScanFrame, EachQueryIsReportedOnceAndDroppedOnesNever) {
  // Holds no quorixfault, server or replydata, so the queries for those can be settled only as not
  // found, yet each must still be reported once.
  const char *document = "<r><a>t</a><b>u</b><htmldata>h</htmldata></r>";
  std::vector<QrxScanQuery> queries = all_records();
  // Query 4 asks for the text of b, which this document has. Its missing answer can therefore only
  // come from being dropped before the scan.
  queries[4].dropped = true;
  // Counts instead of flags, so that a query reported twice shows up as 2.
  std::vector<int> reports(kQueryCount, 0);
  qrx_xml_query_all(document, queries.data(), queries.size(),
                    [&](size_t index) { reports[index]++; });
  for (size_t i = 0; i < kQueryCount; ++i) {
    EXPECT_EQ(i == 4 ? 0 : 1, reports[i]) << "query " << i;
    EXPECT_EQ(i != 4, queries[i].answered) << "query " << i;
  }
  EXPECT_EQ(nullptr, queries[4].text);
}

} // namespace

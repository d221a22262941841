// SPDX-License-Identifier: MIT
// Answers that would hold a call far past its limit: elements nested without end, and answers that
// take long to read. Nesting beyond the bound is refused on every road an answer is read by (the
// envelope, the reply data, the fault test), and the answer is then the fault of reply data that
// cannot be read; a parse that runs past the call's deadline ends the call as a late answer does.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <regex>
#include <string>

#include "answered_call.h"
#include "client/state.h"
#include "client_support.h"
#include "test_manager.h"
#include "xml/parser.h"

namespace {

const std::string kDecl = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>";
const std::string kBadData = "Parse error reading reply data.";
const std::string kLate = "Request timeout or incomplete replydata.";
const std::string kBodyEnd = "</SOAP-ENV:Body>";

// n elements, each inside the one before.
std::string nested(int n) {
  std::string text;
  text.reserve(7 * static_cast<size_t>(n));
  for (int i = 0; i < n; ++i)
    text += "<d>";
  for (int i = 0; i < n; ++i)
    text += "</d>";
  return text;
}

// The envelope with markup, not escaped text, in its body.
std::string envelope_holding(const std::string &markup) {
  std::string envelope = wire::envelope("");
  return envelope.insert(envelope.find(kBodyEnd), markup);
}

class Answers : public AnsweredCall {
protected:
  // One call answered with answer; its result code, with the two slots taken.
  int answered(const std::string &answer, bool raw, int timeout) {
    manager_.push(Script::raw(answer));
    return call("xml", raw, timeout);
  }
};

// Where the nesting is, counted from the root of the document that holds it.
enum class Road {
  Envelope, // the envelope's body holds a reply as markup: Envelope, Body, vorel, quorixreply,
            // replydata, then the nesting
  Document, // the reply document inside the envelope: vorel, quorixreply, replydata, nesting
  Fault,    // a fault document whose quorixfault comes after the nesting: vorel, nesting
};

// A document (or envelope) of the road whose deepest element lies depth levels down.
std::string deep_answer(Road road, int depth, std::string *document) {
  switch (road) {
  case Road::Envelope:
    *document = wire::reply_document("xml", nested(depth - 5)).substr(kDecl.size());
    return http_200(envelope_holding(*document));
  case Road::Document:
    *document = wire::reply_document("xml", nested(depth - 3));
    return wire::soap_answer(*document);
  case Road::Fault: {
    *document = wire::fault_document("deep fault", 5);
    const size_t root = document->find('>', document->find("<vorel")) + 1;
    document->insert(root, nested(depth - 1));
    return wire::soap_answer(*document);
  }
  }
  return "";
}

struct DeepCase {
  const char *name;
  Road road;
  int depth;
  bool raw;
  int code;
  // What the last reply holds: "<doc>" the document itself, "<data>" the declaration and the
  // reply data's nesting, "<none>" nothing.
  std::string reply;
  std::string faultText;
};
void PrintTo(const DeepCase &c, std::ostream *os) { *os << c.name; }

class Deep : public Answers, public ::testing::WithParamInterface<DeepCase> {};

TEST_P(Deep, RefusedBeyondTheBoundInTime) {
  const DeepCase &dc = GetParam();
  std::string document;
  const std::string answer = deep_answer(dc.road, dc.depth, &document);
  EXPECT_EQ(answered(answer, dc.raw, 5), dc.code);
  EXPECT_LT(elapsed_, 5.0);
  std::printf("[ figure   ] %s: %.3f s\n", dc.name, elapsed_);
  std::string expected = dc.reply;
  if (dc.reply == "<doc>" && dc.road == Road::Envelope)
    // Unwrapped, the markup comes back as a document of its own, after the library's declaration,
    // with every empty-element tag as a start and an end tag.
    expected = kDecl + std::regex_replace(document, std::regex("<(\\w+)([^<>]*)/>"), "<$1$2></$1>");
  else if (dc.reply == "<doc>")
    expected = document;
  else if (dc.reply == "<data>")
    expected = kDecl + nested(dc.depth - (dc.road == Road::Envelope ? 5 : 3));
  EXPECT_TRUE(reply_ == expected) << reply_.substr(0, 200);
  EXPECT_EQ(fault_text(fault_), dc.faultText) << fault_.substr(0, 200);
}

const int kBound = kQrxMaxDepth;
const int kDeep = 199999;

INSTANTIATE_TEST_SUITE_P(
    Table, Deep,
    ::testing::Values(
        // The envelope: beyond the bound it cannot be unwrapped.
        DeepCase{"envelope_at_bound", Road::Envelope, kBound, false, 0, "<doc>", ""},
        DeepCase{"envelope_past_bound", Road::Envelope, kBound + 1, false, QUORIXTRY_AGAIN,
                 "<none>", kBadData},
        DeepCase{"envelope_deep", Road::Envelope, kDeep, false, QUORIXTRY_AGAIN, "<none>",
                 kBadData},
        DeepCase{"envelope_at_bound_raw", Road::Envelope, kBound, true, 0, "<data>", ""},
        DeepCase{"envelope_past_bound_raw", Road::Envelope, kBound + 1, true, QUORIXTRY_AGAIN,
                 "<none>", kBadData},
        DeepCase{"envelope_deep_raw", Road::Envelope, kDeep, true, QUORIXTRY_AGAIN, "<none>",
                 kBadData},
        // The reply inside the envelope: beyond the bound it cannot be judged, nor its reply data
        // had.
        DeepCase{"document_deep", Road::Document, kDeep, false, QUORIXTRY_AGAIN, "<none>",
                 kBadData},
        DeepCase{"document_at_bound_raw", Road::Document, kBound, true, 0, "<data>", ""},
        DeepCase{"document_past_bound_raw", Road::Document, kBound + 1, true, QUORIXTRY_AGAIN,
                 "<none>", kBadData},
        DeepCase{"document_deep_raw", Road::Document, kDeep, true, QUORIXTRY_AGAIN, "<none>",
                 kBadData},
        // The fault test reads up to the quorixfault element: beyond the bound it never gets
        // there, and a document that may be a fault is never taken for a reply.
        DeepCase{"fault_at_bound", Road::Fault, kBound, false, QUORIXTRY_AGAIN, "<none>",
                 "deep fault"},
        DeepCase{"fault_past_bound", Road::Fault, kBound + 1, false, QUORIXTRY_AGAIN, "<none>",
                 kBadData},
        DeepCase{"fault_deep", Road::Fault, kDeep, false, QUORIXTRY_AGAIN, "<none>", kBadData}),
    [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Long parses end at the call's deadline.

// count empty elements side by side: flat, but every element costs events of its own.
std::string side_by_side(size_t count) {
  std::string markup;
  markup.reserve(count * 4);
  for (size_t i = 0; i < count; ++i)
    markup += "<a/>";
  return markup;
}

// Measured once on this machine without a limit: the envelope holding 25 Mi elements (100 MB)
// took 3.8 to 4.1 s to unwrap; the reply holding 30 Mi elements (120 MB, carried as a CDATA
// section, which unwraps at once) 3.3 to 3.4 s to judge or to render. A reply of one text of
// 250 MB in one CDATA section, which the scanner hands over in one piece, ended 1.5 s past a
// limit of 1 s while the deadline was looked at only between pieces.
enum class Slow { Envelope, Document, Text };

std::string slow_answer(Slow slow) {
  if (slow == Slow::Envelope)
    return http_200(envelope_holding(side_by_side(size_t(25) << 20)));
  if (slow == Slow::Text)
    return http_200(envelope_holding(
        "<![CDATA[" + wire::reply_document("plain", std::string(size_t(250) << 20, 't')) + "]]>"));
  // The name in a comment: the bytes cannot prove that no fault is in it, so the fault test has
  // to parse the whole document.
  const std::string document =
      wire::reply_document("plain", side_by_side(size_t(30) << 20) + "<!--<quorixfault/>-->");
  return http_200(envelope_holding("<![CDATA[" + document + "]]>"));
}

struct LateCase {
  const char *name;
  Slow slow;
  bool raw;
};
void PrintTo(const LateCase &c, std::ostream *os) { *os << c.name; }

class Late : public Answers, public ::testing::WithParamInterface<LateCase> {};

TEST_P(Late, ParseEndsAtTheDeadline) {
  const LateCase &lc = GetParam();
  const std::string answer = slow_answer(lc.slow);
  // A limit of 1 s where the answer takes seconds to read: the call ends as a late answer does,
  // soon after its limit.
  EXPECT_EQ(answered(answer, lc.raw, 1), QUORIXTIMEDOUT);
  std::printf("[ figure   ] %s: ended after %.2f s with a limit of 1 s\n", lc.name, elapsed_);
  EXPECT_LT(elapsed_, 2.0);
  EXPECT_EQ(reply_, "<none>");
  EXPECT_EQ(fault_text(fault_), kLate) << fault_.substr(0, 200);
  EXPECT_EQ(fault_code(fault_), "2002");
}

INSTANTIATE_TEST_SUITE_P(
    Table, Late,
    ::testing::Values(
        // The envelope's unwrapping.
        LateCase{"envelope", Slow::Envelope, false}, LateCase{"envelope_raw", Slow::Envelope, true},
        // The fault test of an ordinary call, the rendering of a raw one.
        LateCase{"document", Slow::Document, false}, LateCase{"document_raw", Slow::Document, true},
        // One long text, in the envelope and in the reply.
        LateCase{"text", Slow::Text, false}, LateCase{"text_raw", Slow::Text, true}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace

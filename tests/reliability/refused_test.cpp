// SPDX-License-Identifier: MIT
// Documents that a bound refuses (an expansion bomb, nesting past the bound) fail whatever reads
// them, and are never read as documents without the element looked for: a request is not sent to
// another Manager than its own, a fault is not taken for a reply, an envelope is not unwrapped
// into nothing, and raw mode shows the error page of reply data that cannot be read.
#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "answered_call.h"
#include "client_support.h"
#include "test_manager.h"

namespace {

const std::string kDecl = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>";
const std::string kBadData = "Parse error reading reply data.";
const std::string kBadRequest = "Cannot read request data.";

enum class Kind {
  Laughs,  // ten levels of ten references, 3 * 10^9 characters if nothing stopped it
  Deep,    // 300 levels of nesting
  Default, // seven levels in an attribute default, which the DTD's scanner expands itself
};

// Where the refused part stands: before the element that the reading looks for.
enum class Place {
  Request,  // the request, before its server element
  Fault,    // a fault document, before its quorixfault element
  Envelope, // the envelope's body, around the reply
  RawHtml,  // a reply rendered in raw mode, before its replydata, in each format
  RawWml,
  RawText,
  RawXml,
};

// The internal subset that the refused part needs, and the part itself.
std::string subset_of(Kind kind) {
  if (kind == Kind::Deep)
    return "";
  const int levels = kind == Kind::Laughs ? 10 : 7;
  std::string subset = "<!ENTITY l0 \"lol\">";
  for (int level = 1; level < levels; ++level) {
    subset += "<!ENTITY l" + std::to_string(level) + " \"";
    for (int i = 0; i < 10; ++i)
      subset += "&l" + std::to_string(level - 1) + ";";
    subset += "\">";
  }
  if (kind == Kind::Default)
    subset += "<!ATTLIST x a CDATA \"&l6;&l6;&l6;&l6;&l6;&l6;&l6;&l6;&l6;&l6;\">";
  return subset;
}

std::string part_of(Kind kind) {
  if (kind == Kind::Laughs)
    return "<x>&l9;</x>";
  if (kind == Kind::Default)
    return "";
  std::string nested;
  for (int i = 0; i < 300; ++i)
    nested += "<d>";
  for (int i = 0; i < 300; ++i)
    nested += "</d>";
  return nested;
}

// document (which begins with the XML declaration) with the refused part of kind put in before
// the first occurrence of before, and the internal subset it needs under root.
std::string refused(const std::string &document, Kind kind, const std::string &root,
                    const std::string &before) {
  std::string text = document;
  text.insert(text.find(before), part_of(kind));
  const std::string subset = subset_of(kind);
  if (!subset.empty())
    text.insert(kDecl.size(), "<!DOCTYPE " + root + " [" + subset + "]>");
  return text;
}

const char *format_of(Place place) {
  switch (place) {
  case Place::RawHtml:
    return "html";
  case Place::RawWml:
    return "wml";
  case Place::RawText:
    return "text";
  default:
    return "xml";
  }
}

using RefusedCase = std::tuple<Kind, Place>;

class Refused : public AnsweredCall, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(Refused, FailsWhateverReadsIt) {
  const Kind kind = std::get<0>(GetParam());
  const Place place = std::get<1>(GetParam());
  const std::string format = format_of(place);
  const bool raw = place >= Place::RawHtml;
  int code = 0;
  if (place == Place::Request) {
    const std::string request =
        refused(request_doc(manager_.address(), format), kind, "vorel", "<server");
    code = send(request, false, 10);
  } else {
    std::string answer;
    if (place == Place::Fault) {
      answer = wire::soap_answer(
          refused(wire::fault_document("locked", 5), kind, "vorel", "<quorixfault"));
    } else if (place == Place::Envelope) {
      const std::string envelope = wire::envelope(wire::reply_document(format, "<ok/>"));
      answer = http_200(refused(envelope, kind, "SOAP-ENV:Envelope", "</SOAP-ENV:Body>"));
    } else {
      const std::string data = "<htmldata>data</htmldata>";
      answer = wire::soap_answer(
          refused(wire::reply_document(format, data), kind, "vorel", "<replydata"));
    }
    manager_.push(Script::raw(answer));
    code = call(format, raw, 10);
  }
  EXPECT_LT(elapsed_, 5.0);
  switch (place) {
  case Place::Request:
    EXPECT_EQ(code, QUORIXTRY_AGAIN);
    EXPECT_EQ(fault_text(fault_), kBadRequest) << fault_;
    EXPECT_EQ(manager_.count(), 0u);
    break;
  case Place::Fault:
  case Place::Envelope:
  case Place::RawXml:
    EXPECT_EQ(code, QUORIXTRY_AGAIN);
    EXPECT_EQ(reply_, "<none>");
    EXPECT_EQ(fault_text(fault_), kBadData) << fault_;
    break;
  case Place::RawHtml:
    EXPECT_EQ(code, 0);
    EXPECT_NE(reply_.find("<P>" + kBadData + "</P>"), std::string::npos) << reply_;
    EXPECT_EQ(fault_, "<none>");
    break;
  case Place::RawWml:
    EXPECT_EQ(code, 0);
    EXPECT_NE(reply_.find("<br/>" + kBadData + "</p>"), std::string::npos) << reply_;
    EXPECT_EQ(fault_, "<none>");
    break;
  case Place::RawText:
    EXPECT_EQ(code, 0);
    EXPECT_EQ(reply_, text_page(kBadData));
    EXPECT_EQ(fault_, "<none>");
    break;
  }
}

std::string case_name(const ::testing::TestParamInfo<RefusedCase> &info) {
  const char *kinds[] = {"laughs", "deep", "default"};
  const char *places[] = {"request", "fault",    "envelope", "raw_html",
                          "raw_wml", "raw_text", "raw_xml"};
  return std::string(kinds[static_cast<int>(std::get<0>(info.param))]) + "_" +
         places[static_cast<int>(std::get<1>(info.param))];
}

INSTANTIATE_TEST_SUITE_P(
    Table, Refused,
    ::testing::Combine(::testing::Values(Kind::Laughs, Kind::Deep, Kind::Default),
                       ::testing::Values(Place::Request, Place::Fault, Place::Envelope,
                                         Place::RawHtml, Place::RawWml, Place::RawText,
                                         Place::RawXml)),
    case_name);

} // namespace

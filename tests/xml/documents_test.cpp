// SPDX-License-Identifier: MIT
#include "xml/documents.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>

#include "util/memory.h"
#include "xml_fixture.h"

namespace {

// Takes over the text and frees it on return. A null result is recorded as a failure and becomes
// an empty string, so the caller's comparison fails too instead of reading through null.
std::string written(QrxText text) {
  HeapText owned(std::move(text));
  EXPECT_NE(owned, nullptr);
  return owned ? std::string(owned.get()) : std::string();
}

// Static arrays, so the names stay valid for as long as any document is being written from them.
char origin[] = "origin.example";
char client[] = "client.example";
char manager[] = "manager.example";

// Head, service and tail are the parts that do not change with the arguments. The client and
// server elements go between head and service, the text and code between service and tail.
const std::string kFaultHead =
    "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><vorel version=\"1.0\"><quorixfault>"
    "<user sid=\"\"/>";
const std::string kFaultService = "<service name=\"quorix-internal\" entrypoint=\"error\"/>";
const std::string kFaultTail = "</quorixfault></vorel>";

// Three different names show where each lands: the first is the client's origin, the second the
// client's host, the third the server's host.
TEST(FaultDocument, NamesTextAndCodeInPlace) {
  EndpointNames names{origin, client, manager};
  EXPECT_EQ(written(qrx_xml_fault_doc(&names, "Manager unavailable.", 1003)),
            kFaultHead +
                "<client origin=\"origin.example\" host=\"client.example\"/>"
                "<server host=\"manager.example\"/>" +
                kFaultService +
                "<faultstring>Manager unavailable.</faultstring><faultcode>1003</faultcode>" +
                kFaultTail);
}

// A null name leaves its attribute in place with an empty value, so the document keeps its shape.
TEST(FaultDocument, NullNamesAreEmptyAndCodeIsSigned) {
  EndpointNames names{nullptr, nullptr, nullptr};
  const std::string frame = kFaultHead + "<client origin=\"\" host=\"\"/><server host=\"\"/>" +
                            kFaultService + "<faultstring>x</faultstring>";
  EXPECT_EQ(written(qrx_xml_fault_doc(&names, "x", 404)),
            frame + "<faultcode>404</faultcode>" + kFaultTail);
  EXPECT_EQ(written(qrx_xml_fault_doc(&names, "x", -1)),
            frame + "<faultcode>-1</faultcode>" + kFaultTail);
}

// The text is copied as it stands: a<b>&c appears with no &lt; or &amp;, so the text passed
// decides whether the document is well formed.
TEST(FaultDocument, TextGoesInUnescaped) {
  EndpointNames names{nullptr, nullptr, nullptr};
  std::string doc = written(qrx_xml_fault_doc(&names, "a<b>&c", 1003));
  EXPECT_NE(doc.find("<faultstring>a<b>&c</faultstring>"), std::string::npos);
}

// Expects host and port already joined in server. The empty requestdata is written with a separate
// end tag, and the comparison is byte for byte.
std::string status_doc(const std::string &server, const std::string &format) {
  return "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><vorel version=\"1.0\"><quorixrequest>"
         "<user sid=\"\"/><client origin=\"origin.example\" host=\"client.example\"/>"
         "<server host=\"" +
         server +
         "\"/><service name=\"quorix-internal\" entrypoint=\"status\"/>"
         "<requestdata format=\"" +
         format + "\"></requestdata></quorixrequest></vorel>";
}

TEST(StatusDocument, ManagerHostAndPort) {
  EndpointNames names{origin, client, manager};
  EXPECT_EQ(written(qrx_xml_status_doc(QRX_FORMAT_HTML, &names, 3380)),
            status_doc("manager.example:3380", "html"));
  // A port above 32767 is written as the number it is.
  EXPECT_EQ(written(qrx_xml_status_doc(QRX_FORMAT_HTML, &names, 40000)),
            status_doc("manager.example:40000", "html"));
  // The highest port there is; held in a signed 16-bit number it would come out as -1.
  EXPECT_EQ(written(qrx_xml_status_doc(QRX_FORMAT_HTML, &names, 65535)),
            status_doc("manager.example:65535", "html"));
}

// The colon is written even without a host, so the attribute reads ":3380".
TEST(StatusDocument, NullManagerHostLeavesOnlyThePort) {
  EndpointNames names{origin, client, nullptr};
  EXPECT_EQ(written(qrx_xml_status_doc(QRX_FORMAT_XML, &names, 3380)), status_doc(":3380", "xml"));
}

// The last two rows, 7 and -1, are not among the named formats and must fall back to xml.
TEST(StatusDocument, FormatNames) {
  EndpointNames names{origin, client, manager};
  const struct {
    int format;
    const char *name;
  } cases[] = {{QRX_FORMAT_XML, "xml"},
               {QRX_FORMAT_HTML, "html"},
               {QRX_FORMAT_WML, "vnd.wap.wml"},
               {QRX_FORMAT_TEXT, "plain"},
               {7, "xml"},
               {-1, "xml"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.format);
    EXPECT_EQ(written(qrx_xml_status_doc(c.format, &names, 3380)),
              status_doc("manager.example:3380", c.name));
  }
}

// The fallback passed is 9, which no name maps to, so a 9 can only mean that the name was not
// recognised. Case is ignored, but the whole name must match: a space at either end, the shorter
// "htm" and the longer "vnd.wap.wmlx" all fall back.
TEST(FormatCode, NamesAndFallback) {
  const struct {
    const char *name;
    int code;
  } cases[] = {
      {"xml", 0},         {"XML", 0},   {"html", 1}, {"HTML", 1},  {"Html", 1},
      {"vnd.wap.wml", 2}, {"WML", 2},   {"wml", 2},  {"plain", 3}, {"Text", 3},
      {" html", 9},       {"html ", 9}, {"htm", 9},  {"", 9},      {"vnd.wap.wmlx", 9},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(qrx_xml_format_code(c.name, 9), c.code);
  }
  // Two different fallbacks show that null gives back the argument and not a fixed code.
  EXPECT_EQ(qrx_xml_format_code(nullptr, 1), 1);
  EXPECT_EQ(qrx_xml_format_code(nullptr, 0), 0);
}

// Ignoring case must not be done by changing the caller's buffer. The array is writable, so such a
// change would show in the comparison.
TEST(FormatCode, LeavesTheNameAlone) {
  char name[] = "HTML";
  EXPECT_EQ(qrx_xml_format_code(name, 0), 1);
  EXPECT_STREQ(name, "HTML");
}

} // namespace

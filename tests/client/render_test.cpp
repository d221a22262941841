// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <string>

#include "client/render.h"
#include "util/memory.h"
#include "xml/runtime.h"

namespace {

class Render : public ::testing::Test {
protected:
  static void SetUpTestSuite() { ASSERT_EQ(qrx_xml_init(), 0); }
  static void TearDownTestSuite() { qrx_xml_terminate(); }

  static std::string page(const std::string &fault, int format) {
    QrxText text = qrx_client_error_page(fault.c_str(), format);
    return text ? text.get() : "<null>";
  }
};

// Body and host are pasted in as they stand, so a caller must escape markup characters itself. The
// faultcode is 2002 while the expected pages say "Error 1003", so the number shown is not read
// from the document.
std::string fault(const std::string &body, const std::string &host = "client.example") {
  return "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><vorel version=\"1.0\"><quorixfault>"
         "<user sid=\"\"/><client origin=\"o\" host=\"" +
         host + "\"/><server host=\"m\"/>" + body +
         "<faultcode>2002</faultcode></quorixfault></vorel>";
}

TEST_F(Render, HtmlPageOfAShortMessage) {
  EXPECT_EQ(page(fault("<faultstring>Manager unavailable.</faultstring>"), 1),
            "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01//EN\" "
            "\"http://www.w3.org/TR/html4/strict.dtd\">\n"
            "<HTML lang=\"en\">\n<HEAD>\n<TITLE>Vantorell Quorix</TITLE>\n"
            "<LINK type=\"text/css\" href=\"http://client.example/tarnel/css/quorix.css\" "
            "rel=\"Stylesheet\">\n</HEAD>\n<BODY>\n<H1>Error 1003</H1>\n<H2>Quorix Error</H2>\n"
            "<P>Manager unavailable.</P>\n<HR><P class=footer>Powered by Vantorell Quorix</P>\n"
            "</BODY>\n</HTML>");
}

TEST_F(Render, WmlAndTextPages) {
  // One fault goes through each of the formats, so the expected pages differ only by format.
  std::string f = fault("<faultstring>Bad request.</faultstring>");
  EXPECT_EQ(page(f, 2), "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>"
                        "<!DOCTYPE wml PUBLIC \"-//WAPFORUM//DTD WML 1.2//EN\" "
                        "\"http://www.wapforum.org/DTD/wml12.dtd\"><wml><card id=\"quorix\" "
                        "title=\"Vantorell Quorix\"><p><big>Error 1003</big><br/>Bad request.</p>"
                        "</card></wml>");
  EXPECT_EQ(page(f, 3), "=== Vantorell Quorix ===\nError 1003\nQuorix Error\nBad request.\n"
                        "========================================\nPowered by Vantorell Quorix\n");
  // No faultstring: an empty fourth line; no client host: the loopback address in the link.
  EXPECT_EQ(page(fault(""), 3), "=== Vantorell Quorix ===\nError 1003\nQuorix Error\n\n"
                                "========================================\n"
                                "Powered by Vantorell Quorix\n");
  std::string nohost = "<vorel><quorixfault><faultstring>x</faultstring></quorixfault></vorel>";
  EXPECT_NE(page(nohost, 1).find("href=\"http://127.0.0.1/tarnel/css/quorix.css\""),
            std::string::npos);
  // Any other format: the fault document itself.
  EXPECT_EQ(page(f, 0), f);
  EXPECT_EQ(page(f, 9), f);
}

TEST_F(Render, MarkupInTheFaultStaysText) {
  // &lt;script&gt; in the document is the text "<script>" once read.
  std::string f = fault("<faultstring>&lt;script&gt;alert(\"$x\" &amp; 'y')&lt;/script&gt;"
                        "</faultstring>",
                        "h&quot;&gt;&lt;b");
  // HTML writes the apostrophe as &#39; and leaves the dollar sign alone.
  std::string html = page(f, 1);
  EXPECT_NE(
      html.find("<P>&lt;script&gt;alert(&quot;$x&quot; &amp; &#39;y&#39;)&lt;/script&gt;</P>"),
      std::string::npos)
      << html;
  // The host reads as h"><b. Written raw, its quote would end the href attribute and the rest
  // would become markup, so it has to be escaped again on output.
  EXPECT_NE(html.find("href=\"http://h&quot;&gt;&lt;b/tarnel"), std::string::npos) << html;
  EXPECT_EQ(html.find("<script>"), std::string::npos);
  // In WML a dollar sign starts a variable reference, so $x must be written as $$x to show as
  // text. The apostrophe becomes &apos; here, which XML predefines.
  std::string wml = page(f, 2);
  EXPECT_NE(
      wml.find("<br/>&lt;script&gt;alert(&quot;$$x&quot; &amp; &apos;y&apos;)&lt;/script&gt;</p>"),
      std::string::npos)
      << wml;
  // The plain-text page keeps the text as it is.
  EXPECT_NE(page(f, 3).find("\n<script>alert(\"$x\" & 'y')</script>\n"), std::string::npos);
}

// A character beyond ISO-8859-1 is held in the library's texts as its reference, which the markup
// pages carry as it is and the plain-text page as text; what is around it stays escaped.
TEST_F(Render, WideCharactersStayReferences) {
  std::string f = fault("<faultstring>Price &#x20AC;5 &amp;#60; &lt;b&gt;$</faultstring>");
  EXPECT_NE(page(f, 1).find("<P>Price &#x20AC;5 &amp;#60; &lt;b&gt;$</P>"), std::string::npos)
      << page(f, 1);
  EXPECT_NE(page(f, 2).find("<br/>Price &#x20AC;5 &amp;#60; &lt;b&gt;$$</p>"), std::string::npos)
      << page(f, 2);
  EXPECT_NE(page(f, 3).find("\nPrice &#x20AC;5 &#60; <b>$\n"), std::string::npos) << page(f, 3);
}

} // namespace

#include "client/render.h"

#include <cstring>
#include <string>

#include "client/body.h"
#include "util/escape.h"
#include "xml/documents.h"
#include "xml/queries.h"

namespace {

const char kHtmlPage[] =
    "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01//EN\" "
    "\"http://www.w3.org/TR/html4/strict.dtd\">\n"
    "<HTML lang=\"en\">\n"
    "<HEAD>\n"
    "<TITLE>Vantorell Quorix</TITLE>\n"
    "<LINK type=\"text/css\" href=\"http://@HOST@/tarnel/css/quorix.css\" rel=\"Stylesheet\">\n"
    "</HEAD>\n"
    "<BODY>\n"
    "<H1>Error 1003</H1>\n"
    "<H2>Quorix Error</H2>\n"
    "<P>@TEXT@</P>\n"
    "<HR><P class=footer>Powered by Vantorell Quorix</P>\n"
    "</BODY>\n"
    "</HTML>";

const char kWmlPage[] =
    "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>"
    "<!DOCTYPE wml PUBLIC \"-//WAPFORUM//DTD WML 1.2//EN\" "
    "\"http://www.wapforum.org/DTD/wml12.dtd\">"
    "<wml><card id=\"quorix\" title=\"Vantorell Quorix\"><p><big>Error 1003</big><br/>@TEXT@</p>"
    "</card></wml>";

const char kTextPage[] = "=== Vantorell Quorix ===\nError 1003\nQuorix Error\n@TEXT@\n"
                         "========================================\n"
                         "Powered by Vantorell Quorix\n";

// The fault text goes in as character data of the page's markup: a fault text from the Manager
// must never become markup in a page that a browser shows. The references that hold its
// characters beyond ISO-8859-1 stay references, which the page shows as those characters.
enum Markup { kNone, kHtml, kWml };

void append_text(std::string &out, const char *text, Markup markup) {
  if (!text)
    return;
  if (markup == kNone)
    out += text;
  else
    qrx_escape_append_keeping_wide_refs(out, text, std::strlen(text),
                                        markup == kHtml ? QRX_ESCAPE_HTML : QRX_ESCAPE_WML);
}

// The client host as the attribute query gives it already has its ampersands, less-than signs
// and quotation marks written as references, so it is safe inside the quoted href; only '>' is
// written as a reference as well.
std::string host_value(const char *host) {
  std::string out;
  for (const char *p = host; *p; ++p) {
    if (*p == '>')
      out += "&gt;";
    else
      out += *p;
  }
  return out;
}

// Fills the page in one pass, so that an inserted value is never scanned for placeholders.
char *fill(const char *page, Markup markup, const char *text, const char *host) {
  try {
    std::string out;
    for (const char *p = page; *p;) {
      if (std::strncmp(p, "@HOST@", 6) == 0) {
        out += host_value(host ? host : "127.0.0.1");
        p += 6;
      } else if (std::strncmp(p, "@TEXT@", 6) == 0) {
        append_text(out, text, markup);
        p += 6;
      } else {
        out += *p++;
      }
    }
    return qrx_str_ndup(out.data(), out.size());
  } catch (...) {
    return nullptr;
  }
}

} // namespace

char *qrx_client_error_page(const char *fault, int format, uint64_t deadline) {
  if (format < QRX_FORMAT_HTML || format > QRX_FORMAT_TEXT)
    return qrx_str_dup(fault);
  QrxScanQuery queries[] = {{QrxScanQuery::kText, "faultstring"},
                            {QrxScanQuery::kAttribute, "client", "host"}};
  qrx_xml_query_all(fault, queries, 2, {}, deadline);
  const char *text = queries[0].text.get();
  const char *host = queries[1].text.get();
  bool ranOut = (!text && queries[0].end == QrxParseEnd::kOutOfMemory) ||
                (!host && queries[1].end == QrxParseEnd::kOutOfMemory);
  char *page = nullptr;
  // A page without the text it should carry is no page: the fault itself stays.
  if (!ranOut) {
    if (format == QRX_FORMAT_HTML)
      page = fill(kHtmlPage, kHtml, text, host);
    else if (format == QRX_FORMAT_WML)
      page = fill(kWmlPage, kWml, text, host);
    else
      page = fill(kTextPage, kNone, text, host);
  }
  return page;
}

QrxRendering qrx_client_render(const char *answer, int requestFormat, int fault,
                               uint64_t deadline) {
  if (fault == 1)
    return {QrxText(qrx_client_error_page(answer, requestFormat, deadline)), 1};
  // An answer that could not be judged is not rendered rather than rendered as what it may not be.
  if (fault == -1)
    return {nullptr, -1};
  // One scan answers the fault test (unless the answer is judged already), the reply's format
  // and the htmldata texts, each as its own query would; the texts are dropped as soon as the
  // format turns out to be XML, everything else as soon as the answer turns out to be a fault (or
  // cannot be judged).
  enum { kFault, kFormat, kTexts };
  QrxScanQuery queries[] = {{QrxScanQuery::kPresence, "quorixfault"},
                            {QrxScanQuery::kAttribute, "replydata", "format"},
                            {QrxScanQuery::kCollect, "htmldata"}};
  queries[kFault].dropped = fault == 0;
  auto formatOf = [&]() {
    const char *name = queries[kFormat].text.get();
    return name ? qrx_xml_format_code(name, QRX_FORMAT_XML) : requestFormat;
  };
  qrx_xml_query_all(
      answer, queries, 3,
      [&](size_t index) {
        const QrxScanQuery &query = queries[index];
        const bool ranOut = query.end == QrxParseEnd::kOutOfMemory;
        if (index == kFault && (query.found || ranOut)) {
          queries[kFormat].dropped = true;
          queries[kTexts].dropped = true;
        } else if (index == kFormat && (ranOut || formatOf() == QRX_FORMAT_XML)) {
          queries[kTexts].dropped = true;
        }
      },
      deadline);
  if (fault != 0)
    fault = queries[kFault].found ? 1 : queries[kFault].end == QrxParseEnd::kOutOfMemory ? -1 : 0;

  QrxRendering rendering{nullptr, fault};
  // When memory runs out before the answer can be judged or its format read, it is not rendered
  // at all rather than rendered in a format that may be the wrong one.
  if (fault > 0) {
    rendering.text.reset(qrx_client_error_page(answer, requestFormat, deadline));
  } else if (fault == 0 &&
             (queries[kFormat].text || queries[kFormat].end != QrxParseEnd::kOutOfMemory)) {
    const int format = formatOf();
    if (format == QRX_FORMAT_XML)
      rendering.text = qrx_client_xml_body(answer, deadline);
    // No list for want of memory is not the empty text of a reply without htmldata.
    else if (queries[kTexts].list || queries[kTexts].end != QrxParseEnd::kOutOfMemory)
      rendering.text = qrx_client_join_texts(queries[kTexts].list.get());
  }
  return rendering;
}

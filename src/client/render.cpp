// SPDX-License-Identifier: MIT
#include "client/render.h"

#include <cstring>
#include <string>
#include <utility>

#include "client/body.h"
#include "quorix.h"
#include "util/escape.h"
#include "xml/attribute_bytes.h"
#include "xml/documents.h"
#include "xml/parser.h"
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
QrxText fill(const char *page, Markup markup, const char *text, const char *host) {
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

// The rule of raw mode: an error page in HTML, WML or plain text is what the caller asked for,
// and the call succeeds unless its failure has a code of its own; a fault kept as XML stays one.
int raw_code(int code, int format) {
  return format != QRX_FORMAT_XML && code == QUORIXTRY_AGAIN ? 0 : code;
}

// The server host of a document, or null.
QrxText server_host(const char *document, uint64_t deadline, QrxParseEnd *end) {
  QrxScanQuery query{QrxScanQuery::kAttribute, "server", "host"};
  *end = qrx_xml_query_all(document, &query, 1, {}, deadline);
  return std::move(query.text);
}

// The error page of qrx_client_error_page, and how its parse ended. When serverHost is given, a
// page that cannot be had leaves the fault's server host there, read in the page's own scan.
QrxText error_page(const char *fault, int format, uint64_t deadline, QrxText *serverHost,
                   QrxParseEnd *end) {
  *end = QrxParseEnd::kDone;
  if (format < QRX_FORMAT_HTML || format > QRX_FORMAT_TEXT) {
    QrxText copy = qrx_str_dup(fault);
    if (!copy && serverHost)
      *serverHost = server_host(fault, deadline, end);
    return copy;
  }
  QrxScanQuery queries[] = {{QrxScanQuery::kText, "faultstring"},
                            {QrxScanQuery::kAttribute, "client", "host"},
                            {QrxScanQuery::kAttribute, "server", "host"}};
  *end = qrx_xml_query_all(fault, queries, serverHost ? 3 : 2, {}, deadline);
  const char *text = queries[0].text.get();
  const char *host = queries[1].text.get();
  const bool unread = (!text && qrx_xml_end_unread(queries[0].end)) ||
                      (!host && qrx_xml_end_unread(queries[1].end));
  QrxText page;
  // A page without the text it should carry is no page: the fault itself stays.
  if (!unread) {
    if (format == QRX_FORMAT_HTML)
      page = fill(kHtmlPage, kHtml, text, host);
    else if (format == QRX_FORMAT_WML)
      page = fill(kWmlPage, kWml, text, host);
    else
      page = fill(kTextPage, kNone, text, host);
  }
  if (!page && serverHost)
    *serverHost = std::move(queries[2].text);
  return page;
}

} // namespace

QrxText qrx_client_error_page(const char *fault, int format, uint64_t deadline) {
  QrxParseEnd end;
  return error_page(fault, format, deadline, nullptr, &end);
}

QrxRendering qrx_client_render(const char *answer, QrxVerdict verdict, int requestFormat,
                               uint64_t deadline) {
  QrxRendering rendering;
  rendering.outcome.code =
      raw_code(verdict == QrxVerdict::kFault ? QUORIXTRY_AGAIN : 0, requestFormat);
  QrxParseEnd end;
  if (verdict == QrxVerdict::kFault) {
    rendering.outcome.text =
        error_page(answer, requestFormat, deadline, &rendering.serverHost, &end);
    rendering.late = end == QrxParseEnd::kLate;
    return rendering;
  }
  // One scan answers the reply's format, the htmldata texts and the server host, each as its own
  // query would; the texts are dropped as soon as the format turns out to be XML.
  enum { kFormat, kTexts, kServer };
  QrxScanQuery queries[] = {{QrxScanQuery::kAttribute, "replydata", "format"},
                            {QrxScanQuery::kCollect, "htmldata"},
                            {QrxScanQuery::kAttribute, "server", "host"}};
  auto formatOf = [&]() {
    const char *name = queries[kFormat].text.get();
    return name ? qrx_xml_format_code(name, QRX_FORMAT_XML) : requestFormat;
  };
  // A plain reply is read from its bytes; its texts are then had whatever the format says.
  if (kQrxXmlFromBytes && qrx_xml_attributes_from_bytes(answer, queries, 3))
    end = qrx_xml_end_by(deadline);
  else
    end = qrx_xml_query_all(
        answer, queries, 3,
        [&](size_t index) {
          if (index == kFormat &&
              (qrx_xml_end_unread(queries[kFormat].end) || formatOf() == QRX_FORMAT_XML))
            queries[kTexts].dropped = true;
        },
        deadline);

  // When a bound or memory stops the scan before the format can be read, the answer is not
  // rendered at all rather than rendered in a format that may be the wrong one.
  QrxText &text = rendering.outcome.text;
  if (queries[kFormat].text || !qrx_xml_end_unread(queries[kFormat].end)) {
    if (formatOf() == QRX_FORMAT_XML) {
      QrxParsedText body = qrx_client_xml_body(answer, deadline);
      text = std::move(body.text);
      rendering.late = body.end == QrxParseEnd::kLate;
    } else if (queries[kTexts].list || !qrx_xml_end_unread(queries[kTexts].end)) {
      // No list for want of memory, or because a bound stopped the scan, is not the empty text of
      // a reply without htmldata.
      text = qrx_client_join_texts(queries[kTexts].list.get());
    }
  }
  if (!text)
    rendering.serverHost = std::move(queries[kServer].text);
  rendering.late = rendering.late || end == QrxParseEnd::kLate;
  return rendering;
}

bool qrx_client_render_fault(QrxOutcome *fault, int format) {
  QrxText page(qrx_client_error_page(fault->text.get(), format));
  if (!page)
    return false;
  fault->text = std::move(page);
  fault->code = raw_code(fault->code, format);
  return true;
}

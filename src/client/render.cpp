#include "client/render.h"

#include <cstring>
#include <string>

#include "http/body.h"
#include "util/memory.h"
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

enum Markup { kNone, kHtml, kWml };

// The text as character data of the page's markup: a fault text from the Manager must never
// become markup in a page that a browser shows. WML also reads '$' as a variable reference.
std::string escaped(const char *text, Markup markup) {
  std::string out;
  if (!text)
    return out;
  if (markup == kNone)
    return text;
  for (const char *p = text; *p; ++p) {
    switch (*p) {
    case '&':
      out += "&amp;";
      break;
    case '<':
      out += "&lt;";
      break;
    case '>':
      out += "&gt;";
      break;
    case '"':
      out += "&quot;";
      break;
    case '\'':
      out += markup == kHtml ? "&#39;" : "&apos;";
      break;
    case '$':
      out += markup == kWml ? "$$" : "$";
      break;
    default:
      out += *p;
    }
  }
  return out;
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
        out += escaped(text, markup);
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

char *qrx_client_error_page(const char *fault, int format) {
  if (format < QRX_FORMAT_HTML || format > QRX_FORMAT_TEXT)
    return qrx_str_dup(fault);
  char *text = qrx_xml_element_text(fault, "faultstring");
  bool ranOut = !text && qrx_xml_query_ran_out();
  char *host = qrx_xml_attribute(fault, "client", "host");
  ranOut = ranOut || (!host && qrx_xml_query_ran_out());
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
  qrx_mem_free(text);
  qrx_mem_free(host);
  return page;
}

char *qrx_client_render(const char *text, const ClientSettings *settings) {
  if (!text)
    return nullptr;
  // When memory runs out before the answer can be judged or its format read, it is not rendered
  // at all rather than rendered in a format that may be the wrong one.
  int fault = qrx_xml_is_fault(text);
  if (fault < 0)
    return nullptr;
  if (fault)
    return qrx_client_error_page(text, settings->replyFormat);
  int format = settings->replyFormat;
  char *name = qrx_xml_attribute(text, "replydata", "format");
  if (!name && qrx_xml_query_ran_out())
    return nullptr;
  if (name)
    format = qrx_xml_format_code(name, QRX_FORMAT_XML);
  qrx_mem_free(name);
  return httpcli_reply_body(text, format);
}

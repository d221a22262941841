// SPDX-License-Identifier: MIT
#include "edit.h"

#include <cstdlib>

#include "util/escape.h"

namespace cli {
namespace {

bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.' || c == ':';
}

bool space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Offsets of the first start tag of element: its '<' and its closing '>'.
bool find_tag(const std::string &doc, const std::string &element, size_t *begin, size_t *close) {
  const std::string open = "<" + element;
  for (size_t at = doc.find(open); at != std::string::npos; at = doc.find(open, at + 1)) {
    size_t after = at + open.size();
    // A name that goes on is another element: looking for "server", "<serverlist" is passed over.
    if (after < doc.size() && name_char(doc[after]))
      continue;
    size_t end = after;
    // Tracks the open quote, so that a '>' inside an attribute value, as in <a b="x>y">, does not
    // end the tag.
    char quote = 0;
    for (; end < doc.size(); ++end) {
      char c = doc[end];
      if (quote) {
        if (c == quote)
          quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        break;
      }
    }
    if (end >= doc.size())
      return false;
    *begin = at;
    *close = end;
    return true;
  }
  return false;
}

} // namespace

// Adds no quotes itself; the callers here put them around the result.
std::string escape_attribute(const std::string &value) {
  std::string out;
  qrx_escape_append(out, value.data(), value.size(), QRX_ESCAPE_XML_ATTR);
  return out;
}

bool set_attribute(std::string *document, const std::string &element, const std::string &attribute,
                   const std::string &value) {
  std::string &doc = *document;
  size_t begin = 0, close = 0;
  if (!find_tag(doc, element, &begin, &close))
    return false;
  const std::string quoted = "\"" + escape_attribute(value) + "\"";
  // Starts just past '<' and the element name, then steps over one name="value" pair per round.
  size_t pos = begin + 1 + element.size();
  while (pos < close) {
    while (pos < close && space(doc[pos]))
      ++pos;
    size_t end = pos;
    while (end < close && name_char(doc[end]))
      ++end;
    // No name starts here, as at the '/' of an empty element: the attribute is absent and is added
    // below.
    if (end == pos)
      break;
    std::string name = doc.substr(pos, end - pos);
    size_t eq = doc.find('=', end);
    if (eq == std::string::npos || eq >= close)
      break;
    size_t start = eq + 1;
    while (start < close && space(doc[start]))
      ++start;
    if (start >= close)
      break;
    // The character at start is taken as the quote, so the value runs to its next occurrence,
    // whether single or double.
    size_t stop = doc.find(doc[start], start + 1);
    if (stop == std::string::npos || stop >= close)
      break;
    if (name == attribute) {
      // The span includes both quotes: for host='a' it is 3 characters, and the new value comes
      // back double-quoted.
      doc.replace(start, stop - start + 1, quoted);
      return true;
    }
    pos = stop + 1;
  }
  // Keeps an empty element closed: in <server/>, close is 8 and the '/' is at 7, so the attribute
  // goes in at 7 and gives <server host="h"/>.
  size_t at = (close > begin && doc[close - 1] == '/') ? close - 1 : close;
  doc.insert(at, " " + attribute + "=" + quoted);
  return true;
}

bool set_manager(std::string *document, const std::string &host) {
  if (set_attribute(document, "server", "host", host))
    return true;
  const std::string element = "<server host=\"" + escape_attribute(host) + "\"/>";
  size_t begin = 0, close = 0;
  // service is tried first, so the new element lands ahead of it when both are present.
  for (const char *before : {"service", "requestdata"}) {
    if (find_tag(*document, before, &begin, &close)) {
      document->insert(begin, element);
      return true;
    }
  }
  // An empty <quorixrequest/> has no inside to hold a child, so it is refused.
  if (!find_tag(*document, "quorixrequest", &begin, &close) || (*document)[close - 1] == '/')
    return false;
  document->insert(close + 1, element);
  return true;
}

std::string status_request(const std::string &host, const std::string &format) {
  return "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><vorel version=\"1.0\"><quorixrequest>"
         "<user sid=\"\"/><client origin=\"\" host=\"\"/><server host=\"" +
         escape_attribute(host) +
         "\"/><service name=\"quorix-internal\" entrypoint=\"status\"/><requestdata format=\"" +
         escape_attribute(format) + "\"></requestdata></quorixrequest></vorel>";
}

std::string reply_format(const std::string &name) {
  std::string lower;
  // Folds ASCII letters only, independent of the locale.
  for (char c : name)
    lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  if (lower == "xml" || lower == "html" || lower == "plain")
    return lower;
  if (lower == "wml" || lower == "vnd.wap.wml")
    return "vnd.wap.wml";
  if (lower == "text")
    return "plain";
  return "";
}

std::string fault_text(const std::string &document) {
  size_t begin = 0, close = 0;
  if (!find_tag(document, "faultstring", &begin, &close) || document[close - 1] == '/')
    return "";
  // Searched without its '>', so an end tag with space before the '>' is found too.
  size_t end = document.find("</faultstring", close + 1);
  if (end == std::string::npos)
    return "";
  const std::string raw = document.substr(close + 1, end - close - 1);
  std::string text;
  for (size_t i = 0; i < raw.size(); ++i) {
    size_t semi = raw[i] == '&' ? raw.find(';', i) : std::string::npos;
    // A reference has at most 7 characters between '&' and ';'. With a longer gap, or no ';', the
    // '&' is kept as plain text.
    if (semi == std::string::npos || semi - i > 8) {
      text += raw[i];
      continue;
    }
    const std::string name = raw.substr(i + 1, semi - i - 1);
    char c = 0;
    if (name == "amp")
      c = '&';
    else if (name == "lt")
      c = '<';
    else if (name == "gt")
      c = '>';
    else if (name == "quot")
      c = '"';
    else if (name == "apos")
      c = '\'';
    else if (name.size() > 1 && name[0] == '#') {
      // Skips "#x" or "#" before the digits: both "#x41" and "#65" give 65, the letter A.
      long value = name[1] == 'x' ? std::strtol(name.c_str() + 2, nullptr, 16)
                                  : std::strtol(name.c_str() + 1, nullptr, 10);
      // Only values that fit one byte are resolved: &#233; becomes the byte 0xE9, while &#8364;
      // stays as written.
      c = value > 0 && value < 256 ? static_cast<char>(value) : 0;
    }
    // An unresolved reference keeps its '&', and its other characters follow in later rounds.
    if (!c) {
      text += raw[i];
      continue;
    }
    text += c;
    // Continues after the ';' without reading the result again, so &amp;lt; becomes &lt; and not
    // '<'.
    i = semi;
  }
  // The fault text goes on one line of a message.
  for (char &c : text)
    if (c == '\n' || c == '\r' || c == '\t')
      c = ' ';
  return text;
}

} // namespace cli

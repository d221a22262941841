// SPDX-License-Identifier: MIT
#include "xml/documents.h"

#include <cstdio>

#include "util/strings.h"

namespace {

// Fills two printf-style templates with endpoint names to make fault and status request documents,
// and maps format codes to names and back. A fault with a numeric code has its number turned into
// text first, then takes the same path as one whose code is text already. The formatted result is
// returned as it comes, so a null reaches the caller.
const char kFaultTemplate[] =
    "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><vorel version=\"1.0\"><quorixfault>"
    "<user sid=\"\"/><client origin=\"%s\" host=\"%s\"/><server host=\"%s\"/>"
    "<service name=\"quorix-internal\" entrypoint=\"error\"/>"
    "<faultstring>%s</faultstring><faultcode>%s</faultcode></quorixfault></vorel>";

// The nine conversions are matched by position with the arguments in qrx_xml_status_doc, so a
// change of order or type here must be made there too.
const char kStatusTemplate[] =
    "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><vorel version=\"1.0\"><quorixrequest>"
    "<user sid=\"%s\"/><client origin=\"%s\" host=\"%s\"/><server host=\"%s:%u\"/>"
    "<service name=\"%s\" entrypoint=\"%s\"/><requestdata format=\"%s\">%s</requestdata>"
    "</quorixrequest></vorel>";

// A null pointer is no valid argument for %s, so absent endpoint names pass through here first.
const char *or_empty(const char *text) { return text ? text : ""; }

// The name written into a status request for a format code; "xml" for an unknown code.
const char *format_name(int format) {
  switch (format) {
  case QRX_FORMAT_HTML:
    return "html";
  case QRX_FORMAT_WML:
    return "vnd.wap.wml";
  case QRX_FORMAT_TEXT:
    return "plain";
  default:
    return "xml";
  }
}

} // namespace

QrxText qrx_xml_fault_doc(const EndpointNames *names, const char *text, int code) {
  // The longest 32-bit value, -2147483648, takes 11 characters and a terminator, so 16 bytes hold
  // any code.
  char number[16];
  snprintf(number, sizeof number, "%d", code);
  return qrx_xml_manager_fault_doc(names, text, number);
}

QrxText qrx_xml_manager_fault_doc(const EndpointNames *names, const char *text, const char *code) {
  const char *origin = or_empty(names->origin);
  const char *client = or_empty(names->clientHost);
  const char *manager = or_empty(names->managerHost);
  return qrx_str_format(kFaultTemplate, origin, client, manager, text, code);
}

QrxText qrx_xml_status_doc(int format, const EndpointNames *names, uint16_t port) {
  const char *origin = or_empty(names->origin);
  const char *client = or_empty(names->clientHost);
  const char *manager = or_empty(names->managerHost);
  const char *service = "quorix-internal";
  const char *entrypoint = "status";
  const char *name = format_name(format);
  return qrx_str_format(kStatusTemplate, "", origin, client, manager, static_cast<unsigned>(port),
                        service, entrypoint, name, "");
}

int qrx_xml_format_code(const char *name, int fallback) {
  // Names must be in lower case, since only the caller's letters are folded. Each name that
  // format_name writes is listed, so it maps back to its code.
  static const struct {
    const char *name;
    int code;
  } accepted[] = {
      {"xml", QRX_FORMAT_XML}, {"html", QRX_FORMAT_HTML},  {"vnd.wap.wml", QRX_FORMAT_WML},
      {"wml", QRX_FORMAT_WML}, {"plain", QRX_FORMAT_TEXT}, {"text", QRX_FORMAT_TEXT},
  };
  if (!name)
    return fallback;
  // Compared without a lower-case copy, so that a format name can never be mistaken for an
  // unknown one because memory ran out.
  for (const auto &entry : accepted) {
    const char *a = name;
    const char *b = entry.name;
    while (*a && (*a >= 'A' && *a <= 'Z' ? *a - 'A' + 'a' : *a) == *b) {
      ++a;
      ++b;
    }
    // Both strings must end together: "HTML" matches "html", while "htm" stops before the "l" and
    // "xmls" runs past "xml".
    if (*a == '\0' && *b == '\0')
      return entry.code;
  }
  return fallback;
}

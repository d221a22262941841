// SPDX-License-Identifier: MIT
#include "answers.h"

#include <vector>

#include "document.h"

namespace demo {
namespace {

// Turns a request and a Status into an Answer, the bytes to send and a log line, without touching
// a socket or keeping state between calls. answer_head looks at path, method and framing, and its
// rejections go out through refusal as plain text. When it returns false, answer_request takes
// over once the body is read: it unwraps the envelope, parses the document inside, settles the
// format and builds the status or an echo. Requests that fail on that way, and bytes that never
// parsed as a request, end in fault.
const char kName[] = "quorix-demo-manager";
const char kVersion[] = "1.0.0";
// The fault code of every request the demo Manager cannot read.
const int kUnreadable = 400;
// The one path the client library posts to.
const char kPath[] = "/quorix/manager/soap/";

// Changes ASCII letters only, whatever the locale; other bytes pass through unchanged.
std::string lower(std::string text) {
  for (char &c : text)
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// label is not owned: it must point to text that outlives the row, as the literals in rows() do.
struct Row {
  const char *label;
  std::string value;
};

// Shared by the html, wml and plain forms, while status_xml builds its own elements, so a new
// figure has to be added in both. Values are raw here; escaping is left to the code that writes
// each format.
std::vector<Row> rows(const Status &s) {
  return {{"Manager", std::string(kName) + " " + kVersion},
          {"Listening on", s.listen},
          {"Up for", std::to_string(s.uptime_s) + " s"},
          {"Requests served", std::to_string(s.requests)},
          {"Open connections", std::to_string(s.active)},
          {"State", "running"}};
}

// The status as reply data: XML content, or the htmldata pieces of a page.
std::string status_xml(const Status &s) {
  return "<status><manager name=\"" + wire::escape(kName) + "\" version=\"" + kVersion +
         "\"/><listen>" + wire::escape(s.listen) + "</listen><uptime unit=\"s\">" +
         std::to_string(s.uptime_s) + "</uptime><requests>" + std::to_string(s.requests) +
         "</requests><connections>" + std::to_string(s.active) +
         "</connections><state>running</state></status>";
}

// Expects a name from canonical_format: anything but "html" and "vnd.wap.wml", even "xml", comes
// out as plain text.
std::vector<std::string> status_pieces(const std::string &format, const Status &s) {
  std::vector<std::string> pieces;
  if (format == "html") {
    pieces.push_back("<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01//EN\" "
                     "\"http://www.w3.org/TR/html4/strict.dtd\">\n"
                     "<HTML lang=\"en\">\n<HEAD>\n<TITLE>Quorix Manager status</TITLE>\n</HEAD>\n"
                     "<BODY>\n<H1>Quorix Manager status</H1>\n<TABLE>\n");
    for (const Row &row : rows(s))
      pieces.push_back("<TR><TH>" + wire::escape(row.label) + "</TH><TD>" +
                       wire::escape(row.value) + "</TD></TR>\n");
    pieces.push_back("</TABLE>\n</BODY>\n</HTML>\n");
  } else if (format == "vnd.wap.wml") {
    pieces.push_back("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>"
                     "<!DOCTYPE wml PUBLIC \"-//WAPFORUM//DTD WML 1.2//EN\" "
                     "\"http://www.wapforum.org/DTD/wml12.dtd\">"
                     "<wml><card id=\"status\" title=\"Quorix Manager status\"><p>");
    for (const Row &row : rows(s)) {
      std::string value = wire::escape(row.value);
      std::string safe; // WML reads '$' as a variable reference
      for (char c : value)
        safe += c == '$' ? std::string("$$") : std::string(1, c);
      // Labels are fixed strings without '$', so only the value needs the doubling: "a$b" is
      // written as "a$$b".
      pieces.push_back(wire::escape(row.label) + ": " + safe + "<br/>");
    }
    pieces.push_back("</p></card></wml>");
  } else {
    pieces.push_back("Quorix Manager status\n");
    for (const Row &row : rows(s))
      pieces.push_back(std::string(row.label) + ": " + row.value + "\n");
  }
  return pieces;
}

wire::Names reply_names(const wire::RequestDocument &doc, const Status &s) {
  wire::Names names;
  names.sid = doc.sid;
  names.client_host = doc.client_host;
  names.server_host = s.listen;
  // With no service in the request, the default of wire::Names stays in place.
  if (!doc.service.empty())
    names.service = doc.service;
  return names;
}

// With the default 200 the fault travels as an ordinary SOAP answer; any other status takes the
// branch that wraps the envelope itself. The reason phrase there is fixed, so it suits only 400.
// The code inside the fault document is kUnreadable either way.
Answer fault(const std::string &why, const wire::Names &names, int http_status = 200) {
  std::string text = "Cannot read request: " + why + ".";
  std::string document = wire::fault_document(text, kUnreadable, names);
  Answer answer;
  answer.bytes = http_status == 200 ? wire::soap_answer(document)
                                    : wire::http_answer(http_status, "Bad Request",
                                                        "text/xml; charset=\"iso-8859-1\"",
                                                        wire::envelope(document));
  answer.summary = "fault: " + why;
  return answer;
}

Answer refusal(int status, const std::string &reason, const std::string &text,
               const wire::Request &head, const std::string &extra_headers = "") {
  Answer answer;
  answer.bytes = wire::status_answer(status, reason, "text/plain; charset=\"iso-8859-1\"",
                                     text + "\n", extra_headers, head.method != "HEAD");
  answer.summary = std::to_string(status) + " " + reason + ": " + head.method + " " + head.target;
  return answer;
}

} // namespace

std::string name_and_version() { return std::string(kName) + " " + kVersion; }

bool answer_head(const wire::Request &head, Answer *answer) {
  // An exact comparison, made before the method check: a GET on another path gets 404, not 405,
  // and so does the right path with a query string added.
  if (head.target != kPath) {
    *answer =
        refusal(404, "Not Found", std::string("This Manager answers on ") + kPath + " only.", head);
    return true;
  }
  // Checked before the framing, so that a GET without a body gets 405 rather than 411.
  if (head.method != "POST") {
    *answer = refusal(405, "Method Not Allowed", "This Manager answers POST only.", head,
                      "Allow: POST\n");
    return true;
  }
  wire::Framing framing = wire::request_framing(head);
  if (framing == wire::Framing::Invalid) {
    *answer = refusal(400, "Bad Request",
                      "The request body is framed neither by Content-Length nor as chunked.", head);
    return true;
  }
  if (framing == wire::Framing::None) {
    *answer =
        refusal(411, "Length Required", "A request needs Content-Length or a chunked body.", head);
    return true;
  }
  return false;
}

std::string canonical_format(bool has_format, const std::string &asked) {
  // A missing format differs from an empty one: has_format with "" falls through to "html".
  if (!has_format)
    return "xml";
  std::string name = lower(asked);
  if (name == "xml")
    return "xml";
  if (name == "vnd.wap.wml" || name == "wml")
    return "vnd.wap.wml";
  if (name == "plain" || name == "text")
    return "plain";
  return "html"; // what the client library makes of a name it does not know
}

Answer answer_request(const wire::Request &request, const Status &status) {
  // Until the document is parsed only the server host is known, so faults before that carry no sid
  // or client host from the request.
  wire::Names names;
  names.server_host = status.listen;
  if (request.method != "POST")
    return fault("the method is " + request.method + ", not POST", names, 400);
  std::string document;
  if (!wire::envelope_document(request.body, &document))
    return fault("no SOAP envelope around a document", names);
  wire::RequestDocument doc;
  std::string why;
  if (!wire::read_request_document(document, &doc, &why))
    return fault(why, names);
  names = reply_names(doc, status);

  const std::string format = canonical_format(doc.has_format, doc.format);
  std::string reply;
  Answer answer;
  // The match is case-sensitive: "Status" is echoed like any other entrypoint.
  if (doc.entrypoint == "status") {
    reply = format == "xml"
                ? wire::reply_document(format, status_xml(status), names)
                : wire::html_reply_document(format, status_pieces(format, status), names);
    answer.summary = "status " + format + ": reply";
  } else {
    if (format == "xml") {
      // The data goes back into XML, so its references stay as the client wrote them.
      reply = wire::reply_document(format, doc.data, names);
    } else {
      std::string text; // the data as the client wrote it, its references resolved
      // If the references cannot be resolved, the raw data replaces whatever is in text, and the
      // client still gets an echo.
      if (!wire::unescape(doc.data, &text))
        text = doc.data;
      reply = wire::html_reply_document(format, {text}, names);
    }
    // Counts the data as received, before references are resolved: "&amp;" counts as 5 bytes even
    // where the reply shows one character.
    answer.summary = "echo " + format + ": reply with " + std::to_string(doc.data.size()) +
                     " bytes of request data";
  }
  answer.bytes = wire::soap_answer(reply);
  return answer;
}

// Nothing parsed is available here, so the names hold just the listening address, and the fault
// goes out with HTTP status 400.
Answer answer_unreadable(const std::string &why, const Status &status) {
  wire::Names names;
  names.server_host = status.listen;
  return fault(why, names, 400);
}

} // namespace demo

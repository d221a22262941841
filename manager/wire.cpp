// SPDX-License-Identifier: MIT
#include "wire.h"

#include "http_text.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>

namespace wire {
namespace {

// Turns the bytes of a socket into one parsed request and builds the answers sent back.
// read_request adds what receive_more gets to one growing string and runs parse_request over the
// whole of it each time, until that reports an end or the stream stops. envelope_document then
// takes the un-escaped document out of the body. In the other direction the document builders
// share names_prefix, soap_answer wraps their result in envelope and http_answer, and send_all
// writes it out. No state is kept between calls.
const char kDeclaration[] = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>";
const char kEnvelopeStart[] =
    "<SOAP-ENV:Envelope SOAP-ENV:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\" "
    "xmlns:SOAP-ENC=\"http://schemas.xmlsoap.org/soap/encoding/\" "
    "xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/encoding/\" "
    "xmlns:xsd=\"http://www.w3.org/1999/XMLSchema/\" "
    "xmlns:xsi=\"http://www.w3.org/1999/XMLSchema/instance/\">";
const char kBodyStart[] = "<SOAP-ENV:Body";
const char kBodyEnd[] = "</SOAP-ENV:Body>";

bool same_name(const std::string &a, const std::string &b) {
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i]))
      return false;
  return true;
}

// The next line from pos (without its LF or CR LF); false when no LF follows yet.
bool next_line(const std::string &bytes, size_t *pos, std::string *line) {
  size_t lf = bytes.find('\n', *pos);
  if (lf == std::string::npos)
    return false;
  // The test lf > *pos stops an empty line from looking at the byte before its own start. For
  // "ab\r\n" from 0, lf is 3 and end is 2, so the line is "ab" and the next one starts at 4.
  size_t end = (lf > *pos && bytes[lf - 1] == '\r') ? lf - 1 : lf;
  line->assign(bytes, *pos, end - *pos);
  *pos = lf + 1;
  return true;
}

// The value of a character reference body ("#38", "#x26"), or -1.
long reference_value(const std::string &name) {
  if (name.size() < 2 || name[0] != '#')
    return -1;
  bool hex = name[1] == 'x';
  size_t i = hex ? 2 : 1;
  // "#" and "#x" with no digits after them are refused here, not read as zero.
  if (i >= name.size())
    return -1;
  long value = 0;
  for (; i < name.size(); ++i) {
    char c = lower(name[i]);
    int digit;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (hex && c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else
      return -1;
    value = value * (hex ? 16 : 10) + digit;
    // Testing after each digit keeps value from overflowing however long the text is. "#x26" goes
    // 2, then 2 * 16 + 6 = 38; "#256" is refused at its last digit.
    if (value > 255)
      return -1;
  }
  return value;
}

// Leaves the vorel and kind elements open, so each caller must append both end tags. kind is
// written as it stands, while the names are escaped.
std::string names_prefix(const char *kind, const Names &names) {
  return std::string(kDeclaration) + "<vorel version=\"1.0\"><" + kind + "><user sid=\"" +
         escape(names.sid) + "\"/><client host=\"" + escape(names.client_host) +
         "\"/><server host=\"" + escape(names.server_host) + "\"/><service name=\"" +
         escape(names.service) + "\"/>";
}

// Ends a read that did not complete: the request keeps only the bytes seen.
Read give_up(Read outcome, std::string *bytes, Request *out) {
  *out = Request();
  // Takes the caller's bytes away, so this must be the last use of them.
  out->raw = std::move(*bytes);
  return outcome;
}

} // namespace

// Folds ASCII letters only, so the result does not depend on the locale.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string trim(const std::string &text) {
  size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos)
    return std::string();
  size_t end = text.find_last_not_of(" \t");
  return text.substr(begin, end - begin + 1);
}

// Content-Length as a plain decimal; false for anything else.
bool parse_length(const std::string &text, size_t *length) {
  // Twelve digits at most keep value below 10^12, so a 64-bit size_t cannot wrap in the loop.
  if (text.empty() || text.size() > 12)
    return false;
  size_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9')
      return false;
    value = value * 10 + static_cast<size_t>(c - '0');
  }
  *length = value;
  return true;
}

// Exactly two spaces are accepted. In "POST / HTTP/1.1" they stand at 4 and 6, which gives the
// target one character from 5. The fields are set before the last check, so after false *out may
// be partly filled.
bool parse_request_line(const std::string &line, Request *out) {
  size_t first = line.find(' ');
  size_t second = first == std::string::npos ? first : line.find(' ', first + 1);
  if (second == std::string::npos || line.find(' ', second + 1) != std::string::npos)
    return false;
  out->method = line.substr(0, first);
  out->target = line.substr(first + 1, second - first - 1);
  out->version = line.substr(second + 1);
  return !out->method.empty() && !out->target.empty() && out->version.compare(0, 5, "HTTP/") == 0;
}

int64_t now_ms() {
  using namespace std::chrono;
  // The steady clock does not follow changes of the wall clock, so a deadline built on it keeps
  // its distance.
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Appends the bytes of one successful recv, at most one chunk, and returns. Truncated here only
// means that the peer has ended the stream; read_request decides whether that is an error.
Read receive_more(int fd, int64_t deadline, std::string *bytes) {
  for (;;) {
    int wait = -1;
    if (deadline >= 0) {
      // Worked out afresh on every round, so a wait interrupted by a signal goes on with the time
      // left and not with the full timeout.
      int64_t left = deadline - now_ms();
      if (left <= 0)
        return Read::TimedOut;
      wait = static_cast<int>(left);
    }
    pollfd p{fd, POLLIN, 0};
    int ready = poll(&p, 1, wait);
    if (ready < 0 && errno == EINTR)
      continue;
    if (ready < 0)
      return Read::Failed;
    if (ready == 0)
      return Read::TimedOut;
    char chunk[16384];
    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return Read::Failed;
    if (n == 0)
      return Read::Truncated;
    bytes->append(chunk, static_cast<size_t>(n));
    return Read::Complete;
  }
}

const std::string *Request::header(const std::string &name) const {
  for (const auto &h : headers)
    if (same_name(h.first, name))
      return &h.second;
  return nullptr;
}

// Starts again from the first byte on every call and fills a local Request, so *out stays
// untouched unless the result is Complete.
Parse parse_request(const std::string &bytes, bool at_eof, Request *out) {
  Request request;
  size_t pos = 0;
  std::string line;
  // A block that has not ended is refused once the bytes exceed the limit, so a peer cannot make
  // the buffer grow without end. One that did end is measured by pos after the loop.
  if (!next_line(bytes, &pos, &line))
    return bytes.size() > kMaxHeaderBlock ? Parse::Malformed : Parse::Incomplete;
  if (!parse_request_line(line, &request))
    return Parse::Malformed;
  for (;;) {
    if (!next_line(bytes, &pos, &line))
      return bytes.size() > kMaxHeaderBlock ? Parse::Malformed : Parse::Incomplete;
    if (line.empty())
      break;
    size_t colon = line.find(':');
    // A line without a colon is refused, and so is one with an empty name. Only the value is
    // trimmed; blanks before the colon stay part of the name.
    if (colon == 0 || colon == std::string::npos)
      return Parse::Malformed;
    request.headers.emplace_back(line.substr(0, colon), trim(line.substr(colon + 1)));
  }
  if (pos > kMaxHeaderBlock)
    return Parse::Malformed;

  const std::string *length_text = request.header("Content-Length");
  if (length_text) {
    size_t length = 0;
    if (!parse_length(*length_text, &length) || length > kMaxBody)
      return Parse::Malformed;
    // pos never passes bytes.size(), so the subtraction cannot wrap. Bytes beyond length are left
    // out of body but remain in raw.
    if (bytes.size() - pos < length)
      return Parse::Incomplete;
    request.body.assign(bytes, pos, length);
  } else {
    // Without a length only the end of the stream can complete the request, so until then the size
    // limit is the one reason to stop.
    if (!at_eof)
      return bytes.size() - pos > kMaxBody ? Parse::Malformed : Parse::Incomplete;
    request.body.assign(bytes, pos, std::string::npos);
  }
  request.raw = bytes;
  *out = std::move(request);
  return Parse::Complete;
}

Read read_request(int fd, Request *out, int timeout_ms) {
  // Fixed once for the whole request, so a peer that sends a byte at a time does not extend it. A
  // timeout of 0 gives TimedOut before anything is received.
  const int64_t deadline = timeout_ms < 0 ? -1 : now_ms() + timeout_ms;
  std::string bytes;
  bool at_eof = false;
  for (;;) {
    Parse state = parse_request(bytes, at_eof, out);
    if (state == Parse::Complete)
      return Read::Complete;
    if (state == Parse::Malformed)
      return give_up(Read::Malformed, &bytes, out);
    if (at_eof)
      return give_up(bytes.empty() ? Read::Closed : Read::Truncated, &bytes, out);

    const Read got = receive_more(fd, deadline, &bytes);
    // The end of the stream is not yet a failure: one more parse with at_eof set can complete a
    // body that has no Content-Length. Only if that parse is still Incomplete does the read end as
    // Closed or Truncated.
    if (got == Read::Truncated)
      at_eof = true;
    else if (got != Read::Complete)
      return give_up(got, &bytes, out);
  }
}

// Works in one pass over the input, so the ampersands it writes are not escaped again.
std::string escape(const std::string &text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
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
      out += "&apos;";
      break;
    default:
      out += c;
    }
  }
  return out;
}

bool unescape(const std::string &text, std::string *out) {
  std::string result;
  result.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '&') {
      result += text[i];
      continue;
    }
    size_t semi = text.find(';', i + 1);
    // Allows at most nine characters between the ampersand and the semicolon, so a stray ampersand
    // is not paired with a distant semicolon.
    if (semi == std::string::npos || semi - i > 10)
      return false;
    std::string name = text.substr(i + 1, semi - i - 1);
    if (name == "amp")
      result += '&';
    else if (name == "lt")
      result += '<';
    else if (name == "gt")
      result += '>';
    else if (name == "quot")
      result += '"';
    else if (name == "apos")
      result += '\'';
    else {
      long value = reference_value(name);
      if (value < 0)
        return false;
      result += static_cast<char>(static_cast<unsigned char>(value));
    }
    // Goes on after the semicolon, so a resolved character is not read again: "&amp;lt;" becomes
    // "&lt;" and not "<".
    i = semi;
  }
  *out = std::move(result);
  return true;
}

std::string envelope(const std::string &document) {
  return std::string(kDeclaration) + kEnvelopeStart + "<SOAP-ENV:Body>" + escape(document) +
         kBodyEnd + "</SOAP-ENV:Envelope>";
}

bool envelope_document(const std::string &envelope, std::string *document) {
  size_t start = envelope.find(kBodyStart);
  while (start != std::string::npos) {
    // sizeof counts the terminating NUL, hence the - 1: the tag text is 14 characters and next is
    // the one after it. The test passes over longer names that merely begin with the same text.
    char next = start + sizeof kBodyStart - 1 < envelope.size()
                    ? envelope[start + sizeof kBodyStart - 1]
                    : '\0';
    if (next == '>' || next == ' ' || next == '/')
      break;
    start = envelope.find(kBodyStart, start + 1);
  }
  if (start == std::string::npos)
    return false;
  size_t close = envelope.find('>', start);
  if (close == std::string::npos)
    return false;
  // An element closed in its own start tag carries an empty document, which is a success and not a
  // missing body.
  if (envelope[close - 1] == '/') {
    document->clear();
    return true;
  }
  size_t end = envelope.find(kBodyEnd, close + 1);
  if (end == std::string::npos)
    return false;
  std::string text = envelope.substr(close + 1, end - close - 1);
  // The document travels as escaped text, so a raw '<' means that the body holds real elements.
  if (text.find('<') != std::string::npos)
    return false;
  return unescape(text, document);
}

std::string http_answer(int status, const std::string &reason, const std::string &content_type,
                        const std::string &body, const char *eol,
                        const std::string &extra_headers) {
  char status_line[64];
  // Only the number is formatted into the fixed buffer; reason is appended as a string, so its
  // length does not matter here.
  std::snprintf(status_line, sizeof status_line, "HTTP/1.1 %d ", status);
  return status_line + reason + eol + extra_headers + "Content-Type: " + content_type + eol +
         "Content-Length: " + std::to_string(body.size()) + eol + "Connection: close" + eol + eol +
         body;
}

std::string soap_answer(const std::string &document) {
  // The charset agrees with the encoding named in kDeclaration.
  return http_answer(200, "OK", "text/xml; charset=\"iso-8859-1\"", envelope(document));
}

std::string reply_document(const std::string &format, const std::string &content,
                           const Names &names) {
  return names_prefix("quorixreply", names) + "<replydata format=\"" + escape(format) +
         "\" origin=\"\" entrypoint=\"\" status=\"ok\">" + content +
         "</replydata></quorixreply></vorel>";
}

std::string html_reply_document(const std::string &format, const std::vector<std::string> &pieces,
                                const Names &names) {
  std::string content;
  // With no pieces the replydata element is simply empty.
  for (const auto &piece : pieces)
    content += "<htmldata>" + escape(piece) + "</htmldata>";
  return reply_document(format, content, names);
}

std::string fault_document(const std::string &text, int code, const Names &names) {
  return names_prefix("quorixfault", names) + "<faultstring>" + escape(text) +
         "</faultstring><faultcode>" + std::to_string(code) + "</faultcode></quorixfault></vorel>";
}

bool send_all(int fd, const char *data, size_t length) {
  while (length > 0) {
    // send may take only part of the data, so the loop moves on by n. With MSG_NOSIGNAL a closed
    // peer shows up as an error return instead of a SIGPIPE that could end the process.
    ssize_t n = send(fd, data, length, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

} // namespace wire

#include "http/exchange.h"

#include <climits>
#include <cstring>

#include "util/strings.h"
#include "xml/envelope.h"

namespace {

const char kRequestHeader[] = "POST /quorix/manager/soap/ HTTP/1.1\n"
                              "User-Agent: Vantorell Quorix/8.03.00.40 (Microsoft Windows)\n"
                              "Host: %s\n"
                              "Connection: close\n"
                              "Content-Type: text/xml; charset=\"iso-8859-1\"\n"
                              "Content-Length: %lu\n"
                              "SOAPAction: /quorix/internal/request\n"
                              "\n";

const char kXmlDeclaration[] = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>";

const char kTimeoutFault[] = "Request timeout or incomplete replydata.";
const char kVersionFault[] = "Invalid HTTP version sent from server.";
const char kStatusFault[] = "HTTP fault, probably talking to unknown server.";
const char kNoBodyFault[] = "No HTTP body sent from server.";
const int kHttpClientCode = 2002;

// The status line is "HTTP/1.1" and one more character; the status starts after them.
const size_t kStatusOffset = 9;
// Header lines are read in pieces of at most this many bytes.
const size_t kLineMax = 256;

HttpAnswer failure(const char *message, int code) {
  return HttpAnswer{HttpAnswer::kFailure, 0, message, code};
}

// The number at from as atoi reads it (white space, optional sign, digits), kept within int.
int leading_number(const char *bytes, size_t from, size_t length) {
  size_t at = from;
  while (at < length && (bytes[at] == ' ' || (bytes[at] >= '\t' && bytes[at] <= '\r')))
    ++at;
  const bool negative = at < length && bytes[at] == '-';
  if (at < length && (bytes[at] == '-' || bytes[at] == '+'))
    ++at;
  long long value = 0;
  for (; at < length && bytes[at] >= '0' && bytes[at] <= '9'; ++at) {
    value = value * 10 + (bytes[at] - '0');
    if (value > static_cast<long long>(INT_MAX) + 1)
      value = static_cast<long long>(INT_MAX) + 1;
  }
  if (negative)
    return static_cast<int>(-value);
  return value > INT_MAX ? INT_MAX : static_cast<int>(value);
}

// The bytes are read as the text they hold: a NUL byte ends them as their end does. Only the
// bytes the reading reaches are looked at, so a large body costs nothing here.
struct Bytes {
  const char *data;
  size_t length;
  bool ends(size_t at) const { return at >= length || data[at] == '\0'; }
};

// Where the body starts after the header block, or 0 when no bare empty line ends the block or
// nothing follows it. The header is walked in pieces as the line reader gives them: up to and
// including a line feed, at most kLineMax bytes, so a piece that is a line feed alone ends it.
size_t body_start(const Bytes &bytes) {
  size_t at = kStatusOffset;
  while (!bytes.ends(at)) {
    size_t piece = 0;
    while (piece < kLineMax) {
      const char c = bytes.data[at + piece++];
      if (c == '\n' || bytes.ends(at + piece))
        break;
    }
    const bool emptyLine = piece == 1 && bytes.data[at] == '\n';
    at += piece;
    if (emptyLine)
      return bytes.ends(at) ? 0 : at;
  }
  return 0;
}

} // namespace

QrxText httpcli_build_request(const char *document, const char *peerAddress) {
  if (!peerAddress)
    return nullptr;
  QrxText envelope(qrx_xml_soap_wrap(document));
  if (!envelope)
    return nullptr;
  const size_t envelopeLength = std::strlen(envelope.get());
  QrxText header(
      qrx_str_format(kRequestHeader, peerAddress, static_cast<unsigned long>(envelopeLength)));
  if (!header)
    return nullptr;
  // The envelope is appended by a plain copy: the formatter would write it byte by byte.
  const size_t headerLength = std::strlen(header.get());
  char *text =
      static_cast<char *>(qrx_mem_realloc(header.get(), headerLength + envelopeLength + 1));
  if (!text)
    return nullptr;
  header.release();
  std::memcpy(text + headerLength, envelope.get(), envelopeLength + 1);
  return QrxText(text);
}

HttpAnswer httpcli_read_answer(const char *data, size_t length) {
  const Bytes bytes{data, data ? length : 0};
  if (bytes.ends(0))
    return failure(kTimeoutFault, kHttpClientCode);
  static const char kVersion[] = "HTTP/1.1";
  for (size_t at = 0; at < sizeof kVersion - 1; ++at)
    if (bytes.ends(at) || data[at] != kVersion[at])
      return failure(kVersionFault, kHttpClientCode);

  // An answer that ends before the status has none, and so no status 200 either.
  const bool hasStatus = !bytes.ends(kStatusOffset - 1) && !bytes.ends(kStatusOffset);
  if (!hasStatus || length < kStatusOffset + 3 ||
      std::memcmp(data + kStatusOffset, "200", 3) != 0) {
    // A Manager may send its own document with an error status; it is judged as any reply.
    const size_t text = strnlen(data, length);
    const void *xml = memmem(data, text, kXmlDeclaration, sizeof kXmlDeclaration - 1);
    if (xml)
      return HttpAnswer{HttpAnswer::kDocument,
                        static_cast<size_t>(static_cast<const char *>(xml) - data), nullptr, 0};
    return failure(kStatusFault, hasStatus ? leading_number(data, kStatusOffset, text) : 0);
  }

  const size_t body = body_start(bytes);
  if (body == 0)
    return failure(kNoBodyFault, kHttpClientCode);
  return HttpAnswer{HttpAnswer::kBody, body, nullptr, 0};
}

QrxText httpcli_answer_text(QrxText answer, const HttpAnswer &read, uint64_t deadline) {
  if (!answer || read.kind == HttpAnswer::kFailure)
    return nullptr;
  if (read.kind == HttpAnswer::kDocument)
    return QrxText(qrx_str_dup(answer.get() + read.offset));
  // The unwrapped body is written into the answer's own block, which it takes over.
  return QrxText(qrx_xml_soap_body_in_place(answer.release(), read.offset, "SOAP-ENV:Envelope",
                                            "SOAP-ENV:Body", deadline));
}

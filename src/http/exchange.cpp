#include "http/exchange.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "util/memory.h"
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

// The number at text as atoi reads it (white space, optional sign, digits), kept within int.
int leading_number(const char *text) {
  while (*text == ' ' || (*text >= '\t' && *text <= '\r'))
    ++text;
  bool negative = *text == '-';
  if (*text == '-' || *text == '+')
    ++text;
  long long value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    value = value * 10 + (*text - '0');
    if (value > static_cast<long long>(INT_MAX) + 1)
      value = static_cast<long long>(INT_MAX) + 1;
  }
  if (negative)
    return static_cast<int>(-value);
  return value > INT_MAX ? INT_MAX : static_cast<int>(value);
}

// Where the body starts after the header block, or null when no bare empty line ends the block
// or nothing follows it.
const char *body_start(const char *answer) {
  char line[kLineMax + 1];
  const char *cursor = answer + kStatusOffset;
  for (;;) {
    if (!qrx_str_readline(line, kLineMax, &cursor))
      return nullptr;
    if (std::strcmp(line, "\n") == 0)
      break;
  }
  return *cursor ? cursor : nullptr;
}

} // namespace

int httpcli_post(qrx_socket sock, const char *document, uint64_t deadline) {
  char *envelope = qrx_xml_soap_wrap(document);
  if (!envelope)
    return -1;
  char *address = qrx_sock_peer_addr(sock);
  if (!address) {
    qrx_mem_free(envelope);
    return -1;
  }
  const size_t envelopeLength = std::strlen(envelope);
  // Room for the template (its placeholders included), the address, the widest length and
  // the envelope with its terminator.
  const size_t room = sizeof kRequestHeader + std::strlen(address) + 20 + envelopeLength;
  char *text = static_cast<char *>(qrx_mem_alloc(room));
  int headerLength = -1;
  if (text)
    headerLength = std::snprintf(text, room, kRequestHeader, address,
                                 static_cast<unsigned long>(envelopeLength));
  if (headerLength < 0 || static_cast<size_t>(headerLength) + envelopeLength >= room) {
    qrx_mem_free(text);
    qrx_mem_free(address);
    qrx_mem_free(envelope);
    return -1;
  }
  std::memcpy(text + headerLength, envelope, envelopeLength + 1);
  // What did not go out shows itself when the answer is read.
  qrx_sock_send_until(sock, text, static_cast<size_t>(headerLength) + envelopeLength, deadline);
  qrx_mem_free(text);
  qrx_mem_free(address);
  qrx_mem_free(envelope);
  return 0;
}

char *httpcli_read_reply(qrx_socket sock, const EndpointNames *names, uint64_t deadline,
                         int *timedOut) {
  if (timedOut)
    *timedOut = 0;
  char *answer = qrx_sock_recv_until(sock, deadline, timedOut, nullptr);
  if (!answer)
    return qrx_xml_fault_doc(names, kTimeoutFault, kHttpClientCode);

  if (std::strncmp(answer, "HTTP/1.1", 8) != 0) {
    qrx_mem_free(answer);
    return qrx_xml_fault_doc(names, kVersionFault, kHttpClientCode);
  }

  // An answer that ends before the status has none, and so no status 200 either.
  const bool hasStatus = strnlen(answer, kStatusOffset + 1) > kStatusOffset;
  const char *status = answer + kStatusOffset;
  if (!hasStatus || std::strncmp(status, "200", 3) != 0) {
    // A Manager may send its own document with an error status; it is judged as any reply.
    const char *xml = std::strstr(answer, kXmlDeclaration);
    char *result =
        xml ? qrx_str_dup(xml)
            : qrx_xml_fault_doc(names, kStatusFault, hasStatus ? leading_number(status) : 0);
    qrx_mem_free(answer);
    return result;
  }

  const char *body = body_start(answer);
  if (!body) {
    qrx_mem_free(answer);
    return qrx_xml_fault_doc(names, kNoBodyFault, kHttpClientCode);
  }
  // The unwrapped body is written into the answer's own block, which it takes over.
  return qrx_xml_soap_body_in_place(answer, static_cast<size_t>(body - answer), "SOAP-ENV:Envelope",
                                    "SOAP-ENV:Body");
}

// SPDX-License-Identifier: MIT
// The Manager's side of the wire protocol: reading one HTTP request from a connected socket,
// taking the document out of its SOAP envelope, and writing an answer around a document of the
// vorel dialect. Plain POSIX and standard C++ only, so that it checks the client library rather
// than repeating it. Every text is ISO-8859-1 bytes held in std::string.
#pragma once
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace wire {

// One HTTP request as it came off the socket.
struct Request {
  std::string raw;     // every byte read, the header block and the body included
  std::string method;  // "POST"
  std::string target;  // "/quorix/manager/soap/"
  std::string version; // "HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> headers; // in order, values trimmed
  std::string body; // Content-Length bytes, or everything up to the end of the stream

  // The value of the first header of that name (compared without case), or null.
  const std::string *header(const std::string &name) const;
};

enum class Parse {
  Incomplete, // more bytes are needed
  Complete,   // *out holds the whole request
  Malformed,  // not an HTTP request we accept
};

// Parses bytes, the start of a stream, as one request. Lines end with LF or CR LF; the header
// block ends with an empty line; the body runs for Content-Length bytes, or without that header
// up to the end of the stream, which at_eof says has been reached. On Complete, *out is filled
// (its raw field is bytes itself).
Parse parse_request(const std::string &bytes, bool at_eof, Request *out);

enum class Read {
  Complete,  // a whole request
  Closed,    // the peer closed before sending anything
  Truncated, // the peer closed in the middle of a request
  Malformed, // the bytes are not a request (see parse_request)
  TimedOut,  // timeout_ms passed first
  Failed,    // a socket error
};

// Reads one request from fd, waiting at most timeout_ms in all (negative: no limit). out->raw
// holds what was read whatever the outcome; the other fields are filled only on Complete.
Read read_request(int fd, Request *out, int timeout_ms = -1);

// text with &, <, >, " and ' written as the predefined entity references.
std::string escape(const std::string &text);
// Resolves the five predefined entities and numeric character references (decimal or hex, at
// most 255). False, with *out unspecified, for a bare ampersand or an unknown reference.
bool unescape(const std::string &text, std::string *out);

// The envelope exactly as the client library writes it, with document escaped into its body.
std::string envelope(const std::string &document);
// The document carried by an envelope: the character data between the SOAP-ENV:Body start and
// end tags, un-escaped. False when there is no body element or it holds markup.
bool envelope_document(const std::string &envelope, std::string *document);

// A whole HTTP answer: "HTTP/1.1 <status> <reason>", the headers Content-Type, Content-Length and
// Connection: close, the empty line and body; every line ended by eol ("\n" as the demo Manager
// writes it, or "\r\n" as other servers do).
// extra_headers (whole lines, each with its own end) follow the status line.
std::string http_answer(int status, const std::string &reason, const std::string &content_type,
                        const std::string &body, const char *eol = "\n",
                        const std::string &extra_headers = "");
// The usual answer: status 200 with the envelope around document.
std::string soap_answer(const std::string &document);

// Who a document is from and for; written into its user, client, server and service elements.
struct Names {
  std::string sid;
  std::string client_host;
  std::string server_host;
  std::string service = "quorix-manager";
};

// A reply document whose replydata (with that format attribute: "xml", "html", "vnd.wap.wml",
// "plain") holds content as markup, unchanged.
std::string reply_document(const std::string &format, const std::string &content,
                           const Names &names = Names());
// A reply document whose replydata holds one htmldata element per piece, each piece escaped.
std::string html_reply_document(const std::string &format, const std::vector<std::string> &pieces,
                                const Names &names = Names());
// A fault document with text (escaped) in faultstring and code in faultcode.
std::string fault_document(const std::string &text, int code, const Names &names = Names());

// Sends every byte (MSG_NOSIGNAL, retried on EINTR). False when the peer is gone or send fails.
bool send_all(int fd, const char *data, size_t length);
inline bool send_all(int fd, const std::string &data) {
  return send_all(fd, data.data(), data.size());
}

} // namespace wire

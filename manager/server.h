// SPDX-License-Identifier: MIT
// The Manager's side of HTTP/1.1 as a server ought to speak it (RFC 9112): a request read in two
// steps, its head and then the body the head announces (none, Content-Length or chunked), so
// that the caller can answer Expect: 100-continue or refuse the request in between. The plain
// reader of wire.h stays as it is for the test Manager, which reads to the end of the stream.
#pragma once
#include <cstdint>
#include <string>

#include "wire.h"

namespace wire {

// How a request says its body ends.
enum class Framing {
  None,    // neither Content-Length nor Transfer-Encoding: the request has no body
  Length,  // Content-Length bytes
  Chunked, // Transfer-Encoding: chunked
  Invalid, // a bad Content-Length, or a transfer coding other than chunked last
};

// The framing the request's headers announce; Transfer-Encoding takes precedence.
Framing request_framing(const Request &request);

// True when the request carries "Expect: 100-continue".
bool expects_continue(const Request &request);

// Reads one request from a connected socket within one time limit: first head(), then, when
// the caller wants the body, body(). Bytes read past the head are kept for the body.
class RequestReader {
public:
  // timeout_ms bounds both steps together (negative: no limit).
  RequestReader(int fd, int timeout_ms);

  // Reads the request line and headers. On Complete, out has method, target, version and
  // headers, and raw the bytes of the head; the body is still unread.
  Read head(Request *out);
  // Reads the body the head announced into out->body (chunked bodies decoded, their extensions
  // and trailers dropped) and appends its bytes to out->raw. Malformed for a bad chunk or a body
  // over the size bound, Truncated when the peer closes first.
  Read body(Request *out);

private:
  Read fill();             // reads more bytes into buffer_
  Read need(size_t count); // makes buffer_ hold at least count bytes from pos_
  Read line(std::string *text);

  int fd_;
  int64_t deadline_;
  std::string buffer_;
  size_t pos_ = 0;
  bool eof_ = false;
};

// An answer of any status with bare line feeds, as soap_answer writes them: the status line,
// extra_headers (each already ended by "\n"), Content-Length and Connection: close. with_body
// false (an answer to HEAD) keeps the Content-Length of body but sends no body.
std::string status_answer(int status, const std::string &reason, const std::string &content_type,
                          const std::string &body, const std::string &extra_headers = "",
                          bool with_body = true);

// The interim answer to Expect: 100-continue.
std::string continue_answer();

} // namespace wire

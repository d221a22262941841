// SPDX-License-Identifier: MIT
// What the demo Manager answers: the status of the Manager in each reply format, the echo of a
// request's data, and faults for requests it cannot read. Pure functions from the request bytes
// to the answer bytes, so that the server loop only moves bytes.
#pragma once
#include <string>

#include "server.h"
#include "wire.h"

namespace demo {

// The figures a status reply shows.
struct Status {
  std::string listen;          // "127.0.0.1:3380"
  long long uptime_s = 0;      // seconds since the Manager started
  unsigned long long requests; // requests served, this one included
  unsigned active = 0;         // connections open now, this one included
};

// The reply format names that the Manager writes, from what a request asked for: "xml",
// "html", "vnd.wap.wml" or "plain". Names are read without case; "wml" and "text" are accepted;
// an unknown name gives "html" and no name at all "xml".
// "quorix-demo-manager 1.0.0": the name and version the status answer gives.
std::string name_and_version();

std::string canonical_format(bool has_format, const std::string &asked);

// One answered request.
struct Answer {
  std::string bytes;   // the whole HTTP answer
  std::string summary; // for the log: "status xml: reply", "echo plain: reply", "fault: ..."
};

// The answer to a request whose head alone settles it, as an HTTP/1.1 server gives it: 404 for
// another path, 405 (Allow: POST) for another method, no body for HEAD, 400 for a body framed
// in a way it cannot read, 411 for a POST whose head announces no body. False when the request
// is a POST to be answered once its body is read.
bool answer_head(const wire::Request &head, Answer *answer);

// Answers one HTTP request that was read completely.
Answer answer_request(const wire::Request &request, const Status &status);

// Answers bytes that are not an HTTP request at all.
Answer answer_unreadable(const std::string &why, const Status &status);

} // namespace demo

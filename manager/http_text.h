// SPDX-License-Identifier: MIT
// The pieces of HTTP text that both readers of a request share (the plain one of the test
// Managers, wire.h, and the HTTP/1.1 one of the demo Manager, server.h).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "wire.h"

namespace wire {

// A request larger than this is refused rather than buffered.
const size_t kMaxHeaderBlock = 64 * 1024;
const size_t kMaxBody = 256u * 1024 * 1024;

// ASCII A-Z lowered; everything else as it is.
char lower(char c);
// text without its leading and trailing blanks and tabs.
std::string trim(const std::string &text);
// Content-Length as a plain decimal of at most 12 digits; false for anything else.
bool parse_length(const std::string &text, size_t *length);
// "METHOD TARGET HTTP/x" into out; false for anything else.
bool parse_request_line(const std::string &line, Request *out);
// Milliseconds of a monotonic clock.
int64_t now_ms();
// Waits for what fd has to read before deadline (a now_ms() time; below 0: none) and appends one
// receive of it to bytes: Complete when bytes came, Truncated when the peer has closed, TimedOut
// or Failed. Interrupted waits and receives are retried.
Read receive_more(int fd, int64_t deadline, std::string *bytes);

} // namespace wire

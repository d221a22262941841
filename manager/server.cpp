// SPDX-License-Identifier: MIT
#include "server.h"

#include "http_text.h"

#include <chrono>
#include <cstdio>

namespace wire {
namespace {

const size_t kMaxChunkLine = 1024;

std::string lowered(const std::string &text) {
  std::string out = text;
  for (char &c : out)
    c = lower(c);
  return out;
}

// A chunk size in hex, before any extension; false when it is not one or is too large.
bool chunk_size(const std::string &line, size_t *size) {
  // Without a ';' find gives npos and substr takes the whole line. "1a;x=1" leaves "1a", which is
  // 1 * 16 + 10 = 26.
  std::string digits = trim(line.substr(0, line.find(';')));
  // Eight hex digits reach at most 4294967295, so value fits in 32 bits; body() applies the real
  // size bound.
  if (digits.empty() || digits.size() > 8)
    return false;
  size_t value = 0;
  for (char c : digits) {
    c = lower(c);
    int digit;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else
      return false;
    value = value * 16 + static_cast<size_t>(digit);
  }
  *size = value;
  return true;
}

} // namespace

Framing request_framing(const Request &request) {
  if (const std::string *coding = request.header("Transfer-Encoding")) {
    std::string last = lowered(*coding);
    // "gzip, chunked" leaves " chunked" after the last comma and passes once trimmed; "chunked,
    // gzip" is Invalid.
    size_t comma = last.rfind(',');
    if (comma != std::string::npos)
      last = last.substr(comma + 1);
    return trim(last) == "chunked" ? Framing::Chunked : Framing::Invalid;
  }
  if (const std::string *text = request.header("Content-Length")) {
    size_t length = 0;
    return parse_length(*text, &length) && length <= kMaxBody ? Framing::Length : Framing::Invalid;
  }
  return Framing::None;
}

bool expects_continue(const Request &request) {
  const std::string *expect = request.header("Expect");
  return expect && lowered(*expect) == "100-continue";
}

RequestReader::RequestReader(int fd, int timeout_ms)
    : fd_(fd), deadline_(timeout_ms < 0 ? -1 : now_ms() + timeout_ms) {}

Read RequestReader::fill() {
  if (eof_)
    return Read::Truncated;
  const Read got = receive_more(fd_, deadline_, &buffer_);
  // Remembered, so that later calls report the end without touching the socket again.
  eof_ = got == Read::Truncated;
  return got;
}

Read RequestReader::need(size_t count) {
  while (buffer_.size() - pos_ < count) {
    Read r = fill();
    if (r != Read::Complete)
      return r;
  }
  return Read::Complete;
}

Read RequestReader::line(std::string *text) {
  for (;;) {
    size_t lf = buffer_.find('\n', pos_);
    if (lf != std::string::npos) {
      // The lf > pos_ test keeps the look back for a CR inside this line when the line is empty.
      size_t end = (lf > pos_ && buffer_[lf - 1] == '\r') ? lf - 1 : lf;
      text->assign(buffer_, pos_, end - pos_);
      pos_ = lf + 1;
      return Read::Complete;
    }
    if (buffer_.size() - pos_ > kMaxHeaderBlock)
      return Read::Malformed;
    Read r = fill();
    if (r != Read::Complete)
      return r;
  }
}

Read RequestReader::head(Request *out) {
  *out = Request();
  std::string text;
  Read r = line(&text);
  if (r == Read::Truncated && buffer_.empty())
    return Read::Closed;
  if (r != Read::Complete || !parse_request_line(text, out)) {
    out->raw = buffer_;
    return r == Read::Complete ? Read::Malformed : r;
  }
  for (;;) {
    r = line(&text);
    // line() bounds only the unfinished part of one line; this bounds the request line and headers
    // together.
    if (r == Read::Complete && pos_ > kMaxHeaderBlock)
      r = Read::Malformed;
    if (r != Read::Complete) {
      out->raw = buffer_;
      return r;
    }
    if (text.empty())
      break;
    size_t colon = text.find(':');
    if (colon == 0 || colon == std::string::npos) {
      out->raw = buffer_;
      return Read::Malformed;
    }
    out->headers.emplace_back(text.substr(0, colon), trim(text.substr(colon + 1)));
  }
  // buffer_ may already hold body bytes; raw stops at pos_ here and body() appends the rest.
  out->raw.assign(buffer_, 0, pos_);
  return Read::Complete;
}

Read RequestReader::body(Request *out) {
  const size_t start = pos_;
  Read r = Read::Complete;
  switch (request_framing(*out)) {
  case Framing::None:
    break;
  case Framing::Invalid:
    r = Read::Malformed;
    break;
  case Framing::Length: {
    // stoull cannot throw here, because request_framing has just accepted the same value as 1 to
    // 12 decimal digits.
    size_t length = std::stoull(*out->header("Content-Length"));
    r = need(length);
    if (r == Read::Complete) {
      out->body.assign(buffer_, pos_, length);
      pos_ += length;
    }
    break;
  }
  case Framing::Chunked:
    for (;;) {
      std::string text;
      size_t size = 0;
      r = line(&text);
      // The announced size is checked before need() waits for it, so an oversized chunk is refused
      // before its data is awaited.
      if (r == Read::Complete && (text.size() > kMaxChunkLine || !chunk_size(text, &size) ||
                                  out->body.size() + size > kMaxBody))
        r = Read::Malformed;
      if (r != Read::Complete)
        break;
      if (size == 0) {
        // Trailer fields up to the empty line; none of them matters here.
        while ((r = line(&text)) == Read::Complete && !text.empty())
          ;
        break;
      }
      if ((r = need(size)) != Read::Complete)
        break;
      out->body.append(buffer_, pos_, size);
      pos_ += size;
      // Chunk data has a line end of its own, so the line read here must be empty: "5", "hello"
      // and its line end, then "0".
      if ((r = line(&text)) == Read::Complete && !text.empty())
        r = Read::Malformed;
      if (r != Read::Complete)
        break;
    }
    break;
  }
  // On success raw ends where the body ends; on failure it takes everything received so far.
  out->raw.append(buffer_, start, (r == Read::Complete ? pos_ : buffer_.size()) - start);
  return r;
}

std::string status_answer(int status, const std::string &reason, const std::string &content_type,
                          const std::string &body, const std::string &extra_headers,
                          bool with_body) {
  // The body comes last in what http_answer builds, so cutting body.size() bytes off the end
  // leaves the headers whole.
  std::string answer = http_answer(status, reason, content_type, body, "\n", extra_headers);
  // A HEAD answer says how long the body would be, without it.
  if (!with_body)
    answer.resize(answer.size() - body.size());
  return answer;
}

std::string continue_answer() { return "HTTP/1.1 100 Continue\n\n"; }

} // namespace wire

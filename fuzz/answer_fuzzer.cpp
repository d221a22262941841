// SPDX-License-Identifier: MIT
// The Manager's whole answer, fed as its bytes to the reading that the call makes of them, then
// rendered in each reply format as raw mode does. The reader's framing is
// checked against itself: a body it reads comes out the same when sent chunked, and an answer
// whole by its framing is never one the reader finds cut. The answer is also received in pieces of
// every size, as the transfer receives it: wherever the receiving stops, the reading of what it
// kept is the reading of the answer given whole.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "client/answer.h"
#include "client/call.h"
#include "client/render.h"
#include "fuzz_support.h"
#include "http/exchange.h"
#include "socket/channel.h"
#include "util/memory.h"

namespace {

const char kCut[] = "Request timeout or incomplete replydata.";

// body in chunks of piece bytes, with an extension on the first size line and a trailer.
std::string chunked_answer(const std::string &body, size_t piece) {
  std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (size_t at = 0; at < body.size(); at += piece) {
    const std::string part = body.substr(at, piece);
    char size[32];
    std::snprintf(size, sizeof size, at == 0 ? "%zX;x=1\r\n" : "%zx\r\n", part.size());
    out += size + part + "\r\n";
  }
  return out + "0\r\nX-Trailer: t\r\n\r\n";
}

// What a reading of length bytes gave, written out, to hold two readings against each other.
std::string reading_of(const char *bytes, size_t length) {
  const QrxAnswer a = qrx_client_read_answer(QrxText(qrx_str_ndup(bytes, length)), length, false);
  std::string out = a.text ? "text " + std::string(a.text.get()) : "no text";
  out += a.verdict == QrxVerdict::kFault ? " | fault" : " | reply";
  if (a.failure.message)
    out += " | failed " + std::string(a.failure.message) + " " + std::to_string(a.failure.code) +
           " " + std::to_string(a.failure.faultCode);
  if (a.failure.managerText)
    out += " | text " + std::string(a.failure.managerText.get());
  if (a.failure.managerCode)
    out += " | code " + std::string(a.failure.managerCode.get());
  return out;
}

// Where the receiving stops when the answer comes in pieces of piece bytes: after the first piece
// that makes it complete by its framing, kept between the pieces as the blocking receive keeps
// it, or at its end when the Manager closes first.
size_t stop_in_pieces(const char *bytes, size_t size, size_t piece, HttpFraming *framing) {
  for (size_t held = std::min(piece, size);; held = std::min(held + piece, size)) {
    if (httpcli_answer_complete(bytes, held, framing))
      return held;
    if (held == size)
      return size;
  }
}

// The answer in pieces of every size up to 512 bytes, then of sizes a quarter larger each. The
// answer given whole is what the receiving keeps when it comes byte by byte: every other size
// stops no sooner, where a framing read afresh (as the loop's receive reads it) says complete
// too, and what it keeps reads as the answer given whole (the first 8 places are read). Bytes
// past a Content-Length are the exception: the reading takes the body to the end of what came.
void check_pieces(const char *bytes, size_t size) {
  if (size == 0)
    return;
  HttpFraming framing;
  const size_t framed = stop_in_pieces(bytes, size, 1, &framing);
  const bool sameReading = !(framing.sized && framed < size);
  const std::string whole = sameReading ? reading_of(bytes, framed) : std::string();
  std::vector<size_t> read = {framed};
  for (size_t piece = 2; piece <= size; piece = piece < 512 ? piece + 1 : piece + piece / 4) {
    HttpFraming kept;
    const size_t stop = stop_in_pieces(bytes, size, piece, &kept);
    FUZZ_CHECK(stop >= framed);
    if (stop < size) {
      HttpFraming afresh;
      FUZZ_CHECK(httpcli_answer_complete(bytes, stop, &afresh));
    }
    if (sameReading && read.size() < 9 && std::find(read.begin(), read.end(), stop) == read.end()) {
      read.push_back(stop);
      FUZZ_CHECK(reading_of(bytes, stop) == whole);
    }
  }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_start();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const char *bytes = reinterpret_cast<const char *>(data);
  // Read on the bytes as they came, without a terminator: it must stay within them.
  const bool whole = httpcli_answer_whole(bytes, size);
  // The bytes terminated, as the transfer receives them: the HTTP reader decodes a chunked body in
  // place, so its own framing is checked on one copy and the call's reading takes another.
  QrxText block(qrx_str_ndup(bytes, size));
  const HttpAnswer read = httpcli_read_answer(block, size, QRX_MAX_ANSWER);
  // A body that is whole by its framing may still be no stream of its content coding.
  std::string lower(bytes, size);
  for (char &c : lower)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (whole && lower.find("content-encoding") == std::string::npos)
    FUZZ_CHECK(read.kind != HttpAnswer::kFailure || std::strcmp(read.message, kCut) != 0);
  FUZZ_CHECK(read.message != nullptr || read.kind == HttpAnswer::kBody);
  if (read.kind != HttpAnswer::kFailure) {
    // The reader never points past the text it was given.
    FUZZ_CHECK(read.offset < strnlen(block.get(), size));
    if (read.kind == HttpAnswer::kBody) {
      const std::string body(block.get() + read.offset);
      std::string again = chunked_answer(body, 1 + size % 61);
      FUZZ_CHECK(httpcli_answer_whole(again.data(), again.size()));
      QrxText againBlock(qrx_str_ndup(again.data(), again.size()));
      const HttpAnswer reread = httpcli_read_answer(againBlock, again.size(), QRX_MAX_ANSWER);
      FUZZ_CHECK(reread.kind == HttpAnswer::kBody);
      FUZZ_CHECK(body == againBlock.get() + reread.offset);
    }
  }
  check_pieces(bytes, size);
  QrxAnswer answer = qrx_client_read_answer(QrxText(qrx_str_ndup(bytes, size)), size, false);
  // An answer is its document or its failure, never both.
  FUZZ_CHECK(!answer.failure.message || !answer.text);
  if (answer.text) {
    for (int format = QRX_FORMAT_XML; format <= QRX_FORMAT_TEXT; ++format)
      qrx_client_render(answer.text.get(), answer.verdict, format);
  }
  return 0;
}

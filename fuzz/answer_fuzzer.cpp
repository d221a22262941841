// The Manager's whole answer, fed to the answer reader as its bytes, then turned into the text the
// pipeline judges and rendered in each reply format as raw mode does. The reader's framing is
// checked against itself: a body it reads comes out the same when sent chunked, and an answer
// whole by its framing is never one the reader finds cut.
#include <cstdio>
#include <cstring>
#include <string>

#include "client/render.h"
#include "fuzz_support.h"
#include "http/exchange.h"
#include "util/memory.h"
#include "xml/documents.h"

namespace {

char origin[] = "fuzz";
char clientHost[] = "client.example";
char managerHost[] = "manager.example";
const EndpointNames names = {origin, clientHost, managerHost};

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

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_start();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const char *bytes = reinterpret_cast<const char *>(data);
  // Read on the bytes as they came, without a terminator: it must stay within them.
  const bool whole = httpcli_answer_whole(bytes, size);
  // The pipeline's receive buffer: the bytes, terminated.
  QrxText block(qrx_str_ndup(bytes, size));
  const HttpAnswer read = httpcli_read_answer(block.get(), size);
  if (whole)
    FUZZ_CHECK(read.kind != HttpAnswer::kFailure || std::strcmp(read.message, kCut) != 0);
  QrxText answer;
  if (read.kind == HttpAnswer::kFailure) {
    FUZZ_CHECK(read.message != nullptr);
    answer.reset(qrx_xml_fault_doc(&names, read.message, read.faultCode));
  } else {
    // The reader never points past the text it was given.
    FUZZ_CHECK(read.offset < strnlen(block.get(), size));
    if (read.kind == HttpAnswer::kBody) {
      const std::string body(block.get() + read.offset);
      std::string again = chunked_answer(body, 1 + size % 61);
      FUZZ_CHECK(httpcli_answer_whole(again.data(), again.size()));
      const HttpAnswer reread = httpcli_read_answer(&again[0], again.size());
      FUZZ_CHECK(reread.kind == HttpAnswer::kBody);
      FUZZ_CHECK(body == again.c_str() + reread.offset);
    }
    answer = httpcli_answer_text(std::move(block), read);
  }
  if (answer) {
    for (int format = QRX_FORMAT_XML; format <= QRX_FORMAT_TEXT; ++format)
      qrx_client_render(answer.get(), format, QRX_UNJUDGED);
  }
  return 0;
}

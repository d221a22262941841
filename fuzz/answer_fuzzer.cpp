// The Manager's whole answer, fed to the answer reader as its bytes, then turned into the text the
// pipeline judges and rendered in each reply format as raw mode does.
#include <cstring>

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

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_start();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // The pipeline's receive buffer: the bytes, terminated.
  QrxText block(qrx_str_ndup(reinterpret_cast<const char *>(data), size));
  const HttpAnswer read = httpcli_read_answer(block.get(), size);
  QrxText answer;
  if (read.kind == HttpAnswer::kFailure) {
    FUZZ_CHECK(read.message != nullptr);
    answer.reset(qrx_xml_fault_doc(&names, read.message, read.faultCode));
  } else {
    // The reader never points past the text it was given.
    FUZZ_CHECK(read.offset < strnlen(block.get(), size));
    answer = httpcli_answer_text(std::move(block), read);
  }
  if (answer) {
    for (int format = QRX_FORMAT_XML; format <= QRX_FORMAT_TEXT; ++format)
      qrx_client_render(answer.get(), format, QRX_UNJUDGED);
  }
  return 0;
}

// SPDX-License-Identifier: MIT
// The envelope extraction: the SOAP body of an answer (read from the text, and written into the
// answer's own block, which must agree) and the reply data of a reply; and the envelope the
// library writes, which must give back every document that XML can carry.
#include <algorithm>
#include <cstring>

#include "fuzz_support.h"
#include "single_queries.h"
#include "util/memory.h"
#include "xml/envelope.h"
#include "xml/plain_body.h"

namespace {

// Text that XML character data carries unchanged: no control characters but tab and line feed
// (a carriage return is read as a line end).
bool carried_unchanged(const std::string &text) {
  for (unsigned char c : text)
    if (c < 0x20 && c != '\t' && c != '\n')
      return false;
  return true;
}

// The unwrap in place, which takes the text from the bytes wherever they prove it, must give
// what the parse of the same text gives.
void check_in_place(const std::string &text) {
  QrxParsedText copied = qrx_xml_soap_body(text.c_str(), "SOAP-ENV:Envelope", "SOAP-ENV:Body");
  const std::string header = "HTTP/1.1 200 OK\n\n";
  char *block = qrx_str_dup((header + text).c_str()).release();
  FUZZ_CHECK(block);
  QrxParsedText inPlace =
      qrx_xml_soap_body_in_place(block, header.size(), "SOAP-ENV:Envelope", "SOAP-ENV:Body");
  FUZZ_CHECK(copied.end == inPlace.end);
  FUZZ_CHECK(!copied.text == (copied.end != QrxParseEnd::kDone));
  FUZZ_CHECK(
      (!copied.text && !inPlace.text) ||
      (copied.text && inPlace.text && std::strcmp(copied.text.get(), inPlace.text.get()) == 0));
}

// A large answer proven piece by piece as it comes, then unwrapped from that proof, must give what
// the unwrap alone gives: the input after 64 KiB of plain text, so that the proof reaches it.
void check_proof_as_it_comes(const std::string &text, size_t piece) {
  const std::string doc = "<?xml version=\"1.0\"?><SOAP-ENV:Envelope xmlns:SOAP-ENV=\"u\">"
                          "<SOAP-ENV:Body>" +
                          std::string(64 * 1024, 'x') + text;
  std::string alone = doc;
  size_t aloneLength = 0;
  const bool aloneReads =
      qrx_xml_plain_body(&alone[0], 0, "SOAP-ENV:Envelope", "SOAP-ENV:Body", &aloneLength);
  std::string arriving(doc.size(), '\0');
  QrxPlainProgress progress;
  for (size_t held = 0; held < doc.size();) {
    const size_t n = std::min(piece, doc.size() - held);
    std::memcpy(&arriving[held], doc.data() + held, n);
    held += n;
    qrx_xml_plain_body_prove(arriving.c_str(), held, "SOAP-ENV:Envelope", "SOAP-ENV:Body",
                             &progress);
  }
  size_t length = 0;
  const bool reads =
      qrx_xml_plain_body(&arriving[0], 0, "SOAP-ENV:Envelope", "SOAP-ENV:Body", &length, &progress);
  FUZZ_CHECK(reads == aloneReads);
  FUZZ_CHECK(reads ? length == aloneLength && arriving.compare(0, length, alone, 0, length) == 0
                   : arriving == doc);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_start();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text = fuzz_text(data, size);
  check_in_place(text);
  // The input as the body's text, as the attributes of the envelope, and as what follows the
  // envelope's name, so that most inputs come close to an envelope the bytes can read.
  const std::string body = "<SOAP-ENV:Body>";
  const std::string end = "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
  check_in_place("<?xml version=\"1.0\"?><SOAP-ENV:Envelope xmlns:SOAP-ENV=\"u\">" + body + text +
                 end);
  check_in_place("<SOAP-ENV:Envelope xmlns:SOAP-ENV='u' " + text + ">" + body + "x" + end);
  check_in_place("<SOAP-ENV:Envelope" + text);
  check_proof_as_it_comes(text, 1 + size % 4099);
  check_proof_as_it_comes(text + end, 65536 + size % 7);
  // Without a deadline no reading is late.
  FUZZ_CHECK(qrx_xml_reply_data(text.c_str()).end != QrxParseEnd::kLate);
  FUZZ_CHECK(qrx_xml_extract(text.c_str(), "a", "b").end != QrxParseEnd::kLate);

  QrxText envelope = qrx_xml_soap_wrap(text.c_str());
  FUZZ_CHECK(envelope);
  // Other control characters are no XML at all: such a request goes out, and the Manager
  // refuses it.
  if (carried_unchanged(text)) {
    QrxParsedText body = qrx_xml_soap_body(envelope.get(), "SOAP-ENV:Envelope", "SOAP-ENV:Body");
    FUZZ_CHECK(body.text && text == body.text.get() && body.end == QrxParseEnd::kDone);
  }
  return 0;
}

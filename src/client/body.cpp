#include "client/body.h"

#include <cstring>
#include <utility>

#include "xml/documents.h"
#include "xml/envelope.h"

QrxParsedText qrx_client_xml_body(const char *reply, uint64_t deadline) {
  QrxParsedText data = qrx_xml_reply_data(reply, deadline);
  if (!data.text || !*data.text)
    return {nullptr, data.end};
  const size_t declarationLength = sizeof QRX_XML_DECLARATION - 1;
  const size_t dataLength = std::strlen(data.text.get());
  QrxText body(static_cast<char *>(qrx_mem_alloc(declarationLength + dataLength + 1)));
  if (body) {
    std::memcpy(body.get(), QRX_XML_DECLARATION, declarationLength);
    std::memcpy(body.get() + declarationLength, data.text.get(), dataLength + 1);
  }
  const QrxParseEnd end = body ? data.end : QrxParseEnd::kOutOfMemory;
  return {std::move(body), end};
}

// The texts joined in one block sized up front, so that many texts cost one pass.
QrxText qrx_client_join_texts(char *const *texts) {
  size_t total = 0;
  for (char *const *text = texts; text && *text; ++text)
    total += std::strlen(*text);
  QrxText body(static_cast<char *>(qrx_mem_alloc(total + 1)));
  if (body) {
    char *end = body.get();
    for (char *const *text = texts; text && *text; ++text) {
      const size_t length = std::strlen(*text);
      std::memcpy(end, *text, length);
      end += length;
    }
    *end = '\0';
  }
  return body;
}

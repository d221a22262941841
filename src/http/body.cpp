#include "http/body.h"

#include <cstring>

#include "util/memory.h"
#include "xml/documents.h"
#include "xml/envelope.h"
#include "xml/queries.h"

namespace {

const char kXmlDeclaration[] = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>";

// The declaration followed by the reply data; null when there is no reply data.
char *xml_body(const char *reply) {
  char *data = qrx_xml_reply_data(reply);
  if (!data || !*data) {
    qrx_mem_free(data);
    return nullptr;
  }
  const size_t declarationLength = sizeof kXmlDeclaration - 1;
  const size_t dataLength = std::strlen(data);
  char *body = static_cast<char *>(qrx_mem_alloc(declarationLength + dataLength + 1));
  if (body) {
    std::memcpy(body, kXmlDeclaration, declarationLength);
    std::memcpy(body + declarationLength, data, dataLength + 1);
  }
  qrx_mem_free(data);
  return body;
}

} // namespace

// The texts joined in one block sized up front, so that many texts cost one pass.
char *httpcli_join_texts(char *const *texts) {
  size_t total = 0;
  for (char *const *text = texts; text && *text; ++text)
    total += std::strlen(*text);
  char *body = static_cast<char *>(qrx_mem_alloc(total + 1));
  if (body) {
    char *end = body;
    for (char *const *text = texts; text && *text; ++text) {
      const size_t length = std::strlen(*text);
      std::memcpy(end, *text, length);
      end += length;
    }
    *end = '\0';
  }
  return body;
}

namespace {

char *joined_html(const char *reply) {
  QrxScanQuery texts = {QrxScanQuery::kCollect, "htmldata"};
  qrx_xml_query_all(reply, &texts, 1);
  // No list for want of memory is not the empty text of a reply without htmldata.
  if (!texts.list && texts.ranOut)
    return nullptr;
  return httpcli_join_texts(texts.list.get());
}

} // namespace

char *httpcli_reply_body(const char *reply, int format) {
  return format == QRX_FORMAT_XML ? xml_body(reply) : joined_html(reply);
}

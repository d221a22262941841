// SPDX-License-Identifier: MIT
#include "client/body.h"

#include <cstring>
#include <utility>

#include "util/buffer.h"
#include "xml/documents.h"
#include "xml/envelope.h"

QrxParsedText qrx_client_xml_body(const char *reply, uint64_t deadline) {
  QrxParsedText data = qrx_xml_reply_data(reply, deadline);
  if (!data.text || !*data.text)
    return {nullptr, data.end};
  const size_t dataLength = std::strlen(data.text.get());
  QrxBuffer body;
  qrx_buf_init(&body, SIZE_MAX, sizeof QRX_XML_DECLARATION - 1 + dataLength);
  if (!qrx_buf_add(&body, QRX_XML_DECLARATION) || !qrx_buf_addn(&body, data.text.get(), dataLength))
    return {nullptr, QrxParseEnd::kOutOfMemory};
  return {qrx_buf_take(&body), data.end};
}

// The texts joined in one block sized up front, so that many texts cost one pass.
QrxText qrx_client_join_texts(char *const *texts) {
  size_t total = 0;
  for (char *const *text = texts; text && *text; ++text)
    total += std::strlen(*text);
  QrxBuffer body;
  qrx_buf_init(&body, SIZE_MAX, total);
  // The first block is made even for no texts: it holds "".
  if (!qrx_buf_room(&body, 0))
    return nullptr;
  for (char *const *text = texts; text && *text; ++text) {
    if (!qrx_buf_add(&body, *text))
      return nullptr;
  }
  return qrx_buf_take(&body);
}

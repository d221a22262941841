#include "xml/markup_bytes.h"

#include <initializer_list>

#include "util/cursor.h"

bool qrx_xml_take_quoted(const char *text, size_t *at, size_t *value, size_t *length) {
  const char quote = text[*at];
  if (quote != '"' && quote != '\'')
    return false;
  const char *start = text + *at + 1;
  const char *end = std::strchr(start, quote);
  if (!end)
    return false;
  *value = *at + 1;
  *length = static_cast<size_t>(end - start);
  *at = static_cast<size_t>(end - text) + 1;
  return true;
}

QrxAsciiReading qrx_xml_encoding_reading(const char *name, size_t length) {
  for (const char *utf8 : {"UTF-8", "UTF8"})
    if (qrx_same_word(name, length, utf8))
      return QrxAsciiReading::kUtf8;
  for (const char *single :
       {"ISO-8859-1", "ISO8859-1", "ISO_8859-1", "LATIN1", "US-ASCII", "ASCII", "WINDOWS-1252"})
    if (qrx_same_word(name, length, single))
      return QrxAsciiReading::kSingleByte;
  return QrxAsciiReading::kUnknown;
}

QrxDeclarationRead qrx_xml_read_declaration(const char *text, size_t at,
                                            QrxXmlDeclaration *declaration) {
  if (std::strncmp(text + at, "<?xml", 5) != 0)
    return QrxDeclarationRead::kNone;
  QrxXmlDeclaration read;
  size_t p = at + 5;
  if (!qrx_xml_is_space(text[p]))
    return QrxDeclarationRead::kUnreadable;
  p = qrx_xml_skip_spaces(text, p);
  if (!qrx_xml_take_word_and_equals(text, &p, "version") ||
      !qrx_xml_take_quoted(text, &p, &read.version, &read.versionLength))
    return QrxDeclarationRead::kUnreadable;
  // Each later part only after white space, in the grammar's order, each at most once.
  size_t q = qrx_xml_skip_spaces(text, p);
  if (q > p && qrx_xml_take_word_and_equals(text, &q, "encoding")) {
    if (!qrx_xml_take_quoted(text, &q, &read.encoding, &read.encodingLength))
      return QrxDeclarationRead::kUnreadable;
    read.hasEncoding = true;
    p = q;
    q = qrx_xml_skip_spaces(text, p);
  }
  if (q > p && qrx_xml_take_word_and_equals(text, &q, "standalone")) {
    size_t value = 0, length = 0;
    if (!qrx_xml_take_quoted(text, &q, &value, &length) ||
        !(length == 3 ? std::strncmp(text + value, "yes", 3) == 0
                      : length == 2 && std::strncmp(text + value, "no", 2) == 0))
      return QrxDeclarationRead::kUnreadable;
    read.standalone = true;
    p = q;
    q = qrx_xml_skip_spaces(text, p);
  }
  if (std::strncmp(text + q, "?>", 2) != 0)
    return QrxDeclarationRead::kUnreadable;
  read.end = q + 2;
  *declaration = read;
  return QrxDeclarationRead::kRead;
}

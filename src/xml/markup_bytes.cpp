// SPDX-License-Identifier: MIT
#include "xml/markup_bytes.h"

#include <string>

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
  struct Known {
    const char *name;
    QrxAsciiReading reading;
    size_t length = std::char_traits<char>::length(name);
  };
  // Told apart by length first: every answer's declaration names one of them.
  static constexpr Known known[] = {
      {"UTF-8", QrxAsciiReading::kUtf8},
      {"UTF8", QrxAsciiReading::kUtf8},
      {"ISO-8859-1", QrxAsciiReading::kSingleByte},
      {"ISO8859-1", QrxAsciiReading::kSingleByte},
      {"ISO_8859-1", QrxAsciiReading::kSingleByte},
      {"LATIN1", QrxAsciiReading::kSingleByte},
      {"US-ASCII", QrxAsciiReading::kSingleByte},
      {"ASCII", QrxAsciiReading::kSingleByte},
      {"WINDOWS-1252", QrxAsciiReading::kSingleByte},
  };
  for (const Known &k : known)
    if (k.length == length && qrx_same_word(name, length, k.name))
      return k.reading;
  return QrxAsciiReading::kUnknown;
}

QrxDeclarationRead qrx_xml_read_declaration(const char *text, size_t at,
                                            QrxXmlDeclaration *declaration) {
  if (std::strncmp(text + at, "<?xml", 5) != 0)
    return QrxDeclarationRead::kNone;
  // Filled in place: a copy of it at the end would cost more than the rest of the reading.
  QrxXmlDeclaration &read = *declaration;
  read = QrxXmlDeclaration();
  size_t p = at + 5;
  // The parser knows a declaration at once only by the blank right after "<?xml". With other
  // white space there it reads the first block of the document in the encoding that the first
  // bytes suggest before it takes the declaration's, so a byte beyond ASCII anywhere in that
  // block may fail the parse where the declaration says it is a character.
  if (text[p] != ' ')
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
  return QrxDeclarationRead::kRead;
}

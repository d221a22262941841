// SPDX-License-Identifier: MIT
// The small pieces of reading markup from its bytes that the readings without a parse share: white
// space, equals signs, quoted values, the XML declaration and the encodings it may name.
#pragma once
#include <cstddef>
#include <cstring>

// Whether the library takes the readings from the bytes alone (absence.h, plain_body.h) at all.
// A build with QUORIX_NO_SHORTCUTS leaves every answer to the parse, so that the whole suite run
// over it shows that the readings change speed only.
#if defined(QUORIX_NO_SHORTCUTS)
constexpr bool kQrxXmlFromBytes = false;
#else
constexpr bool kQrxXmlFromBytes = true;
#endif

// XML white space.
inline bool qrx_xml_is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Where the white space at at in text ends.
inline size_t qrx_xml_skip_spaces(const char *text, size_t at) {
  while (qrx_xml_is_space(text[at]))
    ++at;
  return at;
}

// Skips optional white space, "=" and optional white space at *at in text; *at stays where it was
// when they are not there.
inline bool qrx_xml_take_equals(const char *text, size_t *at) {
  const size_t equals = qrx_xml_skip_spaces(text, *at);
  if (text[equals] != '=')
    return false;
  *at = qrx_xml_skip_spaces(text, equals + 1);
  return true;
}

// Skips word, then an equals sign as qrx_xml_take_equals does; *at stays where it was when they
// are not there.
inline bool qrx_xml_take_word_and_equals(const char *text, size_t *at, const char *word) {
  const size_t n = std::strlen(word);
  if (std::strncmp(text + *at, word, n) != 0)
    return false;
  size_t next = *at + n;
  if (!qrx_xml_take_equals(text, &next))
    return false;
  *at = next;
  return true;
}

// A value in single or double quotes at *at in text: [*value, *value + *length) is what stands
// between them, and *at moves past the closing one. False, with *at as it was, when no quote opens
// there or none closes it before the text ends.
bool qrx_xml_take_quoted(const char *text, size_t *at, size_t *value, size_t *length);

// How the parser reads the bytes 0 to 127 of a document, as far as the readings need to know.
enum class QrxAsciiReading {
  kUnknown, // not an encoding known to keep ASCII as ASCII: only a parse can tell
  kSingleByte,
  kUtf8, // ASCII as ASCII, but an overlong sequence could spell an ASCII character otherwise
};

// The reading of the encoding named by the length bytes at name, by the names the parser knows
// it by, letters compared without case; any other name is kUnknown.
QrxAsciiReading qrx_xml_encoding_reading(const char *name, size_t length);

// What an XML declaration says, as offsets into the text it was read from.
struct QrxXmlDeclaration {
  size_t end = 0; // just past its "?>"
  size_t version = 0, versionLength = 0;
  bool hasEncoding = false;
  size_t encoding = 0, encodingLength = 0;
  bool standalone = false; // a standalone declaration ("yes" or "no") is there
};

enum class QrxDeclarationRead {
  kNone,       // the text does not begin with "<?xml": no declaration
  kRead,       // a declaration in the order and form its grammar gives
  kUnreadable, // "<?xml" begins anything else: only a parse can tell what it is
};

// Reads the XML declaration at at in text into *declaration, which says nothing unless the
// answer is kRead. The version and encoding are not judged here: each reading knows which of them
// it takes.
QrxDeclarationRead qrx_xml_read_declaration(const char *text, size_t at,
                                            QrxXmlDeclaration *declaration);

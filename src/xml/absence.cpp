// SPDX-License-Identifier: MIT
#include "xml/absence.h"

#include "xml/markup_bytes.h"

#include <cstddef>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

using Reading = QrxAsciiReading;

// How the document will be read, from its first bytes and its XML declaration, which must follow
// the grammar strictly: anything unusual is left to the parse.
Reading reading_of_document(const char *text) {
  const bool bom = std::strncmp(text, "\xEF\xBB\xBF", 3) == 0;
  const size_t at = bom ? 3 : 0;
  QrxXmlDeclaration declaration;
  switch (qrx_xml_read_declaration(text, at, &declaration)) {
  case QrxDeclarationRead::kNone:
    // Without a declaration the parser reads UTF-8 unless the first bytes say otherwise; those
    // of any other encoding it recognises never start with a markup or blank character.
    if (text[at] == '\0' || text[at] == '<' || qrx_xml_is_space(text[at]))
      return Reading::kUtf8;
    return Reading::kUnknown;
  case QrxDeclarationRead::kUnreadable:
    return Reading::kUnknown;
  case QrxDeclarationRead::kRead:
    break;
  }
  if (!declaration.hasEncoding)
    return Reading::kUtf8;
  const Reading reading =
      qrx_xml_encoding_reading(text + declaration.encoding, declaration.encodingLength);
  // A byte order mark of UTF-8 before a single-byte declaration: either reading keeps ASCII.
  return bom && reading == Reading::kSingleByte ? Reading::kUtf8 : reading;
}

// Whether the markup at text (a "<") could start the element or declare entities.
bool harmless_markup(const char *text, const char *name, size_t nameLength) {
  if (text[1] == '!')
    return std::strncmp(text, "<!--", 4) == 0 || std::strncmp(text, "<![CDATA[", 9) == 0;
  return std::strncmp(text + 1, name, nameLength) != 0;
}

// Whether the byte at text, read as UTF-8, could begin an overlong form of an ASCII character.
bool overlong_lead(const unsigned char *text) {
  return text[0] == 0xC0 || text[0] == 0xC1 || (text[0] == 0xE0 && text[1] < 0xA0) ||
         (text[0] == 0xF0 && text[1] < 0x90);
}

// Whether the byte at text is one that the search must look at closely.
bool candidate(const unsigned char *text, unsigned char first, bool utf8) {
  if (text[0] == '<')
    return text[1] == first || text[1] == '!';
  return utf8 && (text[0] == 0xC0 || text[0] == 0xC1 || text[0] == 0xE0 || text[0] == 0xF0);
}

} // namespace

bool qrx_xml_proves_absent(const char *document, const char *name) {
  if (!document || !name || !name[0])
    return false;
  const Reading reading = reading_of_document(document);
  if (reading == Reading::kUnknown)
    return false;
  const bool utf8 = reading == Reading::kUtf8;
  const size_t nameLength = std::strlen(name);
  const auto *bytes = reinterpret_cast<const unsigned char *>(document);
  const size_t length = std::strlen(document);
  const auto first = static_cast<unsigned char>(name[0]);
  // Looks closely only at the bytes that begin "<" and the name's first letter, "<!", or, for
  // UTF-8, a possible overlong form; everything else is passed over sixteen bytes at a time.
  auto close_look = [&](size_t i) {
    if (bytes[i] == '<')
      return harmless_markup(document + i, name, nameLength);
    return !overlong_lead(bytes + i);
  };
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i lt = _mm_set1_epi8('<');
  const __m128i bang = _mm_set1_epi8('!');
  const __m128i initial = _mm_set1_epi8(static_cast<char>(first));
  const __m128i c0 = _mm_set1_epi8(static_cast<char>(0xC0));
  const __m128i c1 = _mm_set1_epi8(static_cast<char>(0xC1));
  const __m128i e0 = _mm_set1_epi8(static_cast<char>(0xE0));
  const __m128i f0 = _mm_set1_epi8(static_cast<char>(0xF0));
  // Each block and the one a byte later are read; the terminator makes the last byte readable.
  for (; i + 16 <= length; i += 16) {
    const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes + i));
    const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes + i + 1));
    __m128i hits =
        _mm_and_si128(_mm_cmpeq_epi8(here, lt),
                      _mm_or_si128(_mm_cmpeq_epi8(next, bang), _mm_cmpeq_epi8(next, initial)));
    if (utf8)
      hits = _mm_or_si128(
          hits, _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(here, c0), _mm_cmpeq_epi8(here, c1)),
                             _mm_or_si128(_mm_cmpeq_epi8(here, e0), _mm_cmpeq_epi8(here, f0))));
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hits));
    while (mask) {
      if (!close_look(i + static_cast<size_t>(__builtin_ctz(mask))))
        return false;
      mask &= mask - 1;
    }
  }
#endif
  for (; i < length; ++i) {
    if (candidate(bytes + i, first, utf8) && !close_look(i))
      return false;
  }
  return true;
}

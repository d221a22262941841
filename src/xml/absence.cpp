// SPDX-License-Identifier: MIT
#include "xml/absence.h"

#include "xml/markup_bytes.h"
#include "xml/parser.h"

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
  // Most markup differs from the name at its first letter; only the rest is compared then.
  return text[1] != name[0] || std::strncmp(text + 1, name, nameLength) != 0;
}

// Whether the byte at text, read as UTF-8, could begin an overlong form of an ASCII character.
bool overlong_lead(const unsigned char *text) {
  return text[0] == 0xC0 || text[0] == 0xC1 || (text[0] == 0xE0 && text[1] < 0xA0) ||
         (text[0] == 0xF0 && text[1] < 0x90);
}

// Whether the byte at text is one that the search must look at closely.
bool candidate(const unsigned char *text, bool utf8) {
  if (text[0] == '<')
    return true;
  return utf8 && (text[0] == 0xC0 || text[0] == 0xC1 || text[0] == 0xE0 || text[0] == 0xF0);
}

// The nesting of elements as the markup goes, so that a document that a parse would refuse as too
// deep is never proved anything of. Comments, CDATA sections and instructions hold no markup: the
// markup in them is passed over. A document that is not well-formed may be followed wrongly past
// its first error, where the parse stops.
class Nesting {
public:
  Nesting(const char *text, size_t length) : text_(text), length_(length) {}
  // The markup at at (a "<"): false once the elements nest deeper than a parse takes.
  bool markup(size_t at) {
    if (at < plainFrom_)
      return true;
    const char next = text_[at + 1];
    if (next == '/') {
      --depth_;
      return true;
    }
    if (next == '!' || next == '?') {
      const char *end = next == '?'                                ? "?>"
                        : std::strncmp(text_ + at, "<!--", 4) == 0 ? "-->"
                                                                   : "]]>";
      const char *found = std::strstr(text_ + at + 2, end);
      plainFrom_ = found ? static_cast<size_t>(found - text_) + std::strlen(end) : length_;
      return true;
    }
    // A start tag: its own level even when it is empty, which ends at the first '>' outside a
    // quoted value.
    if (depth_ + 1 > kQrxMaxDepth)
      return false;
    char quote = 0;
    size_t i = at + 1;
    for (; i < length_; ++i) {
      const char c = text_[i];
      if (quote) {
        quote = c == quote ? 0 : quote;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        break;
      }
    }
    if (i >= length_ || text_[i - 1] != '/')
      ++depth_;
    // A '<' inside the tag is an error the parse stops at; passing over it keeps the reading
    // linear.
    plainFrom_ = i + 1;
    return true;
  }

private:
  const char *text_;
  size_t length_;
  size_t plainFrom_ = 0; // a '<' before this is inside a tag, comment, section or instruction
  int depth_ = 0;
};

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
  // Looks closely only at the bytes that begin markup or, for UTF-8, a possible overlong form;
  // everything else is passed over sixteen bytes at a time.
  Nesting nesting(document, length);
  auto close_look = [&](size_t i) {
    if (bytes[i] == '<')
      return harmless_markup(document + i, name, nameLength) && nesting.markup(i);
    return !overlong_lead(bytes + i);
  };
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i lt = _mm_set1_epi8('<');
  const __m128i c0 = _mm_set1_epi8(static_cast<char>(0xC0));
  const __m128i c1 = _mm_set1_epi8(static_cast<char>(0xC1));
  const __m128i e0 = _mm_set1_epi8(static_cast<char>(0xE0));
  const __m128i f0 = _mm_set1_epi8(static_cast<char>(0xF0));
  for (; i + 16 <= length; i += 16) {
    const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes + i));
    __m128i hits = _mm_cmpeq_epi8(here, lt);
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
    if (candidate(bytes + i, utf8) && !close_look(i))
      return false;
  }
  return true;
}

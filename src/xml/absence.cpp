#include "xml/absence.h"

#include "xml/markup_bytes.h"

#include <cstddef>
#include <cstring>
#include <initializer_list>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// How the parser will read the document's bytes, as far as it matters here.
enum class Reading {
  kUnknown, // not an encoding known to keep ASCII as ASCII: only a parse can tell
  kSingleByte,
  kUtf8, // ASCII as ASCII, but an overlong sequence could spell an ASCII character otherwise
};

// The encodings whose bytes 0 to 127 are ASCII characters and nothing else, by the names the
// parser knows them by; any other name is left to the parse.
Reading reading_of(const char *name, size_t length) {
  for (const char *utf8 : {"UTF-8", "UTF8"})
    if (qrx_xml_same_ignoring_case(name, length, utf8))
      return Reading::kUtf8;
  for (const char *single :
       {"ISO-8859-1", "ISO8859-1", "ISO_8859-1", "LATIN1", "US-ASCII", "ASCII", "WINDOWS-1252"})
    if (qrx_xml_same_ignoring_case(name, length, single))
      return Reading::kSingleByte;
  return Reading::kUnknown;
}

// A quoted value at *at, without its quotes; false unless it is closed on the same text.
bool take_quoted(const char *text, size_t *at, const char **value, size_t *length) {
  const char quote = text[*at];
  if (quote != '"' && quote != '\'')
    return false;
  const char *start = text + *at + 1;
  const char *end = std::strchr(start, quote);
  if (!end)
    return false;
  *value = start;
  *length = static_cast<size_t>(end - start);
  *at = static_cast<size_t>(end - text) + 1;
  return true;
}

// How the document will be read, from its first bytes and its XML declaration, which must follow
// the grammar strictly: anything unusual is left to the parse.
Reading reading_of_document(const char *text) {
  size_t at = 0;
  bool bom = false;
  if (std::strncmp(text, "\xEF\xBB\xBF", 3) == 0) {
    at = 3;
    bom = true;
  }
  if (std::strncmp(text + at, "<?xml", 5) != 0) {
    // Without a declaration the parser reads UTF-8 unless the first bytes say otherwise; those
    // of any other encoding it recognises never start with a markup or blank character.
    if (text[at] == '\0' || text[at] == '<' || qrx_xml_is_space(text[at]))
      return Reading::kUtf8;
    return Reading::kUnknown;
  }
  at += 5;
  if (!qrx_xml_is_space(text[at]))
    return Reading::kUnknown;
  at = qrx_xml_skip_spaces(text, at);
  const char *value = nullptr;
  size_t length = 0;
  if (!qrx_xml_take_word_and_equals(text, &at, "version") ||
      !take_quoted(text, &at, &value, &length))
    return Reading::kUnknown;
  Reading reading = Reading::kUtf8;
  const size_t afterVersion = at;
  at = qrx_xml_skip_spaces(text, at);
  if (at > afterVersion && std::strncmp(text + at, "encoding", 8) == 0) {
    if (!qrx_xml_take_word_and_equals(text, &at, "encoding") ||
        !take_quoted(text, &at, &value, &length))
      return Reading::kUnknown;
    reading = reading_of(value, length);
  }
  // The declaration must end, and name an encoding nowhere else (out of order, or twice).
  const char *end = std::strstr(text + at, "?>");
  if (!end)
    return Reading::kUnknown;
  if (memmem(text + at, static_cast<size_t>(end - (text + at)), "encoding", 8))
    return Reading::kUnknown;
  // A byte order mark of UTF-8 before a single-byte declaration: either reading keeps ASCII.
  if (bom && reading == Reading::kSingleByte)
    reading = Reading::kUtf8;
  return reading;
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

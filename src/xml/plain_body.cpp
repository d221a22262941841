// SPDX-License-Identifier: MIT
#include "xml/plain_body.h"

#include "xml/markup_bytes.h"

#include <cstdint>
#include <cstring>
#include <initializer_list>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// How many attributes the outer start tag may have: more than an envelope ever carries.
const size_t kMaxAttributes = 16;

// A character that the parse takes in and hands on as it is: tab, line feed, carriage return (a
// line end) and the printable ones of ISO-8859-1. The controls from 0x7F to 0x9F are left to it.
bool is_kept(unsigned c) {
  return c == '\t' || c == '\n' || c == '\r' || (c >= 0x20 && c <= 0x7E) ||
         (c >= 0xA0 && c <= 0xFF);
}

bool is_name_start(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

bool is_name_char(unsigned char c) {
  return is_name_start(c) || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

bool starts_with(const char *t, size_t at, const char *word, size_t length) {
  return std::strncmp(t + at, word, length) == 0;
}

// A name as the start tags here may have it: ASCII, at most one colon, between two parts. Its
// length (0: none), and the length of its prefix in *prefix (0: none).
size_t read_qname(const char *t, size_t at, size_t *prefix) {
  *prefix = 0;
  size_t end = at;
  if (!is_name_start(static_cast<unsigned char>(t[end])))
    return 0;
  while (is_name_char(static_cast<unsigned char>(t[end])))
    ++end;
  if (t[end] != ':')
    return end - at;
  *prefix = end - at;
  ++end;
  if (!is_name_start(static_cast<unsigned char>(t[end])))
    return 0;
  while (is_name_char(static_cast<unsigned char>(t[end])))
    ++end;
  return t[end] == ':' ? 0 : end - at;
}

// A quoted value at *at that holds only characters that are kept, and no markup or reference;
// *at moves past its closing quote. [*value, *value + *length) is its text.
bool read_value(const char *t, size_t *at, size_t *value, size_t *length) {
  size_t p = *at;
  if (!qrx_xml_take_quoted(t, &p, value, length))
    return false;
  for (size_t i = *value; i < *value + *length; ++i) {
    const unsigned char c = static_cast<unsigned char>(t[i]);
    if (!is_kept(c) || c == '<' || c == '&')
      return false;
  }
  *at = p;
  return true;
}

// Skips an XML declaration that the parse takes as it reads these bytes (XML 1.0, an encoding
// that keeps ASCII, which its forced reading then ignores); true when there is none either. False
// for anything else that begins with "<?xml".
bool skip_declaration(const char *t, size_t *at) {
  QrxXmlDeclaration declaration;
  switch (qrx_xml_read_declaration(t, *at, &declaration)) {
  case QrxDeclarationRead::kNone:
    return true;
  case QrxDeclarationRead::kUnreadable:
    return false;
  case QrxDeclarationRead::kRead:
    break;
  }
  if (declaration.versionLength != 3 || !starts_with(t, declaration.version, "1.0", 3))
    return false;
  if (declaration.hasEncoding &&
      qrx_xml_encoding_reading(t + declaration.encoding, declaration.encodingLength) ==
          QrxAsciiReading::kUnknown)
    return false;
  *at = declaration.end;
  return true;
}

struct Attribute {
  const char *name;
  size_t length;
  size_t prefix; // length of its prefix, 0 for none
  const char *value;
  size_t valueLength;

  // "xmlns" or "xmlns:prefix".
  bool isDeclaration() const {
    return (prefix == 0 ? length == 5 : prefix == 5) && std::strncmp(name, "xmlns", 5) == 0;
  }
  bool declares(const char *prefixName, size_t prefixLength) const {
    return prefix == 5 && isDeclaration() && length - 6 == prefixLength &&
           std::strncmp(name + 6, prefixName, prefixLength) == 0;
  }
  const char *local() const { return prefix ? name + prefix + 1 : name; }
  size_t localLength() const { return prefix ? length - prefix - 1 : length; }
};

// Whether some attribute declares the prefix of the name (a name without one needs none).
bool prefix_declared(const Attribute *attributes, size_t count, const char *name, size_t prefix) {
  if (prefix == 0)
    return true;
  for (size_t i = 0; i < count; ++i)
    if (attributes[i].declares(name, prefix))
      return true;
  return false;
}

// The attributes of a start tag, up to and past its ">": each after white space, each name once,
// namespace declarations that the parse takes without complaint, other prefixes declared there,
// and the local names of the other attributes all different (so that no two can turn out to be
// one), with the prefix of name declared among them.
bool read_attributes(const char *t, size_t *at, const char *name, size_t namePrefix,
                     const char *otherName, size_t otherPrefix) {
  Attribute attributes[kMaxAttributes];
  size_t count = 0;
  for (;;) {
    const size_t next = qrx_xml_skip_spaces(t, *at);
    if (t[next] == '>') {
      *at = next + 1;
      break;
    }
    if (next == *at || count == kMaxAttributes)
      return false;
    Attribute &a = attributes[count++];
    a.name = t + next;
    a.length = read_qname(t, next, &a.prefix);
    if (a.length == 0)
      return false;
    size_t p = next + a.length;
    if (!qrx_xml_take_equals(t, &p))
      return false;
    size_t value = 0;
    if (!read_value(t, &p, &value, &a.valueLength))
      return false;
    a.value = t + value;
    *at = p;
  }
  static const char kXmlNamespace[] = "http://www.w3.org/XML/1998/namespace";
  static const char kXmlnsNamespace[] = "http://www.w3.org/2000/xmlns/";
  for (size_t i = 0; i < count; ++i) {
    const Attribute &a = attributes[i];
    const bool declaration = a.isDeclaration();
    if (declaration) {
      for (const char *reserved : {kXmlNamespace, kXmlnsNamespace})
        if (a.valueLength == std::strlen(reserved) &&
            std::strncmp(a.value, reserved, a.valueLength) == 0)
          return false;
      // Prefixes that begin with "xml" are reserved, and a prefix cannot be undeclared.
      if (a.prefix != 0 && (a.valueLength == 0 || std::strncmp(a.name + 6, "xml", 3) == 0))
        return false;
    } else if (!prefix_declared(attributes, count, a.name, a.prefix)) {
      // An "xml" prefix too: its declaration is refused above.
      return false;
    }
    for (size_t j = 0; j < i; ++j) {
      const Attribute &b = attributes[j];
      if (a.length == b.length && std::strncmp(a.name, b.name, a.length) == 0)
        return false;
      if (!declaration && !b.isDeclaration() && a.localLength() == b.localLength() &&
          std::strncmp(a.local(), b.local(), a.localLength()) == 0)
        return false;
    }
  }
  return prefix_declared(attributes, count, name, namePrefix) &&
         prefix_declared(attributes, count, otherName, otherPrefix);
}

// The character that the reference at t[0] ("&") stands for, with its length in *length; -1 for
// one that is left to the parse (an entity of a document type, a character that is not kept).
int reference(const char *t, size_t *length) {
  if (t[1] == '#') {
    const bool hex = t[2] == 'x';
    size_t i = hex ? 3 : 2;
    const size_t first = i;
    unsigned value = 0;
    for (;; ++i) {
      const char c = t[i];
      unsigned digit;
      if (c >= '0' && c <= '9')
        digit = static_cast<unsigned>(c - '0');
      else if (hex && c >= 'a' && c <= 'f')
        digit = static_cast<unsigned>(c - 'a' + 10);
      else if (hex && c >= 'A' && c <= 'F')
        digit = static_cast<unsigned>(c - 'A' + 10);
      else
        break;
      if (i - first >= 8)
        return -1;
      value = value * (hex ? 16 : 10) + digit;
    }
    if (i == first || t[i] != ';' || !is_kept(value))
      return -1;
    *length = i + 1;
    return static_cast<int>(value);
  }
  // The predefined entities, told apart by their first letters.
  switch (t[1]) {
  case 'l':
    return t[2] == 't' && t[3] == ';' ? (*length = 4, '<') : -1;
  case 'g':
    return t[2] == 't' && t[3] == ';' ? (*length = 4, '>') : -1;
  case 'a':
    if (t[2] == 'm' && t[3] == 'p' && t[4] == ';')
      return *length = 5, '&';
    return t[2] == 'p' && t[3] == 'o' && t[4] == 's' && t[5] == ';' ? (*length = 6, '\'') : -1;
  case 'q':
    return t[2] == 'u' && t[3] == 'o' && t[4] == 't' && t[5] == ';' ? (*length = 6, '"') : -1;
  default:
    return -1;
  }
}

#if defined(__SSE2__)
// Bit i is set for each byte i of the sixteen at t that asks for a closer look: all but printable
// ASCII other than "<", "&" and "]", and the bytes from 0xA0 on.
unsigned closer_look16(const char *t) {
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(t));
  // As signed bytes, 0x20..0x7E are 32..126 and 0xA0..0xFF are -96..-1.
  const __m128i printable = _mm_and_si128(_mm_cmpgt_epi8(bytes, _mm_set1_epi8(0x1F)),
                                          _mm_cmplt_epi8(bytes, _mm_set1_epi8(0x7F)));
  const __m128i upper = _mm_andnot_si128(_mm_cmplt_epi8(bytes, _mm_set1_epi8(-96)),
                                         _mm_cmplt_epi8(bytes, _mm_setzero_si128()));
  const __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('<')),
                                                    _mm_cmpeq_epi8(bytes, _mm_set1_epi8('&'))),
                                       _mm_cmpeq_epi8(bytes, _mm_set1_epi8(']')));
  const __m128i plain = _mm_andnot_si128(special, _mm_or_si128(printable, upper));
  return ~static_cast<unsigned>(_mm_movemask_epi8(plain)) & 0xFFFFu;
}
#endif

// Reads the character data from at to the "<" that ends it (the text ends at end): only kept
// characters, references that stand for one, and no "]]>". Where that "<" is, or 0 when the data
// is left to the parse. With a limit, it stops short of the end once it has passed the limit and
// says where; it then reads no byte from 32 past the limit on.
size_t scan_text(const char *t, size_t at, size_t end, size_t limit = SIZE_MAX) {
  for (;;) {
    if (at >= limit)
      return at;
#if defined(__SSE2__)
    // Sixteen bytes at a time; the references among them are taken from the same look, which
    // spares a load and a mispredicted branch for each in a text that holds many.
    if (at + 16 <= end) {
      unsigned look = closer_look16(t + at);
      size_t next = at + 16;
      bool closer = false; // a byte other than "&" is left for the look below
      while (look != 0) {
        const size_t j = at + static_cast<size_t>(__builtin_ctz(look));
        if (t[j] != '&') {
          next = j;
          closer = true;
          break;
        }
        size_t length = 0;
        if (reference(t + j, &length) < 0)
          return 0;
        // A reference holds no byte that asks for a look, so the next one is past it.
        if (j + length >= at + 16) {
          next = j + length;
          break;
        }
        look &= ~0u << (j + length - at);
      }
      at = next;
      if (!closer)
        continue;
    }
#endif
    const unsigned char c = static_cast<unsigned char>(t[at]);
    if (c == '<')
      return at;
    if (c == '&') {
      size_t length = 0;
      if (reference(t + at, &length) < 0)
        return 0;
      at += length;
      continue;
    }
    if (c == ']' && t[at + 1] == ']' && t[at + 2] == '>')
      return 0;
    if (!is_kept(c))
      return 0;
    ++at;
  }
}

// Writes the character data in [from, to), read as scan_text proved it, to out (at or before
// from): references replaced by their characters, and CR LF or a lone CR as a line feed, as the
// parse reads line ends. The end of what it wrote.
char *write_text(char *out, const char *from, const char *to) {
  while (from < to) {
#if defined(__SSE2__)
    // Sixteen bytes at a time, stored whole and kept up to the next reference or carriage
    // return; the store reaches no byte still to be read while out is that far behind.
    if (to - from >= 16 && from - out >= 16) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(from));
      const unsigned look = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(
          _mm_cmpeq_epi8(bytes, _mm_set1_epi8('&')), _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\r')))));
      _mm_storeu_si128(reinterpret_cast<__m128i *>(out), bytes);
      const size_t kept = look == 0 ? 16 : static_cast<size_t>(__builtin_ctz(look));
      out += kept;
      from += kept;
      if (look == 0)
        continue;
    }
#endif
    if (*from == '&') {
      size_t length = 0;
      *out++ = static_cast<char>(reference(from, &length));
      from += length;
    } else if (*from == '\r') {
      *out++ = '\n';
      from += from + 1 < to && from[1] == '\n' ? 2 : 1;
    } else {
      *out++ = *from++;
    }
  }
  return out;
}

// Skips "</name", optional white space and ">".
bool skip_end_tag(const char *t, size_t *at, const char *name, size_t length) {
  if (t[*at] != '<' || t[*at + 1] != '/' || !starts_with(t, *at + 2, name, length))
    return false;
  const size_t p = qrx_xml_skip_spaces(t, *at + 2 + length);
  if (t[p] != '>')
    return false;
  *at = p + 1;
  return true;
}

size_t prefix_of(const char *name) {
  const char *colon = std::strchr(name, ':');
  return colon ? static_cast<size_t>(colon - name) : 0;
}

// Reads the declaration and the two start tags at t as qrx_xml_plain_body proves them: where the
// inner element's text starts, or 0.
size_t read_head(const char *t, const char *outer, size_t outerLength, const char *inner,
                 size_t innerLength) {
  const size_t outerPrefix = prefix_of(outer), innerPrefix = prefix_of(inner);
  size_t at = 0;
  if (!skip_declaration(t, &at))
    return 0;
  at = qrx_xml_skip_spaces(t, at);
  if (t[at] != '<' || !starts_with(t, at + 1, outer, outerLength))
    return 0;
  at += 1 + outerLength;
  if (!qrx_xml_is_space(t[at]) && t[at] != '>')
    return 0;
  if (!read_attributes(t, &at, outer, outerPrefix, inner, innerPrefix))
    return 0;
  at = qrx_xml_skip_spaces(t, at);
  if (t[at] != '<' || !starts_with(t, at + 1, inner, innerLength))
    return 0;
  at = qrx_xml_skip_spaces(t, at + 1 + innerLength);
  if (t[at] != '>')
    return 0;
  return at + 1;
}

} // namespace

void qrx_xml_plain_body_prove(const char *t, size_t available, const char *outer, const char *inner,
                              QrxPlainProgress *progress) {
  const size_t headRoom = 64 * 1024, margin = 32;
  if (!t || !outer || !inner || progress->failed)
    return;
  if (progress->textStart == 0) {
    if (available < headRoom)
      return;
    progress->textStart = read_head(t, outer, std::strlen(outer), inner, std::strlen(inner));
    progress->provenTo = progress->textStart;
    if (progress->textStart == 0) {
      progress->failed = true;
      return;
    }
  }
  if (available < margin || progress->provenTo >= available - margin)
    return;
  const size_t reached = scan_text(t, progress->provenTo, available, available - margin);
  // Data that is not plain is left to the unwrap; at the text's end (a "<") it stays, and the
  // unwrap reads on from there.
  if (reached == 0)
    progress->failed = true;
  else
    progress->provenTo = reached;
}

bool qrx_xml_plain_body(char *block, size_t offset, const char *outer, const char *inner,
                        size_t *length, const QrxPlainProgress *progress) {
  if (!block || !outer || !inner)
    return false;
  const char *t = block + offset;
  const size_t end = std::strlen(t);
  const size_t outerLength = std::strlen(outer), innerLength = std::strlen(inner);
  const size_t textStart = read_head(t, outer, outerLength, inner, innerLength);
  if (textStart == 0)
    return false;
  // What was proven of the same bytes as they came is not read again.
  size_t from = textStart;
  if (progress && !progress->failed && progress->textStart == textStart &&
      progress->provenTo > textStart && progress->provenTo < end)
    from = progress->provenTo;
  const size_t textEnd = scan_text(t, from, end);
  if (textEnd == 0)
    return false;
  size_t at = textEnd;
  if (!skip_end_tag(t, &at, inner, innerLength))
    return false;
  at = qrx_xml_skip_spaces(t, at);
  if (!skip_end_tag(t, &at, outer, outerLength))
    return false;
  if (t[qrx_xml_skip_spaces(t, at)] != '\0')
    return false;

  char *stop = write_text(block, t + textStart, t + textEnd);
  *stop = '\0';
  *length = static_cast<size_t>(stop - block);
  return true;
}

// The small pieces of reading markup from its bytes that the readings without a parse share.
#pragma once
#include <cstddef>
#include <cstring>

// XML white space.
inline bool qrx_xml_is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Whether the length bytes at a are the upper-case ASCII word b, letters compared without case.
inline bool qrx_xml_same_ignoring_case(const char *a, size_t length, const char *b) {
  if (std::strlen(b) != length)
    return false;
  for (size_t i = 0; i < length; ++i) {
    const char x = a[i] >= 'a' && a[i] <= 'z' ? static_cast<char>(a[i] - 'a' + 'A') : a[i];
    if (x != b[i])
      return false;
  }
  return true;
}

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

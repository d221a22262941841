// SPDX-License-Identifier: MIT
#include "util/escape.h"

namespace {

struct Entry {
  unsigned char c;
  unsigned char sets;
  const char *ref;
};

const unsigned char kMarkup =
    QRX_ESCAPE_XML_TEXT | QRX_ESCAPE_XML_ATTR | QRX_ESCAPE_HTML | QRX_ESCAPE_WML;
const unsigned char kPages = QRX_ESCAPE_HTML | QRX_ESCAPE_WML;

// One row per character and reference; a character may have a different reference in
// different sets.
const Entry kEntries[] = {
    {'&', kMarkup, "&amp;"},
    {'<', kMarkup, "&lt;"},
    {'>', QRX_ESCAPE_XML_TEXT | kPages, "&gt;"},
    {'"', kMarkup, "&quot;"},
    {'\'', QRX_ESCAPE_XML_TEXT | QRX_ESCAPE_WML, "&apos;"},
    {'\'', QRX_ESCAPE_HTML, "&#39;"},
    {'$', QRX_ESCAPE_WML, "$$"},
    {'\t', QRX_ESCAPE_XML_ATTR, "&#x9;"},
    {'\n', QRX_ESCAPE_XML_ATTR, "&#xA;"},
    {'\r', QRX_ESCAPE_XML_ATTR, "&#xD;"},
};

struct Table {
  unsigned char sets[256] = {};
  Table() {
    // The two apostrophe rows merge: 9 | 4 gives 13, leaving it unescaped only in attribute
    // values.
    for (const Entry &entry : kEntries)
      sets[entry.c] |= entry.sets;
  }
};
const Table kTable;

void append(std::string &out, const char *text, size_t length, QrxEscapeSet set, bool keepWide) {
  const char *end = text + length;
  while (text < end) {
    const char *run = text;
    while (run < end && !qrx_escape_needed(set, static_cast<unsigned char>(*run)))
      ++run;
    out.append(text, static_cast<size_t>(run - text));
    const size_t kept = run < end && keepWide && *run == '&'
                            ? qrx_escape_wide_ref(run, static_cast<size_t>(end - run))
                            : 0;
    if (kept > 0) {
      out.append(run, kept);
      run += kept;
    } else if (run < end) {
      out += qrx_escape_ref(set, static_cast<unsigned char>(*run++));
    }
    text = run;
  }
}

} // namespace

bool qrx_escape_needed(QrxEscapeSet set, unsigned char c) { return kTable.sets[c] & set; }

const char *qrx_escape_ref(QrxEscapeSet set, unsigned char c) {
  if (!qrx_escape_needed(set, c))
    return nullptr;
  // Matching the set as well picks the right apostrophe row: "&#39;" for HTML, "&apos;" for WML.
  for (const Entry &entry : kEntries)
    if (entry.c == c && (entry.sets & set))
      return entry.ref;
  return nullptr;
}

size_t qrx_escape_wide_ref(const char *text, size_t length) {
  if (length < 4 || text[0] != '&' || text[1] != '#')
    return 0;
  const bool hex = text[2] == 'x';
  const unsigned base = hex ? 16 : 10;
  unsigned long value = 0;
  size_t at = hex ? 3 : 2;
  const size_t digits = at;
  for (; at < length && text[at] != ';'; ++at) {
    const char c = text[at];
    int digit = c >= '0' && c <= '9' ? c - '0' : -1;
    if (hex && c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else if (hex && c >= 'A' && c <= 'F')
      digit = c - 'A' + 10;
    if (digit < 0)
      return 0;
    value = value * base + static_cast<unsigned>(digit);
    if (value > 0x10FFFF)
      return 0;
  }
  if (at == digits || at == length)
    return 0;
  // Surrogates and the two non-characters U+FFFE and U+FFFF are no characters of an XML page.
  const bool character =
      value > 0xFF && (value < 0xD800 || value > 0xDFFF) && value != 0xFFFE && value != 0xFFFF;
  return character ? at + 1 : 0;
}

void qrx_escape_append(std::string &out, const char *text, size_t length, QrxEscapeSet set) {
  append(out, text, length, set, false);
}

void qrx_escape_append_keeping_wide_refs(std::string &out, const char *text, size_t length,
                                         QrxEscapeSet set) {
  append(out, text, length, set, true);
}

/*
 * Escapes text from one list of rows, each giving a character, its sets and its reference. A
 * 256-entry table merged from the rows tells whether a byte needs escaping, so the list is
 * searched only for bytes that do. The append loop copies plain stretches whole, and the
 * heap-string version builds on it.
 */
#include "util/escape.h"

#include <cstring>
#include <new>

#include "util/memory.h"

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

void qrx_escape_append(std::string &out, const char *text, size_t length, QrxEscapeSet set) {
  const char *end = text + length;
  while (text < end) {
    const char *run = text;
    while (run < end && !qrx_escape_needed(set, static_cast<unsigned char>(*run)))
      ++run;
    out.append(text, static_cast<size_t>(run - text));
    // Never null here, since the scan stopped on a byte the table marks for this set.
    if (run < end)
      out += qrx_escape_ref(set, static_cast<unsigned char>(*run++));
    text = run;
  }
}

char *qrx_escape(const char *text, QrxEscapeSet set) {
  try {
    std::string out;
    if (text)
      qrx_escape_append(out, text, std::strlen(text), set);
    return qrx_str_ndup(out.data(), out.size());
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

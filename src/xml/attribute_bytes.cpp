// SPDX-License-Identifier: MIT
#include "xml/attribute_bytes.h"

#include <cstring>
#include <initializer_list>

#include "util/buffer.h"
#include "util/cursor.h"
#include "util/memory.h"

namespace {

// Deeper documents go to the parse, which knows its own bound.
constexpr int kMaxOpen = 64;

bool name_start(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

bool name_char(unsigned char c) {
  return name_start(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// Where the name at at ends; at itself when none starts there.
size_t name_end(const char *text, size_t at) {
  if (!name_start(static_cast<unsigned char>(text[at])))
    return at;
  size_t end = at + 1;
  while (name_char(static_cast<unsigned char>(text[end])))
    ++end;
  return end;
}

// The length of the predefined entity reference at text ("&amp;" and the others), or 0.
size_t predefined_reference(const char *text) {
  static const char *const names[] = {"&amp;", "&lt;", "&gt;", "&quot;", "&apos;"};
  for (const char *name : names) {
    const size_t n = std::strlen(name);
    if (std::strncmp(text, name, n) == 0)
      return n;
  }
  return 0;
}

// Whether the bytes [from, to) hold only what plain character data may: printable ASCII, tab, line
// feed and carriage return, the predefined references, and no "]]>".
bool plain_data(const char *text, size_t from, size_t to) {
  for (size_t i = from; i < to;) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '&') {
      const size_t n = predefined_reference(text + i);
      if (n == 0 || i + n > to)
        return false;
      i += n;
      continue;
    }
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c >= 0x7F)
      return false;
    if (c == ']' && i + 2 < to && text[i + 1] == ']' && text[i + 2] == '>')
      return false;
    ++i;
  }
  return true;
}

// Whether a value answers as it stands: the scan writes it escaped, and these need no escape.
bool plain_value(const char *text, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c >= 0x7F || c == '&' || c == '<' || c == '>' || c == '"' || c == '\'')
      return false;
  }
  return true;
}

bool only_ascii(const char *text, size_t length) {
  unsigned char any = 0;
  for (size_t i = 0; i < length; ++i)
    any |= static_cast<unsigned char>(text[i]);
  return any < 0x80;
}

// ISO-8859-1 by any of its names: every byte is a character of it, so what follows the answers
// cannot fail the parse before them. In the other encodings a byte past ASCII anywhere may.
bool latin1_name(const char *name, size_t length) {
  for (const char *known : {"ISO-8859-1", "ISO8859-1", "ISO_8859-1", "LATIN1"})
    if (std::strlen(known) == length && qrx_same_word(name, length, known))
      return true;
  return false;
}

bool same_name(const char *text, size_t at, size_t end, const char *name) {
  const size_t n = end - at;
  return std::strlen(name) == n && std::memcmp(text + at, name, n) == 0;
}

struct Attribute {
  size_t name, nameEnd, value, valueEnd;
};

// One start tag's attributes, read from at (just past the element's name) to just past its ">"
// (*at), with whether it closes itself; false for anything the reading does not prove.
bool read_tag(const char *text, size_t *at, Attribute *attributes, size_t room, size_t *count,
              bool *empty) {
  size_t p = *at;
  *count = 0;
  for (;;) {
    const size_t spaced = qrx_xml_skip_spaces(text, p);
    if (text[spaced] == '>' || (text[spaced] == '/' && text[spaced + 1] == '>')) {
      *empty = text[spaced] == '/';
      *at = spaced + (*empty ? 2 : 1);
      return true;
    }
    // Each attribute after white space.
    if (spaced == p || *count == room)
      return false;
    Attribute a;
    a.name = spaced;
    a.nameEnd = name_end(text, spaced);
    if (a.nameEnd == spaced)
      return false;
    p = a.nameEnd;
    size_t length = 0;
    if (!qrx_xml_take_equals(text, &p) || !qrx_xml_take_quoted(text, &p, &a.value, &length))
      return false;
    a.valueEnd = a.value + length;
    if (std::memchr(text + a.value, '<', length) || !plain_data(text, a.value, a.valueEnd))
      return false;
    for (size_t i = 0; i < *count; ++i)
      if (attributes[i].nameEnd - attributes[i].name == a.nameEnd - a.name &&
          std::memcmp(text + attributes[i].name, text + a.name, a.nameEnd - a.name) == 0)
        return false;
    attributes[(*count)++] = a;
  }
}

// The collector's list of texts, released with them unless it is handed over: null while it holds
// none, as the scan's list is.
class Texts {
public:
  Texts() { qrx_buf_init(&items_, SIZE_MAX, 11 * sizeof(char *)); }
  ~Texts() { QrxList held(release()); }
  Texts(const Texts &) = delete;
  Texts &operator=(const Texts &) = delete;

  bool append(QrxText text) {
    if (!qrx_buf_room(&items_, 2 * sizeof(char *)))
      return false;
    char **end = reinterpret_cast<char **>(qrx_buf_tail(&items_));
    end[0] = text.release();
    end[1] = nullptr;
    qrx_buf_wrote(&items_, sizeof(char *));
    return true;
  }
  char **release() { return reinterpret_cast<char **>(qrx_buf_take(&items_).release()); }

private:
  QrxBuffer items_;
};

// The character data [from, to) of a collected element as the parse hands it on: the predefined
// references replaced and line ends read as LF. False for anything else than plain data:
// printable ASCII, tab and line ends, ISO-8859-1 letters in a Latin-1 document, those references
// and no "]]>".
bool collected_text(const char *text, size_t from, size_t to, bool latin1, QrxText *out) {
  bool plain = true;
  for (size_t i = from; i < to; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '&' || c == '\r')
      plain = false;
    else if ((c < 0x20 && c != '\t' && c != '\n') || (c >= 0x7F && (!latin1 || c < 0xA0)) ||
             (c == ']' && i + 2 < to && text[i + 1] == ']' && text[i + 2] == '>'))
      return false;
  }
  if (plain) {
    *out = qrx_str_ndup(text + from, to - from);
    return *out != nullptr;
  }
  QrxBuffer decoded;
  qrx_buf_init(&decoded, SIZE_MAX, to - from + 1);
  if (!qrx_buf_room(&decoded, to - from))
    return false;
  char *w = qrx_buf_tail(&decoded);
  size_t n = 0;
  for (size_t i = from; i < to;) {
    const char c = text[i];
    if (c == '&') {
      const size_t k = predefined_reference(text + i);
      if (k == 0 || i + k > to)
        return false;
      const char *ref = text + i + 1;
      w[n++] = ref[0] == 'l'   ? '<'
               : ref[0] == 'g' ? '>'
               : ref[0] == 'q' ? '"'
               : ref[1] == 'm' ? '&'
                               : '\'';
      i += k;
    } else if (c == '\r') {
      w[n++] = '\n';
      i += i + 1 < to && text[i + 1] == '\n' ? 2 : 1;
    } else {
      w[n++] = c;
      ++i;
    }
  }
  qrx_buf_wrote(&decoded, n);
  *out = qrx_buf_take(&decoded);
  return *out != nullptr;
}

} // namespace

bool qrx_xml_attributes_from_bytes(const char *document, QrxScanQuery *queries, size_t count) {
  if (!document || count == 0 || count > 8)
    return false;
  bool collecting = false;
  for (size_t i = 0; i < count; ++i) {
    const bool attribute = queries[i].kind == QrxScanQuery::kAttribute && queries[i].attributeName;
    if ((!attribute && queries[i].kind != QrxScanQuery::kCollect) || queries[i].dropped)
      return false;
    collecting = collecting || !attribute;
  }
  const size_t length = std::strlen(document);
  size_t p = 0;
  bool latin1 = false;
  QrxXmlDeclaration declaration;
  switch (qrx_xml_read_declaration(document, 0, &declaration)) {
  case QrxDeclarationRead::kUnreadable:
    return false;
  case QrxDeclarationRead::kRead:
    if (declaration.versionLength != 3 || std::strncmp(document + declaration.version, "1.0", 3))
      return false;
    if (declaration.hasEncoding) {
      const char *name = document + declaration.encoding;
      const size_t n = declaration.encodingLength;
      if (qrx_xml_encoding_reading(name, n) == QrxAsciiReading::kUnknown)
        return false;
      latin1 = latin1_name(name, n);
    }
    p = declaration.end;
    break;
  case QrxDeclarationRead::kNone:
    break;
  }
  if (!latin1 && !only_ascii(document, length))
    return false;

  QrxText answers[8];
  Texts lists[8];
  bool answered[8] = {}, seen[8] = {};
  size_t left = count;
  size_t open[kMaxOpen][2]; // the names of the elements open, as [start, end)
  int depth = 0;
  bool rooted = false;
  Attribute attributes[32];
  while (left > 0) {
    const char *next = static_cast<const char *>(std::memchr(document + p, '<', length - p));
    if (!next)
      return false;
    const size_t tag = static_cast<size_t>(next - document);
    // Before the root only white space; inside it plain character data.
    if (depth == 0 ? qrx_xml_skip_spaces(document, p) != tag : !plain_data(document, p, tag))
      return false;
    if (document[tag + 1] == '/') {
      const size_t name = tag + 2, end = name_end(document, name);
      const size_t close = qrx_xml_skip_spaces(document, end);
      if (depth == 0 || document[close] != '>' ||
          end - name != open[depth - 1][1] - open[depth - 1][0] ||
          std::memcmp(document + name, document + open[depth - 1][0], end - name) != 0)
        return false;
      p = close + 1;
      if (--depth > 0)
        continue;
      // The root closed with a query unanswered: the scan reads on to the end, where a collector
      // has its list and an attribute not seen is none, unless anything but white space follows.
      if (!collecting || qrx_xml_skip_spaces(document, p) != length)
        return false;
      break;
    }
    const size_t name = tag + 1, end = name_end(document, name);
    if (end == name || (rooted && depth == 0))
      return false;
    rooted = true;
    size_t at = end, held = 0;
    bool empty = false;
    if (!read_tag(document, &at, attributes, 32, &held, &empty))
      return false;
    size_t content = at; // where the character data after the tag begins
    for (size_t i = 0; i < count; ++i) {
      if (answered[i])
        continue;
      const bool named = same_name(document, name, end, queries[i].name);
      if (queries[i].kind == QrxScanQuery::kCollect) {
        // A run of collected elements ends at the start tag of any other element (not at an
        // empty-element tag, whose end comes in the same step of the parse and undoes it) and at an
        // empty collected one; each holds character data only here, so its text is the whole of its
        // content.
        bool ends = !named && !empty && seen[i];
        if (named) {
          if (depth == 0)
            return false; // a collected root ends the document in the very step it completes
          QrxText text;
          if (!empty) {
            const char *lt =
                static_cast<const char *>(std::memchr(document + at, '<', length - at));
            if (!lt)
              return false;
            // The whole end tag: an empty text ends the run only once the parse has read it.
            const size_t close = static_cast<size_t>(lt - document);
            const size_t closeName = name_end(document, close + 1 + (document[close + 1] == '/'));
            if (document[close + 1] != '/' ||
                !same_name(document, close + 2, closeName, queries[i].name) ||
                document[qrx_xml_skip_spaces(document, closeName)] != '>' ||
                !collected_text(document, at, close, latin1, &text))
              return false;
            content = close;
          }
          seen[i] = true;
          if (!text || !text.get()[0])
            ends = true;
          else if (!lists[i].append(std::move(text)))
            return false;
        }
        if (ends) {
          answered[i] = true;
          --left;
        }
        continue;
      }
      if (!named)
        continue;
      for (size_t k = 0; k < held; ++k) {
        const Attribute &a = attributes[k];
        if (!same_name(document, a.name, a.nameEnd, queries[i].attributeName))
          continue;
        if (!plain_value(document, a.value, a.valueEnd))
          return false;
        answers[i] = qrx_str_ndup(document + a.value, a.valueEnd - a.value);
        if (!answers[i])
          return false;
      }
      answered[i] = true;
      --left;
    }
    // An empty root ends the document in the very step of the parse that reads it, and that step
    // reads on to the end: anything there but white space may still fail it.
    if (empty && depth == 0 && (left > 0 || qrx_xml_skip_spaces(document, at) != length))
      return false;
    if (left == 0)
      break;
    if (!empty) {
      if (depth == kMaxOpen)
        return false;
      open[depth][0] = name;
      open[depth][1] = end;
      ++depth;
    }
    p = content;
  }
  for (size_t i = 0; i < count; ++i) {
    queries[i].answered = true;
    queries[i].found = false;
    queries[i].end = QrxParseEnd::kDone;
    queries[i].text = std::move(answers[i]);
    queries[i].list.reset(lists[i].release());
  }
  return true;
}

// SPDX-License-Identifier: MIT
#include "document.h"

#include <vector>

#include "wire.h"

namespace wire {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Bytes from 0x80 up count as name characters, so names with non-ASCII letters pass undecoded. The
// cast is needed because char may be signed, and such a byte would then compare as negative.
bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.' || c == ':' || static_cast<unsigned char>(c) >= 0x80;
}

size_t skip_space(const std::string &text, size_t pos) {
  while (pos < text.size() && is_space(text[pos]))
    ++pos;
  return pos;
}

// Returns pos itself when no name starts there; callers test for that to detect a missing name.
size_t name_end(const std::string &text, size_t pos) {
  while (pos < text.size() && is_name_char(text[pos]))
    ++pos;
  return pos;
}

// One piece of markup starting at a '<'.
struct Markup {
  // Other covers comments, CDATA sections and processing instructions, which walk_content steps
  // over without touching its stack.
  enum Kind { Start, End, Other } kind = Other;
  std::string name; // element name for Start and End
  bool empty = false;
  size_t end = 0; // just past the markup
};

// Reads the attributes of a start tag from pos up to its '>' or "/>"; false when malformed.
bool read_attributes(const std::string &text, size_t pos, Markup *m) {
  // Names met so far in this tag, since a repeated attribute makes the tag malformed.
  std::vector<std::string> seen;
  for (;;) {
    // pos stays where the last value ended, so that comparing it with after shows whether white
    // space was there: a="1"b="2" is refused at b.
    size_t after = skip_space(text, pos);
    if (after >= text.size())
      return false;
    if (text[after] == '>') {
      m->end = after + 1;
      return true;
    }
    if (text[after] == '/') {
      if (after + 1 >= text.size() || text[after + 1] != '>')
        return false;
      m->empty = true;
      m->end = after + 2;
      return true;
    }
    if (after == pos) // attributes are separated by white space
      return false;
    size_t end = name_end(text, after);
    if (end == after)
      return false;
    std::string name = text.substr(after, end - after);
    for (const auto &s : seen)
      if (s == name)
        return false;
    seen.push_back(name);
    pos = skip_space(text, end);
    if (pos >= text.size() || text[pos] != '=')
      return false;
    pos = skip_space(text, pos + 1);
    if (pos >= text.size() || (text[pos] != '"' && text[pos] != '\''))
      return false;
    // Only the quote that opened the value closes it, so the other kind may stand inside.
    size_t close = text.find(text[pos], pos + 1);
    if (close == std::string::npos)
      return false;
    std::string value = text.substr(pos + 1, close - pos - 1), resolved;
    // The resolved value is dropped; here it only matters that every reference resolves.
    if (value.find('<') != std::string::npos || !unescape(value, &resolved))
      return false;
    pos = close + 1;
  }
}

// Reads the markup at text[pos] == '<'; false when it is malformed.
bool read_markup(const std::string &text, size_t pos, Markup *m) {
  *m = Markup();
  // True means that the markup is of this kind, even if it never closes; m->end is then 0, which
  // no real end can be. The search for the close starts after the opening, so the dashes of
  // "<!-->" do not close their own comment.
  auto ends_with = [&](const char *start, const char *close) {
    size_t length = std::char_traits<char>::length(start);
    if (text.compare(pos, length, start) != 0)
      return false;
    size_t found = text.find(close, pos + length);
    m->end = found == std::string::npos ? 0 : found + std::char_traits<char>::length(close);
    return true;
  };
  if (ends_with("<!--", "-->") || ends_with("<![CDATA[", "]]>") || ends_with("<?", "?>"))
    return m->end != 0;
  if (pos + 1 < text.size() && text[pos + 1] == '/') {
    size_t end = name_end(text, pos + 2);
    if (end == pos + 2)
      return false;
    m->kind = Markup::End;
    m->name = text.substr(pos + 2, end - pos - 2);
    end = skip_space(text, end);
    if (end >= text.size() || text[end] != '>')
      return false;
    m->end = end + 1;
    return true;
  }
  // '!' is no name character, so a document type declaration inside content fails here; only
  // skip_misc accepts one.
  size_t end = name_end(text, pos + 1);
  if (end == pos + 1)
    return false;
  m->kind = Markup::Start;
  m->name = text.substr(pos + 1, end - pos - 1);
  return read_attributes(text, end, m);
}

// Character data between markup: references must resolve.
bool good_text(const std::string &text, size_t begin, size_t end) {
  std::string resolved;
  return unescape(text.substr(begin, end - begin), &resolved);
}

// Walks content from pos, balanced, until the end tag that closes depth 0 (when closing is
// given) or the end of the text. *stop receives the offset of that end tag's '<'.
bool walk_content(const std::string &text, size_t pos, size_t limit, const std::string *closing,
                  size_t *stop, size_t *after) {
  // Names of the elements open at pos, innermost last. For "<a>x<b/></a>" a is pushed, b is not
  // because it is empty, and the end tag pops a.
  std::vector<std::string> open;
  while (pos < limit) {
    size_t lt = text.find('<', pos);
    if (lt == std::string::npos || lt >= limit) {
      if (!good_text(text, pos, limit))
        return false;
      pos = limit;
      break;
    }
    if (!good_text(text, pos, lt))
      return false;
    Markup m;
    // A piece that starts before limit but ends after it is refused, so the walk never leaves its
    // range.
    if (!read_markup(text, lt, &m) || m.end > limit)
      return false;
    if (m.kind == Markup::Start && !m.empty) {
      open.push_back(m.name);
    } else if (m.kind == Markup::End) {
      // With nothing open, an end tag is either the awaited one or a stray. Nested elements of the
      // same name are on the stack and so cannot end the walk early.
      if (open.empty()) {
        if (closing && m.name == *closing) {
          *stop = lt;
          *after = m.end;
          return true;
        }
        return false;
      }
      if (open.back() != m.name)
        return false;
      open.pop_back();
    }
    pos = m.end;
  }
  // Running out of text is a success only when no end tag was awaited and nothing is left open.
  return !closing && open.empty();
}

// Skips white space, comments and processing instructions (and a document type declaration
// when allowed) from pos; returns where the next other thing starts.
size_t skip_misc(const std::string &text, size_t pos, bool doctype) {
  for (;;) {
    pos = skip_space(text, pos);
    if (text.compare(pos, 4, "<!--") == 0 || text.compare(pos, 2, "<?") == 0) {
      Markup m;
      // An unterminated comment or instruction is left at its own start, so the caller meets it as
      // something unexpected.
      if (!read_markup(text, pos, &m))
        return pos;
      pos = m.end;
    } else if (doctype && text.compare(pos, 9, "<!DOCTYPE") == 0) {
      size_t close = text.find('>', pos);
      if (close == std::string::npos || text.find('[', pos) < close)
        return pos; // an internal subset is more than a Manager request needs
      pos = close + 1;
    } else {
      return pos;
    }
  }
}

// A missing element, one that ends past limit, and a missing attribute all give the empty string,
// so callers cannot tell them apart.
std::string attribute_or_empty(const std::string &document, const std::string &element,
                               const std::string &attribute, size_t from, size_t limit) {
  Tag tag;
  std::string value;
  if (find_start_tag(document, element, from, &tag) && tag.end <= limit)
    tag_attribute(document, tag, attribute, &value);
  return value;
}

} // namespace

// Takes the first match in text order, at whatever depth. A candidate that does not read as a
// start tag is passed over, and *tag is written only on success.
bool find_start_tag(const std::string &document, const std::string &name, size_t from, Tag *tag) {
  if (name.empty())
    return false;
  const std::string opening = "<" + name;
  for (size_t at = document.find(opening, from); at != std::string::npos;
       at = document.find(opening, at + 1)) {
    size_t after = at + opening.size();
    // The name must end here: a search for "user" has to pass over "<username".
    if (after < document.size() && is_name_char(document[after]))
      continue;
    Markup m;
    if (!read_markup(document, at, &m) || m.kind != Markup::Start)
      continue;
    tag->begin = at;
    tag->end = m.end;
    tag->empty = m.empty;
    return true;
  }
  return false;
}

// Expects a tag filled by find_start_tag: read_attributes has then checked the quotes and ruled
// out duplicates, so the first match is the only one. *value stays untouched when the attribute is
// not there.
bool tag_attribute(const std::string &document, const Tag &tag, const std::string &name,
                   std::string *value) {
  size_t pos = name_end(document, tag.begin + 1);
  while (pos < tag.end) {
    pos = skip_space(document, pos);
    size_t end = name_end(document, pos);
    // No name here means the '>' or "/>" was reached without a match.
    if (end == pos)
      return false;
    std::string found = document.substr(pos, end - pos);
    pos = skip_space(document, end);
    if (pos >= tag.end || document[pos] != '=')
      return false;
    pos = skip_space(document, pos + 1);
    if (pos >= tag.end)
      return false;
    size_t close = document.find(document[pos], pos + 1);
    if (close == std::string::npos || close >= tag.end)
      return false;
    if (found == name)
      return unescape(document.substr(pos + 1, close - pos - 1), value);
    pos = close + 1;
  }
  return false;
}

// Without a closing name any stray end tag fails. Empty text passes, as the walk has nothing to
// do.
bool well_formed_content(const std::string &text) {
  size_t stop = 0, after = 0;
  return walk_content(text, 0, text.size(), nullptr, &stop, &after);
}

// Clears *out first and sets *why only on failure. After a failure *out may be partly filled.
bool read_request_document(const std::string &document, RequestDocument *out, std::string *why) {
  *out = RequestDocument();
  size_t pos = skip_misc(document, 0, true);
  Markup root;
  if (pos >= document.size() || document[pos] != '<' || !read_markup(document, pos, &root) ||
      root.kind != Markup::Start || root.name != "vorel") {
    *why = "no vorel root element";
    return false;
  }
  size_t root_end = 0, after_root = 0;
  // An empty root has no content to walk and is refused with the same message. On success root_end
  // is the '<' of the closing tag and bounds the later searches.
  if (root.empty ||
      !walk_content(document, root.end, document.size(), &root.name, &root_end, &after_root)) {
    *why = "the document is not well-formed";
    return false;
  }
  if (skip_misc(document, after_root, false) != document.size()) {
    *why = "text after the vorel element";
    return false;
  }

  // In "<vorel></vorel>" this lands on root_end itself, which the next test reports as no message.
  size_t kind_at = skip_misc(document, root.end, false);
  Markup kind;
  if (kind_at >= root_end || !read_markup(document, kind_at, &kind) || kind.kind != Markup::Start) {
    *why = "no message inside the vorel element";
    return false;
  }
  // Stored before the check, so a caller can see which kind of message was refused.
  out->kind = kind.name;
  if (kind.name != "quorixrequest") {
    *why = "a " + kind.name + " element is not a request";
    return false;
  }

  // None of these fields is required: what is absent stays empty and does not fail the request,
  // unlike a missing requestdata.
  out->sid = attribute_or_empty(document, "user", "sid", kind.end, root_end);
  out->origin = attribute_or_empty(document, "client", "origin", kind.end, root_end);
  out->client_host = attribute_or_empty(document, "client", "host", kind.end, root_end);
  out->server_host = attribute_or_empty(document, "server", "host", kind.end, root_end);
  out->service = attribute_or_empty(document, "service", "name", kind.end, root_end);
  out->entrypoint = attribute_or_empty(document, "service", "entrypoint", kind.end, root_end);

  Tag data;
  if (!find_start_tag(document, "requestdata", kind.end, &data) || data.end > root_end) {
    *why = "no requestdata element";
    return false;
  }
  // Keeps a missing format attribute apart from one that is present but empty.
  out->has_format = tag_attribute(document, data, "format", &out->format);
  // For "<requestdata/>" the data stays empty, as cleared at the start.
  if (!data.empty) {
    const std::string name = "requestdata";
    size_t stop = 0, after = 0;
    if (!walk_content(document, data.end, root_end, &name, &stop, &after)) {
      *why = "the requestdata element is not closed";
      return false;
    }
    // The bytes between the two tags exactly as they stand, with markup and references unresolved.
    out->data = document.substr(data.end, stop - data.end);
  }
  return true;
}

} // namespace wire

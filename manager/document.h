// SPDX-License-Identifier: MIT
// Reading a request document of the vorel dialect on the Manager's side: the kind element, the
// user, client, server and service names, and the requestdata element with its format and
// content. Small string code over the document as the client sent it; it checks the shape that
// the Manager relies on (one root, balanced elements, quoted attributes), not the whole of XML.
#pragma once
#include <string>

namespace wire {

// One start tag as found in a document.
struct Tag {
  size_t begin = 0;   // offset of its '<'
  size_t end = 0;     // offset just past its '>'
  bool empty = false; // written as <name .../>
};

// The first start tag of an element called name at or after from; false when there is none.
// A name matches only whole ("server" does not match "serverlist").
bool find_start_tag(const std::string &document, const std::string &name, size_t from, Tag *tag);

// The value of an attribute of a start tag, its references resolved; false when the tag has no
// such attribute or its value cannot be read.
bool tag_attribute(const std::string &document, const Tag &tag, const std::string &name,
                   std::string *value);

// True when text is well-formed element content: every element closed in order, comments,
// processing instructions and CDATA sections ended, references known, no stray '<'.
bool well_formed_content(const std::string &text);

// What the demo Manager reads out of a request.
struct RequestDocument {
  std::string kind;        // the child element of vorel: "quorixrequest" for a request
  std::string sid;         // user sid
  std::string origin;      // client origin
  std::string client_host; // client host
  std::string server_host; // server host, as the client named the Manager
  std::string service;     // service name
  std::string entrypoint;  // service entrypoint ("status" for a status request)
  bool has_format = false; // requestdata carries a format attribute
  std::string format;      // its value, as written
  std::string data;        // the content of requestdata, markup unchanged ("" when empty)
};

// Reads a request document. On failure returns false and sets *why to a short reason
// ("no vorel root element", "no requestdata element", ...), fit for a fault text.
bool read_request_document(const std::string &document, RequestDocument *out, std::string *why);

} // namespace wire

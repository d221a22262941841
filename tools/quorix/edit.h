// SPDX-License-Identifier: MIT
// Small edits of a request document before it is sent: naming another Manager, asking for another
// reply format, building a status request. Plain string work on the first matching start tag; the
// document is otherwise passed on byte for byte.
#pragma once
#include <string>

namespace cli {

// value as a double-quoted attribute value that reads back as it was (the library's own escaping
// of attribute values).
std::string escape_attribute(const std::string &value);

// Sets attribute of the first start tag of element to value (adding the attribute when the tag
// has none). False when the document has no such element.
bool set_attribute(std::string *document, const std::string &element, const std::string &attribute,
                   const std::string &value);

// Names the Manager of a request: sets the host of its server element, or adds a server element
// (before service or requestdata, or as the first child of quorixrequest). False when the
// document has no quorixrequest element to put it in.
bool set_manager(std::string *document, const std::string &host);

// A status request asking for reply format (a name of reply_format) for host ("" for the
// library's default Manager).
std::string status_request(const std::string &host, const std::string &format);

// The reply format name that the Manager understands, from what a user typed ("xml", "html",
// "wml" or "vnd.wap.wml", "plain" or "text", any case); "" for anything else.
std::string reply_format(const std::string &name);

// The text of the first faultstring element of a fault document, its references resolved; ""
// when there is none (an error page of raw mode, for instance).
std::string fault_text(const std::string &document);

} // namespace cli

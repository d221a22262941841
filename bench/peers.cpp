// SPDX-License-Identifier: MIT
#include "peers.h"

#include "wire.h"

#if defined(QUORIX_BENCH_CURL)
#include <curl/curl.h>
#include <xercesc/dom/DOM.hpp>
#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/parsers/XercesDOMParser.hpp>
#include <xercesc/util/TransService.hpp>
#include <xercesc/util/XMLString.hpp>
#endif
#if defined(QUORIX_BENCH_LIBXML2)
#include <libxml/parser.h>
#include <libxml/tree.h>
#endif

namespace {

#if defined(QUORIX_BENCH_CURL)
// One easy handle kept across calls, as a user keeps one; every call opens a new connection, as
// the library does. It posts to the library's path, which a Manager that checks it (the demo
// Manager) asks for.
class CurlPoster {
public:
  // Options set here stay on the handle for each later transfer; post() changes only the body and
  // the place for the answer.
  explicit CurlPoster(uint16_t port)
      : curl_(curl_easy_init()),
        url_("http://127.0.0.1:" + std::to_string(port) + "/quorix/manager/soap/") {
    headers_ = curl_slist_append(headers_, "Content-Type: text/xml; charset=\"iso-8859-1\"");
    headers_ = curl_slist_append(headers_, "SOAPAction: \"\"");
    // The Manager answers at once; curl would otherwise wait for a 100 Continue first.
    headers_ = curl_slist_append(headers_, "Expect:");
    curl_easy_setopt(curl_, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
    // Closes the connection after each transfer, so that the reused handle still pays for a
    // connect on every call.
    curl_easy_setopt(curl_, CURLOPT_FORBID_REUSE, 1L);
    // Keeps libcurl from using signals for its timeouts, which matters when several threads each
    // run a handle.
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT, 60L);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &CurlPoster::collect);
  }
  // libcurl doesn't copy the header list, so the handle that points to it goes first.
  ~CurlPoster() {
    curl_easy_cleanup(curl_);
    curl_slist_free_all(headers_);
  }
  // The handle and the list are owned through raw pointers; a copy would free both twice.
  CurlPoster(const CurlPoster &) = delete;
  CurlPoster &operator=(const CurlPoster &) = delete;

  // The answer's body in *answer; false unless the status is 200.
  bool post(const std::string &body, std::string *answer) {
    // collect() appends, so what the previous call left must go first.
    answer->clear();
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, answer);
    // libcurl keeps only the pointer, so body has to live until curl_easy_perform returns. The
    // size is given separately, so the length isn't found by looking for a terminating NUL.
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    long status = 0;
    return curl_easy_perform(curl_) == CURLE_OK &&
           curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status == 200;
  }

private:
  // May run several times for one answer, each time with the next piece. Returning anything but
  // the full byte count makes libcurl abort the transfer.
  static size_t collect(char *data, size_t size, size_t count, void *answer) {
    static_cast<std::string *>(answer)->append(data, size * count);
    return size * count;
  }

  CURL *curl_;
  std::string url_;
  curl_slist *headers_ = nullptr;
};

using namespace xercesc;

// libcurl with a reused XercesDOMParser: the envelope's body text, transcoded to ISO-8859-1, and
// the document parsed again for its fault test.
class XercesPeer : public Peer {
public:
  // The parser is set up once and reused by both parses of each call. It neither validates nor
  // loads an external DTD or entity, so parsing stays in memory.
  explicit XercesPeer(uint16_t port) : http_(port) {
    parser_.setValidationScheme(XercesDOMParser::Val_Never);
    parser_.setDoNamespaces(false);
    parser_.setLoadExternalDTD(false);
    parser_.setDisableDefaultEntityResolution(true);
  }
  const char *name() const override { return "libcurl + Xerces-C DOM"; }

  bool call(const std::string &document, std::string *reply) override {
    if (!http_.post(wire::envelope(document), &answer_))
      return false;
    try {
      DOMDocument *envelope = parse(answer_.data(), answer_.size());
      DOMElement *root = envelope ? envelope->getDocumentElement() : nullptr;
      DOMElement *body = root ? root->getFirstElementChild() : nullptr;
      // Matches the tag as written, prefix included: a body under any other prefix isn't found and
      // the call fails.
      while (body && !XMLString::equals(body->getTagName(), u"SOAP-ENV:Body"))
        body = body->getNextElementSibling();
      if (!body)
        return false;
      const XMLCh *text = body->getTextContent();
      // The text belongs to the envelope's document, so it is transcoded and copied into the reply
      // before the pool is reset, which frees that document and leaves body and text dangling.
      TranscodeToStr latin(text, XMLString::stringLen(text), "ISO-8859-1");
      reply->assign(reinterpret_cast<const char *>(latin.str()), latin.length());
      parser_.resetDocumentPool();
      DOMDocument *unwrapped = parse(reply->data(), reply->size());
      // A reply that doesn't parse counts as a fault, as does one with the element at any depth.
      const bool fault =
          !unwrapped || unwrapped->getElementsByTagName(u"quorixfault")->getLength() != 0;
      parser_.resetDocumentPool();
      return !fault;
    } catch (...) {
      parser_.resetDocumentPool();
      return false;
    }
  }

private:
  // The document returned belongs to parser_, so callers reset the pool rather than delete it. The
  // source doesn't adopt the buffer (the false), which must outlive the parse. A parse that
  // reported errors gives null.
  DOMDocument *parse(const char *text, size_t length) {
    MemBufInputSource source(reinterpret_cast<const XMLByte *>(text), length, "peer", false);
    parser_.parse(source);
    return parser_.getErrorCount() == 0 ? parser_.getDocument() : nullptr;
  }

  CurlPoster http_;
  XercesDOMParser parser_;
  std::string answer_;
};
#endif

#if defined(QUORIX_BENCH_CURL) && defined(QUORIX_BENCH_LIBXML2)
// libcurl with the libxml2 DOM: no network, no entity substitution; large texts need the parser's
// huge mode. The body's text comes back in UTF-8, which is the same bytes for ASCII texts.
class Libxml2Peer : public Peer {
public:
  explicit Libxml2Peer(uint16_t port) : http_(port) {}
  const char *name() const override { return "libcurl + libxml2 DOM"; }

  bool call(const std::string &document, std::string *reply) override {
    if (!http_.post(wire::envelope(document), &answer_))
      return false;
    xmlDocPtr envelope = read(answer_.data(), answer_.size());
    if (!envelope)
      return false;
    xmlNodePtr body = xmlDocGetRootElement(envelope);
    // The children include white space between the tags as text nodes, hence the type check in the
    // loop. The name compared is the local one, so any prefix bound to a namespace will do, unlike
    // in XercesPeer.
    body = body ? body->children : nullptr;
    while (body && !(body->type == XML_ELEMENT_NODE && xmlStrEqual(body->name, BAD_CAST "Body")))
      body = body->next;
    // This is an allocated copy, so the envelope can be freed at once; the copy is released with
    // xmlFree after the reply has taken its bytes.
    xmlChar *text = body ? xmlNodeGetContent(body) : nullptr;
    xmlFreeDoc(envelope);
    if (!text)
      return false;
    reply->assign(reinterpret_cast<const char *>(text));
    xmlFree(text);
    xmlDocPtr unwrapped = read(reply->data(), reply->size());
    const bool fault = !unwrapped || holds(xmlDocGetRootElement(unwrapped), "quorixfault");
    // Freed only after holds() has walked the tree; a null document is accepted here.
    xmlFreeDoc(unwrapped);
    return !fault;
  }

private:
  // The caller owns the document and frees it; null means that the text could not be parsed.
  static xmlDocPtr read(const char *text, size_t length) {
    return xmlReadMemory(text, static_cast<int>(length), nullptr, nullptr,
                         XML_PARSE_NONET | XML_PARSE_HUGE);
  }
  // Whether an element of the name is at or below node, walked without recursion.
  static bool holds(xmlNodePtr node, const char *name) {
    xmlNodePtr top = node;
    while (node) {
      if (node->type == XML_ELEMENT_NODE && xmlStrEqual(node->name, BAD_CAST name))
        return true;
      if (node->children) {
        node = node->children;
        continue;
      }
      // Climbs from a finished branch to the nearest ancestor with a next sibling, never above
      // top. In <a><b/><c/></a> the walk goes a, b, c; c has no sibling, so it climbs to a, which
      // is top, and the answer is false.
      while (node && node != top && !node->next)
        node = node->parent;
      if (!node || node == top)
        return false;
      node = node->next;
    }
    return false;
  }

  CurlPoster http_;
  std::string answer_;
};
#endif

} // namespace

std::vector<std::unique_ptr<Peer>> make_peers(uint16_t port) {
  std::vector<std::unique_ptr<Peer>> peers;
#if defined(QUORIX_BENCH_CURL)
  // Comes before any handle is made and while no calling thread runs a peer, since global
  // initialization isn't thread-safe in every libcurl.
  curl_global_init(CURL_GLOBAL_DEFAULT);
#if defined(QUORIX_BENCH_LIBXML2)
  xmlInitParser();
  // Stays first in the list: make_thread_peer builds the same kind, so single-thread and
  // many-thread figures compare like with like.
  peers.emplace_back(new Libxml2Peer(port));
#endif
  peers.emplace_back(new XercesPeer(port));
#else
  static_cast<void>(port);
#endif
  return peers;
}

std::unique_ptr<Peer> make_thread_peer(uint16_t port) {
#if defined(QUORIX_BENCH_CURL) && defined(QUORIX_BENCH_LIBXML2)
  return std::make_unique<Libxml2Peer>(port);
#elif defined(QUORIX_BENCH_CURL)
  return std::make_unique<XercesPeer>(port);
#else
  static_cast<void>(port);
  return nullptr;
#endif
}

// Tests libcurl first, since without it neither peer is built, whether libxml2 was found or not.
const char *peers_missing() {
#if !defined(QUORIX_BENCH_CURL)
  return "peers skipped: built without libcurl";
#elif !defined(QUORIX_BENCH_LIBXML2)
  return "libcurl + libxml2 skipped: built without libxml2";
#else
  return "";
#endif
}

#include "xml/scanner.h"

#include "util/memory.h"
#include "xml/limits.h"
#include "xml/output.h"
#include "xml/runtime.h"

#include <algorithm>
#include <memory>
#include <vector>
#include <xercesc/framework/XMLElementDecl.hpp>
#include <xercesc/framework/XMLPScanToken.hpp>
#include <xercesc/parsers/SAXParser.hpp>
#include <xercesc/sax/AttributeList.hpp>
#include <xercesc/sax/HandlerBase.hpp>
#include <xercesc/sax/SAXParseException.hpp>
#include <xercesc/util/XMLString.hpp>
#include <xercesc/util/XMLUniDefs.hpp>
#include <xercesc/validators/DTD/DTDAttDef.hpp>
#include <xercesc/validators/DTD/DTDElementDecl.hpp>
#include <xercesc/validators/DTD/DTDEntityDecl.hpp>

using namespace xercesc;

namespace {

const XMLCh pi_open[] = {chOpenAngle, chQuestion, chNull};
const XMLCh pi_close[] = {chQuestion, chCloseAngle, chNull};
const XMLCh pi_space[] = {chSpace, chNull};

// The document handler of one scan: it watches for the element of one name and gathers what the
// query asks for into its target, in ISO-8859-1 bytes.
class ElementFinder : public HandlerBase {
public:
  // The mode of the query's kind; an attribute query without an attribute name is an element
  // text query.
  explicit ElementFinder(const QrxScanQuery &query)
      : elementName_(qrx_xml_transcode_or_throw(query.name)),
        attributeName_(query.kind == QrxScanQuery::kAttribute && query.attributeName
                           ? qrx_xml_transcode_or_throw(query.attributeName)
                           : nullptr),
        collectAll_(query.kind == QrxScanQuery::kCollect),
        presenceOnly_(query.kind == QrxScanQuery::kPresence) {}
  ~ElementFinder() override = default;
  ElementFinder(const ElementFinder &) = delete;
  ElementFinder &operator=(const ElementFinder &) = delete;

  void startElement(const XMLCh *const name, AttributeList &attributes) override {
    if (collectAll_)
      matchComplete_ = false;
    output_.target->reset();
    if (XMLString::compareString(name, elementName_.get()) != 0) {
      // Once a match has begun, any other element ends it; its start left the target empty.
      if (valueSeen_) {
        inMatch_ = false;
        matchComplete_ = true;
      }
      return;
    }
    if (presenceOnly_) {
      matchComplete_ = true;
      return;
    }
    if (attributeName_) {
      const XMLCh *value = attributes.getValue(attributeName_.get());
      matchComplete_ = true;
      inMatch_ = false;
      if (value) {
        valueSeen_ = true;
        qrx_xml_write_escaped(*output_.formatter, *output_.target, value,
                              XMLString::stringLen(value), XMLFormatter::AttrEscapes);
      }
      return;
    }
    inMatch_ = true;
    if (collectAll_)
      valueSeen_ = true;
  }

  void endElement(const XMLCh *const) override {
    if (inMatch_) {
      matchComplete_ = true;
      inMatch_ = false;
    } else if (collectAll_) {
      matchComplete_ = false;
    }
  }

  // The formatter's own escape flags are NoEscapes here: every write that switches them switches
  // them back.
  void characters(const XMLCh *const chars, const XMLSize_t length) override {
    if (inMatch_)
      qrx_xml_write_text(*output_.formatter, *output_.target, chars, length);
    else
      matchComplete_ = false;
  }

  void ignorableWhitespace(const XMLCh *const, const XMLSize_t) override {}

  // An instruction inside a match belongs to its text and is written back as markup.
  void processingInstruction(const XMLCh *const instructionTarget,
                             const XMLCh *const data) override {
    if (!inMatch_)
      return;
    XMLFormatter &formatter = *output_.formatter;
    formatter << XMLFormatter::NoEscapes << pi_open << instructionTarget;
    if (data)
      formatter << pi_space << data;
    formatter << pi_close;
  }

  bool matchComplete() const { return matchComplete_; }
  // The collector has taken the completed match.
  void matchTaken() { matchComplete_ = false; }

  // The completed match's text; null without a completed match or when the text is empty, except
  // for an attribute present with an empty value, which gives "". A single-value query asks once,
  // at its end, and a long text is then handed over rather than copied.
  QrxText foundText() {
    if (!matchComplete_)
      return nullptr;
    const BufferFormatTarget &target = *output_.target;
    QrxText copy(collectAll_ ? qrx_str_ndup(target.text(), target.length())
                             : output_.target->takeText());
    if (!copy)
      throw QrxOutOfMemory();
    if (copy.get()[0] != '\0' || (!collectAll_ && valueSeen_))
      return copy;
    return nullptr;
  }

private:
  // Declared so that the output (formatter, then target) goes first, then the names.
  XmlText elementName_;
  XmlText attributeName_;
  XmlOutput output_;
  bool collectAll_ = false;
  // Collect mode: a match has begun. Attribute mode: the attribute was on the match.
  bool valueSeen_ = false;
  bool presenceOnly_ = false;
  bool inMatch_ = false;
  bool matchComplete_ = false;
};

// Ends a parse that watches for an element at the element's start tag.
struct WatchedElementSeen {};

// The parser with the declarations of a document type checked as they come. The parser reports
// declarations only while it has a DTD handler, so it gets one that ignores what it is told.
class DeclarationCheckingParser : public SAXParser {
public:
  DeclarationCheckingParser() { setDTDHandler(&ignored_); }

  // While a name is watched, the start of an element of that name ends the parse with
  // WatchedElementSeen, before anything else hears of it.
  void watch(const XMLCh *name) { watched_ = name; }
  // The next document is parsed within the nesting bound and by deadline (0: none); what passes
  // either ends the parse where it happens, before anything else hears of it.
  void limit(uint64_t deadline) { guard_.restart(deadline); }

  void startElement(const XMLElementDecl &element, const unsigned int uriId,
                    const XMLCh *const prefix, const RefVectorOf<XMLAttr> &attributes,
                    const XMLSize_t attributeCount, const bool isEmpty,
                    const bool isRoot) override {
    guard_.enter();
    if (isEmpty)
      guard_.leave();
    if (watched_ && XMLString::equals(element.getFullName(), watched_))
      throw WatchedElementSeen();
    SAXParser::startElement(element, uriId, prefix, attributes, attributeCount, isEmpty, isRoot);
  }
  void endElement(const XMLElementDecl &element, const unsigned int uriId, const bool isRoot,
                  const XMLCh *const prefix) override {
    guard_.leave();
    SAXParser::endElement(element, uriId, isRoot, prefix);
  }
  void docCharacters(const XMLCh *const chars, const XMLSize_t length,
                     const bool cdataSection) override {
    guard_.text(length);
    SAXParser::docCharacters(chars, length, cdataSection);
  }
  void ignorableWhitespace(const XMLCh *const chars, const XMLSize_t length,
                           const bool cdataSection) override {
    guard_.text(length);
    SAXParser::ignorableWhitespace(chars, length, cdataSection);
  }
  void docComment(const XMLCh *const comment) override {
    guard_.step(1);
    SAXParser::docComment(comment);
  }
  void docPI(const XMLCh *const target, const XMLCh *const data) override {
    guard_.step(1);
    SAXParser::docPI(target, data);
  }

  void entityDecl(const DTDEntityDecl &decl, const bool isPEDecl, const bool isIgnored) override {
    guard_.step(1);
    qrx_xml_check_entity_value(decl.getValueLen());
    SAXParser::entityDecl(decl, isPEDecl, isIgnored);
  }
  void attDef(const DTDElementDecl &element, const DTDAttDef &def, const bool ignoring) override {
    guard_.step(1);
    qrx_xml_check_attribute_default(def.getValue());
    SAXParser::attDef(element, def, ignoring);
  }

private:
  HandlerBase ignored_;
  const XMLCh *watched_ = nullptr;
  QrxParseGuard guard_;
};

// A parser with the settings of every scan. A document must never make the library open a file
// or a URL: no external DTD, and no external entity is fetched by the parser on its own (nobody
// resolves them for it); entity expansion is bounded.
struct ScanParser {
  QrxParseLimits limits;
  DeclarationCheckingParser parser;

  ScanParser() {
    parser.setValidationScheme(SAXParser::Val_Never);
    parser.setDoNamespaces(false);
    parser.setDoSchema(false);
    parser.setLoadSchema(false);
    parser.setLoadExternalDTD(false);
    parser.setDisableDefaultEntityResolution(true);
    parser.setSecurityManager(&limits);
  }
};

// The one parser kept for the scans; every scan starts it afresh with parseFirst, and parseReset
// ends every scan, so nothing of one document reaches the next.
Kept<ScanParser> kept_parser;

// The parser of one scan: the kept parser or, while that one is lent out, a parser of its own.
// It forgets the scan's handlers when the scan ends; a parser whose state is not known after a
// failure (broken) is not kept.
class LentParser {
public:
  LentParser(HandlerBase &handler, uint64_t deadline) {
    parser_ = kept_parser.lend([] { return new ScanParser(); });
    if (parser_) {
      kept_ = true;
    } else {
      own_.reset(new ScanParser());
      parser_ = own_.get();
    }
    parser_->parser.limit(deadline);
    parser_->parser.setDocumentHandler(&handler);
    parser_->parser.setErrorHandler(&handler);
  }
  ~LentParser() {
    parser_->parser.setDocumentHandler(nullptr);
    parser_->parser.setErrorHandler(nullptr);
    parser_->parser.watch(nullptr);
    if (kept_)
      kept_parser.giveBack(broken_);
  }
  LentParser(const LentParser &) = delete;
  LentParser &operator=(const LentParser &) = delete;

  DeclarationCheckingParser &parser() { return parser_->parser; }
  void broken() { broken_ = true; }

private:
  std::unique_ptr<ScanParser> own_;
  ScanParser *parser_ = nullptr;
  bool kept_ = false;
  bool broken_ = false;
};

// The progressive parse of one scan.
class ProgressiveScan {
public:
  ProgressiveScan(HandlerBase &finder, uint64_t deadline) : lent_(finder, deadline) {}

  // An unfinished scan (early stop by exception) is reset quietly.
  ~ProgressiveScan() {
    if (started_) {
      try {
        lent_.parser().parseReset(token_);
      } catch (...) {
        lent_.broken();
      }
    }
  }
  ProgressiveScan(const ProgressiveScan &) = delete;
  ProgressiveScan &operator=(const ProgressiveScan &) = delete;

  // Reads the prolog; false when there is nothing more to read.
  bool first(const InputSource &source) {
    started_ = true;
    return guarded([&] { return lent_.parser().parseFirst(source, token_); });
  }
  // Reads one more item of the document; false at its end.
  bool next() {
    return guarded([&] { return lent_.parser().parseNext(token_); });
  }
  // Ends the scan, wherever it stopped.
  void finish() {
    started_ = false;
    try {
      lent_.parser().parseReset(token_);
    } catch (...) {
      lent_.broken();
      throw;
    }
  }

private:
  // A malformed document ends its scan with the parse exception that the finder throws, which
  // the parser is made for; any other exception (memory, a failing stream) leaves it in a state
  // that is not known, and it is not kept.
  template <class Step> bool guarded(Step step) {
    try {
      return step();
    } catch (const SAXParseException &) {
      throw;
    } catch (...) {
      lent_.broken();
      throw;
    }
  }

  LentParser lent_;
  XMLPScanToken token_;
  bool started_ = false;
};

// The collector's growing list, terminated at every moment; released with everything it holds
// unless it was handed over.
class TextList {
public:
  // Takes text over, also when it throws.
  void append(QrxText text) {
    if (count_ == capacity_) {
      // Room for the first ten texts at once, then by the library's growth rule.
      const size_t kFirst = 10;
      const size_t entries = std::max(count_ + 1, kFirst) + 1;
      const size_t bytes =
          qrx_mem_grown(entries * sizeof(char *), (capacity_ + 1) * sizeof(char *));
      char **grown = static_cast<char **>(qrx_mem_realloc(items_.get(), bytes));
      if (!grown)
        throw QrxOutOfMemory();
      grown[count_] = nullptr;
      // The old block is gone into the new one.
      static_cast<void>(items_.release());
      items_.reset(grown);
      capacity_ = bytes / sizeof(char *) - 1;
    }
    char **items = items_.get();
    items[count_++] = text.release();
    items[count_] = nullptr;
  }

  QrxList release() { return std::move(items_); }

private:
  QrxList items_;
  size_t capacity_ = 0;
  size_t count_ = 0;
};

// One query of a combined scan: its finder, fed until a scan for it alone would stop, and its
// answer.
class QueryRun {
public:
  explicit QueryRun(QrxScanQuery &query) : query_(query), finder_(query) {}
  QueryRun(const QueryRun &) = delete;
  QueryRun &operator=(const QueryRun &) = delete;

  bool active() const { return !query_.answered && !query_.dropped; }
  // Whether onAnswered has been told of the answer.
  bool reported = false;
  ElementFinder &finder() { return finder_; }

  // After one step of the parse (more: whether the document goes on), what a scan for the query
  // alone does at that point: go on, or stop with its answer.
  void afterStep(bool more) {
    if (!active())
      return;
    try {
      if (query_.kind == QrxScanQuery::kCollect) {
        // The collector looks at its finder only after a step that left more to read.
        if (!more)
          return answerList();
        if (finder_.matchComplete()) {
          QrxText text = finder_.foundText();
          if (!text)
            return answerList();
          list_.append(std::move(text));
          finder_.matchTaken();
        }
        return;
      }
      if (finder_.matchComplete()) {
        if (query_.kind == QrxScanQuery::kPresence)
          query_.found = true;
        else
          query_.text = finder_.foundText();
        query_.answered = true;
        return;
      }
      if (!more)
        query_.answered = true; // the element does not occur
    } catch (...) {
      fail(qrx_xml_out_of_memory_caught());
    }
  }

  // A scan for the query alone ended by an exception at this point: no answer.
  void fail(bool ranOut) {
    query_.answered = true;
    query_.ranOut = ranOut;
  }

private:
  void answerList() {
    query_.list = list_.release();
    query_.answered = true;
  }

  QrxScanQuery &query_;
  ElementFinder finder_;
  TextList list_;
};

// The document handler of a combined scan: every event goes to the finder of every query still
// running. An exception of one finder ends that query alone, as it would end a scan for it alone.
class FinderFanOut : public HandlerBase {
public:
  explicit FinderFanOut(std::vector<std::unique_ptr<QueryRun>> &runs) : runs_(runs) {}

  void startElement(const XMLCh *const name, AttributeList &attributes) override {
    each([&](ElementFinder &finder) { finder.startElement(name, attributes); });
  }
  void endElement(const XMLCh *const name) override {
    each([&](ElementFinder &finder) { finder.endElement(name); });
  }
  void characters(const XMLCh *const chars, const XMLSize_t length) override {
    each([&](ElementFinder &finder) { finder.characters(chars, length); });
  }
  void ignorableWhitespace(const XMLCh *const chars, const XMLSize_t length) override {
    each([&](ElementFinder &finder) { finder.ignorableWhitespace(chars, length); });
  }
  void processingInstruction(const XMLCh *const instructionTarget,
                             const XMLCh *const data) override {
    each([&](ElementFinder &finder) { finder.processingInstruction(instructionTarget, data); });
  }

private:
  template <class Event> void each(Event event) {
    for (auto &run : runs_) {
      if (!run || !run->active())
        continue;
      try {
        event(run->finder());
      } catch (...) {
        run->fail(qrx_xml_out_of_memory_caught());
      }
    }
  }

  std::vector<std::unique_ptr<QueryRun>> &runs_;
};

} // namespace

bool qrx_xml_element_starts(const char *name, const InputSource &source, uint64_t deadline) {
  XmlText watched = qrx_xml_transcode_or_throw(name);
  HandlerBase nothing;
  LentParser lent(nothing, deadline);
  lent.parser().watch(watched.get());
  try {
    lent.parser().parse(source);
    return false;
  } catch (const WatchedElementSeen &) {
    return true;
  } catch (const SAXParseException &) {
    return false;
  } catch (...) {
    lent.broken();
    throw;
  }
}

void qrx_xml_scan_all(const InputSource &source, QrxScanQuery *queries, size_t count,
                      const std::function<void(size_t)> &onAnswered, uint64_t deadline) {
  for (size_t i = 0; i < count; ++i) {
    queries[i].answered = false;
    queries[i].found = false;
    queries[i].ranOut = false;
    queries[i].text.reset();
    queries[i].list.reset();
  }
  auto answered = [&](size_t i) {
    if (onAnswered)
      onAnswered(i);
  };
  try {
    std::vector<std::unique_ptr<QueryRun>> runs(count);
    bool running = false;
    for (size_t i = 0; i < count; ++i) {
      if (queries[i].dropped)
        continue;
      try {
        runs[i].reset(new QueryRun(queries[i]));
        running = true;
      } catch (...) {
        queries[i].answered = true;
        queries[i].ranOut = qrx_xml_out_of_memory_caught();
        answered(i);
      }
    }
    if (!running)
      return;
    try {
      FinderFanOut fanOut(runs);
      ProgressiveScan scan(fanOut, deadline);
      bool more = scan.first(source);
      for (;;) {
        for (size_t i = 0; i < count; ++i) {
          if (runs[i])
            runs[i]->afterStep(more);
        }
        // Reported after the whole step, also the queries whose finder failed during it.
        running = false;
        for (size_t i = 0; i < count; ++i) {
          if (!runs[i] || runs[i]->reported)
            continue;
          if (queries[i].answered) {
            runs[i]->reported = true;
            answered(i);
          }
        }
        for (size_t i = 0; i < count; ++i)
          running = running || (runs[i] && runs[i]->active());
        if (!more || !running)
          break;
        more = scan.next();
      }
      scan.finish();
    } catch (...) {
      // The parse itself ended (a fatal error, a failing stream, memory): every query still
      // running ends with it, as a scan for it alone would.
      bool ranOut = qrx_xml_out_of_memory_caught();
      for (size_t i = 0; i < count; ++i) {
        if (runs[i] && runs[i]->active())
          runs[i]->fail(ranOut);
      }
    }
    for (size_t i = 0; i < count; ++i) {
      if (runs[i] && !runs[i]->reported && queries[i].answered) {
        runs[i]->reported = true;
        answered(i);
      }
    }
  } catch (...) {
    bool ranOut = qrx_xml_out_of_memory_caught();
    for (size_t i = 0; i < count; ++i) {
      if (!queries[i].answered && !queries[i].dropped) {
        queries[i].answered = true;
        queries[i].ranOut = ranOut;
      }
    }
  }
}

#include "xml/scanner.h"

#include "util/memory.h"
#include "xml/runtime.h"

#include <memory>
#include <vector>
#include <xercesc/framework/XMLElementDecl.hpp>
#include <xercesc/framework/XMLPScanToken.hpp>
#include <xercesc/parsers/SAXParser.hpp>
#include <xercesc/sax/AttributeList.hpp>
#include <xercesc/sax/HandlerBase.hpp>
#include <xercesc/sax/SAXParseException.hpp>
#include <xercesc/util/SecurityManager.hpp>
#include <xercesc/util/XMLString.hpp>
#include <xercesc/util/XMLUniDefs.hpp>
#include <xercesc/validators/DTD/DTDAttDef.hpp>
#include <xercesc/validators/DTD/DTDElementDecl.hpp>
#include <xercesc/validators/DTD/DTDEntityDecl.hpp>

using namespace xercesc;

namespace {

// Documents come from the Manager, which never needs entities of its own; this many expansions
// is far beyond any honest document and stops an expansion bomb early.
constexpr XMLSize_t entity_expansion_limit = 10000;
// That bound counts references, not their length: one long entity referenced a few thousand times
// would make gigabytes of a small document. So every replacement text stays short, and attribute
// defaults, which the parser copies into every element they apply to, are refused.
constexpr XMLSize_t declared_value_limit = 1024;

const XMLCh pi_open[] = {chOpenAngle, chQuestion, chNull};
const XMLCh pi_close[] = {chQuestion, chCloseAngle, chNull};
const XMLCh pi_space[] = {chSpace, chNull};

struct XMLChDeleter {
  void operator()(XMLCh *text) const { delete[] text; }
};
using XMLChPtr = std::unique_ptr<XMLCh[], XMLChDeleter>;

XMLChPtr transcode_name(const char *name) {
  XMLChPtr converted(qrx_xml_transcode(name));
  if (!converted)
    throw "out of memory";
  return converted;
}

// The document handler of one scan: it watches for the element of one name and gathers what the
// query asks for into its target, in ISO-8859-1 bytes.
class ElementFinder : public HandlerBase {
public:
  // Collect mode (collectAll), presence mode (presenceOnly) or, with both false, element text.
  ElementFinder(const char *name, bool collectAll, bool presenceOnly)
      : elementName_(transcode_name(name)), collectAll_(collectAll), presenceOnly_(presenceOnly) {
    makeOutput();
  }
  // Attribute mode, or element-text mode when attributeName is null.
  ElementFinder(const char *name, const char *attributeName)
      : elementName_(transcode_name(name)),
        attributeName_(attributeName ? transcode_name(attributeName) : nullptr) {
    makeOutput();
  }
  ~ElementFinder() override = default;
  ElementFinder(const ElementFinder &) = delete;
  ElementFinder &operator=(const ElementFinder &) = delete;

  void startElement(const XMLCh *const name, AttributeList &attributes) override {
    if (collectAll_)
      matchComplete_ = false;
    target_->reset();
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
        qrx_xml_write_escaped(*formatter_, *target_, value, XMLString::stringLen(value),
                              XMLFormatter::AttrEscapes);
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
      qrx_xml_write_text(*formatter_, *target_, chars, length);
    else
      matchComplete_ = false;
  }

  void ignorableWhitespace(const XMLCh *const, const XMLSize_t) override {}

  // An instruction inside a match belongs to its text and is written back as markup.
  void processingInstruction(const XMLCh *const instructionTarget,
                             const XMLCh *const data) override {
    if (!inMatch_)
      return;
    *formatter_ << XMLFormatter::NoEscapes << pi_open << instructionTarget;
    if (data)
      *formatter_ << pi_space << data;
    *formatter_ << pi_close;
  }

  bool matchComplete() const { return matchComplete_; }
  // The collector has taken the completed match.
  void matchTaken() { matchComplete_ = false; }

  // The completed match's text as a heap string; null without a completed match or when the text
  // is empty, except for an attribute present with an empty value, which gives "". A single-value
  // scan asks once, at its end, and a long text is then handed over rather than copied.
  char *foundText() {
    if (!matchComplete_)
      return nullptr;
    char *copy = collectAll_ ? qrx_str_ndup(target_->text(), target_->length())
                             : target_->takeText();
    if (!copy)
      throw "out of memory";
    if (copy[0] != '\0' || (!collectAll_ && valueSeen_))
      return copy;
    qrx_mem_free(copy);
    return nullptr;
  }

private:
  void makeOutput() {
    target_.reset(new BufferFormatTarget());
    formatter_.reset(qrx_xml_new_formatter(target_.get()));
    if (!formatter_)
      throw "out of memory";
  }

  // Declared so that the formatter goes first, then its target, then the names.
  XMLChPtr elementName_;
  XMLChPtr attributeName_;
  std::unique_ptr<BufferFormatTarget> target_;
  std::unique_ptr<XMLFormatter> formatter_;
  bool collectAll_ = false;
  // Collect mode: a match has begun. Attribute mode: the attribute was on the match.
  bool valueSeen_ = false;
  bool presenceOnly_ = false;
  bool inMatch_ = false;
  bool matchComplete_ = false;
};

// Ends a parse that watches for an element at the element's start tag.
struct WatchedElementSeen {};

// A parser with the settings of every scan. A document must never make the library open a file
// or a URL: no external DTD, and no external entity is fetched by the parser on its own (nobody
// resolves them for it); entity expansion is bounded.
// The parser with the declarations of a document type checked as they come. The parser reports
// declarations only while it has a DTD handler, so it gets one that ignores what it is told.
class DeclarationCheckingParser : public SAXParser {
public:
  DeclarationCheckingParser() { setDTDHandler(&ignored_); }

  // While a name is watched, the start of an element of that name ends the parse with
  // WatchedElementSeen, before anything else hears of it.
  void watch(const XMLCh *name) { watched_ = name; }

  void startElement(const XMLElementDecl &element, const unsigned int uriId,
                    const XMLCh *const prefix, const RefVectorOf<XMLAttr> &attributes,
                    const XMLSize_t attributeCount, const bool isEmpty,
                    const bool isRoot) override {
    if (watched_ && XMLString::equals(element.getFullName(), watched_))
      throw WatchedElementSeen();
    SAXParser::startElement(element, uriId, prefix, attributes, attributeCount, isEmpty, isRoot);
  }

  void entityDecl(const DTDEntityDecl &decl, const bool isPEDecl, const bool isIgnored) override {
    if (decl.getValueLen() > declared_value_limit)
      throw "entity too long";
    SAXParser::entityDecl(decl, isPEDecl, isIgnored);
  }
  void attDef(const DTDElementDecl &element, const DTDAttDef &def, const bool ignoring) override {
    if (def.getValue() && *def.getValue())
      throw "attribute default refused";
    SAXParser::attDef(element, def, ignoring);
  }

private:
  HandlerBase ignored_;
  const XMLCh *watched_ = nullptr;
};

struct ScanParser {
  SecurityManager security;
  DeclarationCheckingParser parser;

  ScanParser() {
    parser.setValidationScheme(SAXParser::Val_Never);
    parser.setDoNamespaces(false);
    parser.setDoSchema(false);
    parser.setLoadSchema(false);
    parser.setLoadExternalDTD(false);
    parser.setDisableDefaultEntityResolution(true);
    security.setEntityExpansionLimit(entity_expansion_limit);
    parser.setSecurityManager(&security);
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
  explicit LentParser(HandlerBase &handler) {
    parser_ = kept_parser.lend([] { return new ScanParser(); });
    if (parser_) {
      kept_ = true;
    } else {
      own_.reset(new ScanParser());
      parser_ = own_.get();
    }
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
  explicit ProgressiveScan(HandlerBase &finder) : lent_(finder) {}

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

// Whether an element called name starts anywhere in one parse of the whole document before the
// parse ends, at its end or at its first fatal error. The parse reports its events to a handler
// that ignores them and runs without the steps of a progressive scan, so it costs less. It reads
// the document in the same order with the same checks as a progressive scan, which can therefore
// find the element only when this parse finds it too. Throws what the parse throws, except a
// malformed document, which ends it with false.
bool element_starts(const XMLCh *name, const InputSource &source) {
  HandlerBase nothing;
  LentParser lent(nothing);
  lent.parser().watch(name);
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

// The collector's growing list; releases everything it holds unless it was handed over.
class TextList {
public:
  TextList() = default;
  ~TextList() { free_strings(items_); }
  TextList(const TextList &) = delete;
  TextList &operator=(const TextList &) = delete;

  // Takes text over, also when it throws "out of memory".
  void append(char *text) {
    if (count_ == capacity_) {
      void *grown = qrx_mem_realloc(items_, (capacity_ + 10 + 1) * sizeof(char *));
      if (!grown) {
        qrx_mem_free(text);
        throw "out of memory";
      }
      items_ = static_cast<char **>(grown);
      capacity_ += 10;
    }
    items_[count_++] = text;
    items_[count_] = nullptr;
  }

  char **release() {
    char **items = items_;
    items_ = nullptr;
    return items;
  }

private:
  static void free_strings(char **items) {
    if (!items)
      return;
    for (char **item = items; *item; ++item)
      qrx_mem_free(*item);
    qrx_mem_free(items);
  }

  char **items_ = nullptr;
  size_t capacity_ = 0;
  size_t count_ = 0;
};

// One query of a combined scan: its finder, fed until its own scan would stop, and its answer.
class QueryRun {
public:
  explicit QueryRun(QrxScanQuery &query) : query_(query) {
    switch (query.kind) {
    case QrxScanQuery::kText:
      finder_.reset(new ElementFinder(query.name, nullptr));
      break;
    case QrxScanQuery::kAttribute:
      finder_.reset(new ElementFinder(query.name, query.attributeName));
      break;
    case QrxScanQuery::kPresence:
      finder_.reset(new ElementFinder(query.name, false, true));
      break;
    case QrxScanQuery::kCollect:
      finder_.reset(new ElementFinder(query.name, true, false));
      break;
    }
  }
  QueryRun(const QueryRun &) = delete;
  QueryRun &operator=(const QueryRun &) = delete;

  bool active() const { return !query_.answered && !query_.dropped; }
  ElementFinder &finder() { return *finder_; }

  // After one step of the parse (more: whether the document goes on), what the query's own scan
  // does at that point: go on, or stop with its answer.
  void afterStep(bool more) {
    if (!active())
      return;
    try {
      if (query_.kind == QrxScanQuery::kCollect) {
        // The collector looks at its finder only after a step that left more to read.
        if (!more)
          return answerList();
        if (finder_->matchComplete()) {
          char *text = finder_->foundText();
          if (!text)
            return answerList();
          list_.append(text);
          finder_->matchTaken();
        }
        return;
      }
      if (finder_->matchComplete()) {
        if (query_.kind == QrxScanQuery::kPresence)
          query_.found = true;
        else
          query_.text = finder_->foundText();
        query_.answered = true;
        return;
      }
      if (!more)
        query_.answered = true; // the element does not occur
    } catch (...) {
      fail(qrx_xml_out_of_memory_caught());
    }
  }

  // The query's own scan ended by an exception at this point: no answer.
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
  std::unique_ptr<ElementFinder> finder_;
  TextList list_;
};

// The document handler of a combined scan: every event goes to the finder of every query still
// running. An exception of one finder ends that query alone, as it ends the query's own scan.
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

bool qrx_xml_scan_presence(const char *name, const InputSource &source) {
  try {
    XMLChPtr watched = transcode_name(name);
    if (!element_starts(watched.get(), source))
      return false;
  } catch (...) {
    if (qrx_xml_out_of_memory_caught())
      qrx_xml_note_out_of_memory(true);
    return false;
  }
  // What follows the start tag in the same step of a progressive scan (the rest of the document
  // after an empty root element, the end of an entity that holds only part of the tag) decides
  // whether that scan stops with the element found; only the progressive scan itself can tell.
  bool found = false;
  qrx_xml_scan_first(name, source, nullptr, true, &found);
  return found;
}

char *qrx_xml_scan_first(const char *name, const InputSource &source, const char *attributeName,
                         bool presenceTest, bool *found) {
  if (presenceTest && found)
    *found = false;
  try {
    std::unique_ptr<ElementFinder> finder(presenceTest ? new ElementFinder(name, false, true)
                                                       : new ElementFinder(name, attributeName));
    ProgressiveScan scan(*finder);
    bool more = scan.first(source);
    while (more && !finder->matchComplete())
      more = scan.next();
    scan.finish();
    if (!finder->matchComplete())
      throw "Progressive parse did not find requested node";
    if (presenceTest) {
      if (found)
        *found = true;
      return nullptr;
    }
    return finder->foundText();
  } catch (...) {
    if (qrx_xml_out_of_memory_caught())
      qrx_xml_note_out_of_memory(true);
    if (presenceTest && found)
      *found = false;
    return nullptr;
  }
}

char **qrx_xml_collect(const InputSource &source, const char *name) {
  TextList list;
  try {
    ElementFinder finder(name, true, false);
    ProgressiveScan scan(finder);
    bool more = scan.first(source);
    while (more) {
      if (finder.matchComplete()) {
        char *text = finder.foundText();
        if (!text)
          break;
        list.append(text);
        finder.matchTaken();
      }
      more = scan.next();
    }
    scan.finish();
    return list.release();
  } catch (...) {
    if (qrx_xml_out_of_memory_caught())
      qrx_xml_note_out_of_memory(true);
    return nullptr;
  }
}

void qrx_xml_scan_all(const InputSource &source, QrxScanQuery *queries, size_t count,
                      const std::function<void(size_t)> &onAnswered) {
  for (size_t i = 0; i < count; ++i) {
    queries[i].answered = false;
    queries[i].found = false;
    queries[i].ranOut = false;
    queries[i].text = nullptr;
    queries[i].list = nullptr;
  }
  auto answered = [&](size_t i) {
    if (onAnswered)
      onAnswered(i);
  };
  try {
    std::vector<std::unique_ptr<QueryRun>> runs(count);
    std::vector<bool> reported(count, false);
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
        reported[i] = true;
        answered(i);
      }
    }
    if (!running)
      return;
    try {
      FinderFanOut fanOut(runs);
      ProgressiveScan scan(fanOut);
      bool more = scan.first(source);
      for (;;) {
        for (size_t i = 0; i < count; ++i) {
          if (runs[i])
            runs[i]->afterStep(more);
        }
        // Reported after the whole step, also the queries whose finder failed during it.
        running = false;
        for (size_t i = 0; i < count; ++i) {
          if (!runs[i] || reported[i])
            continue;
          if (queries[i].answered) {
            reported[i] = true;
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
      // running ends with it, as its own scan would.
      bool ranOut = qrx_xml_out_of_memory_caught();
      for (size_t i = 0; i < count; ++i) {
        if (runs[i] && runs[i]->active())
          runs[i]->fail(ranOut);
      }
    }
    for (size_t i = 0; i < count; ++i) {
      if (runs[i] && !reported[i] && queries[i].answered) {
        reported[i] = true;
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

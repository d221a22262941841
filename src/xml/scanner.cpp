#include "xml/scanner.h"

#include "util/memory.h"
#include "xml/runtime.h"

#include <memory>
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
        *formatter_ << XMLFormatter::AttrEscapes << value << XMLFormatter::NoEscapes;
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

// A parser with the settings of every scan. A document must never make the library open a file
// or a URL: no external DTD, and no external entity is fetched by the parser on its own (nobody
// resolves them for it); entity expansion is bounded.
// The parser with the declarations of a document type checked as they come. The parser reports
// declarations only while it has a DTD handler, so it gets one that ignores what it is told.
class DeclarationCheckingParser : public SAXParser {
public:
  DeclarationCheckingParser() { setDTDHandler(&ignored_); }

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

// The progressive parse of one scan, on the kept parser or, while that one is lent out, on a
// parser of its own.
class ProgressiveScan {
public:
  explicit ProgressiveScan(ElementFinder &finder) {
    parser_ = kept_parser.lend([] { return new ScanParser(); });
    if (parser_) {
      kept_ = true;
    } else {
      own_.reset(new ScanParser());
      parser_ = own_.get();
    }
    parser_->parser.setDocumentHandler(&finder);
    parser_->parser.setErrorHandler(&finder);
  }

  // An unfinished scan (early stop by exception) is reset quietly; the parser forgets the finder.
  ~ProgressiveScan() {
    if (started_) {
      try {
        parser_->parser.parseReset(token_);
      } catch (...) {
        broken_ = true;
      }
    }
    parser_->parser.setDocumentHandler(nullptr);
    parser_->parser.setErrorHandler(nullptr);
    if (kept_)
      kept_parser.giveBack(broken_);
  }
  ProgressiveScan(const ProgressiveScan &) = delete;
  ProgressiveScan &operator=(const ProgressiveScan &) = delete;

  // Reads the prolog; false when there is nothing more to read.
  bool first(const InputSource &source) {
    started_ = true;
    return guarded([&] { return parser_->parser.parseFirst(source, token_); });
  }
  // Reads one more item of the document; false at its end.
  bool next() {
    return guarded([&] { return parser_->parser.parseNext(token_); });
  }
  // Ends the scan, wherever it stopped.
  void finish() {
    started_ = false;
    try {
      parser_->parser.parseReset(token_);
    } catch (...) {
      broken_ = true;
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
      broken_ = true;
      throw;
    }
  }

  std::unique_ptr<ScanParser> own_;
  ScanParser *parser_ = nullptr;
  XMLPScanToken token_;
  bool kept_ = false;
  bool started_ = false;
  bool broken_ = false;
};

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

} // namespace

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

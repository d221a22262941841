// SPDX-License-Identifier: MIT
#include "xml/parser.h"

#include <atomic>
#include <new>
#include <type_traits>
#include <xercesc/framework/XMLElementDecl.hpp>
#include <xercesc/framework/XMLErrorCodes.hpp>
#include <xercesc/internal/ReaderMgr.hpp>
#include <xercesc/parsers/SAX2XMLReaderImpl.hpp>
#include <xercesc/parsers/SAXParser.hpp>
#include <xercesc/sax/SAXParseException.hpp>
#include <xercesc/util/BinInputStream.hpp>
#include <xercesc/util/BinMemInputStream.hpp>
#include <xercesc/util/OutOfMemoryException.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/SecurityManager.hpp>
#include <xercesc/util/XMLString.hpp>
#include <xercesc/util/XMLUni.hpp>
#include <xercesc/validators/DTD/DTDAttDef.hpp>
#include <xercesc/validators/DTD/DTDElementDecl.hpp>
#include <xercesc/validators/DTD/DTDEntityDecl.hpp>

#include "util/clock.h"
#include "util/mutex.h"
#include "xml/runtime.h"

using namespace xercesc;

namespace {

// Entity expansion is bounded by how far it amplifies the document: once the replacement texts
// read and the attribute defaults applied come to kExpansionActivation characters, they may be at
// most kExpansionFactor times the bytes of the document read so far. Every reference also costs
// kReferenceCost characters, so that a great many references to one-character entities count as
// well. Each reference makes the scanner allocate a reader of about 160 KB, so the activation is
// lower than a parser with cheap references would take: a bomb is refused after some ten
// thousand of them, while ten thousand references to a short entity still pass.
const uint64_t kExpansionActivation = uint64_t(256) << 10;
const uint64_t kExpansionFactor = 10;
const uint64_t kReferenceCost = 20;

// The DTD scanner expands entities of its own, which it neither counts nor reports: parameter
// entities, and general entities inside an attribute default. What it does is weighed by the
// memory the parser asks for while it reads the internal subset: every entity it pushes costs a
// reader of about 160 KB, and every character it expands is held. Past kSubsetActivation bytes
// (some two hundred entities) they may be at most kSubsetFactor times the bytes of the document
// read so far, far more than declarations cost.
const uint64_t kSubsetActivation = uint64_t(32) << 20;
const uint64_t kSubsetFactor = 64;

// Thrown inside a parse at an element deeper than kQrxMaxDepth, past the deadline, at an
// expansion or external entity that the bounds refuse, and at the watched element's start tag:
// the parse ends there.
struct TooDeep {};
struct Late {};
struct ExpansionRefused {};
struct WatchedElementSeen {};

// The security manager of every parser. With a limit of no expansions at all, the scanner reports
// every entity it expands, in content and in attribute values alike, to the parser (as an error
// that the parser takes for this report), which weighs it by its replacement text.
class ParseLimits : public SecurityManager {
public:
  ParseLimits() { setEntityExpansionLimit(0); }
};

class ParseGuard;

// Counts the bytes the parser reads from a document's stream, which it owns and deletes, into the
// guard of its parse: a long text (a CDATA section the scanner hands over in one piece) is read in
// chunks, so the deadline is looked at within it.
class CountedStream : public BinInputStream {
public:
  CountedStream(BinInputStream *stream, ParseGuard *guard) : stream_(stream), guard_(guard) {}
  ~CountedStream() override { delete stream_; }
  XMLFilePos curPos() const override { return stream_->curPos(); }
  XMLSize_t readBytes(XMLByte *const toFill, const XMLSize_t maxToRead) override;
  const XMLCh *getContentType() const override { return stream_->getContentType(); }
  const XMLCh *getEncoding() const override { return stream_->getEncoding(); }

private:
  BinInputStream *stream_;
  ParseGuard *guard_;
};

// A document's source as the caller made it, its stream counted by guard.
class CountedSource : public InputSource {
public:
  CountedSource(const InputSource &source, ParseGuard *read)
      : InputSource(source.getMemoryManager()), source_(source), read_(read) {
    setIssueFatalErrorIfNotFound(source.getIssueFatalErrorIfNotFound());
  }
  BinInputStream *makeStream() const override {
    BinInputStream *stream = source_.makeStream();
    if (!stream)
      return nullptr;
    try {
      return new (getMemoryManager()) CountedStream(stream, read_);
    } catch (...) {
      delete stream;
      throw;
    }
  }
  const XMLCh *getEncoding() const override { return source_.getEncoding(); }
  const XMLCh *getPublicId() const override { return source_.getPublicId(); }
  const XMLCh *getSystemId() const override { return source_.getSystemId(); }

private:
  const InputSource &source_;
  ParseGuard *read_;
};

// What one parse keeps to as it goes: the bound on nesting, counted at every element's start
// and end, the bound on expansion, and the deadline of its call (0: none), looked at every few
// thousand units of work.
class ParseGuard {
public:
  void restart(uint64_t deadline) {
    deadline_ = deadline;
    depth_ = 0;
    work_ = 0;
    read_ = 0;
    expanded_ = 0;
    inSubset_ = false;
    subsetMemory_ = 0;
    subsetOver_ = false;
    subsetRefused_ = false;
  }
  // bytes more handed to the parser by the document's stream: as much work as their text.
  void read(size_t bytes) {
    read_ += bytes;
    text(bytes);
  }
  // length characters more of expansion: a reference's replacement text (with its cost), or an
  // attribute default applied.
  void expand(size_t length, bool reference) {
    expanded_ += length + (reference ? kReferenceCost : 0);
    if (expanded_ > kExpansionActivation && expanded_ / kExpansionFactor > read_)
      throw ExpansionRefused();
    text(length);
  }
  // While the internal subset is read, the memory the parser asks for is weighed.
  void subset(bool inside) { inSubset_ = inside; }
  // bytes more asked for by the parser. Past the subset's share, the next entity pushed is
  // refused as memory that cannot be had, which stops the scanner wherever it is. The refusal
  // falls on the first thing a push asks for, the stream over the entity's text: Xerces-C leaks
  // that stream when the reader made next cannot be had.
  void asked(size_t bytes) {
    if (!inSubset_)
      return;
    subsetMemory_ += bytes;
    if (subsetMemory_ > kSubsetActivation && subsetMemory_ / kSubsetFactor > read_)
      subsetOver_ = true;
    if (subsetOver_ && bytes == kEntityStreamRequest) {
      subsetRefused_ = true;
      throw OutOfMemoryException();
    }
  }
  // Whether memory that the parse seemed to run out of was the subset's share refused.
  bool subsetRefused() const { return subsetRefused_; }
  void enter() {
    if (++depth_ > kQrxMaxDepth)
      throw TooDeep();
    step(1);
  }
  void leave() {
    --depth_;
    step(1);
  }
  void text(size_t length) { step(1 + length / 64); }
  void step(size_t units) {
    work_ += units;
    if (work_ >= kCheckEvery) {
      work_ = 0;
      if (qrx_xml_end_by(deadline_) == QrxParseEnd::kLate)
        throw Late();
    }
  }

private:
  static const size_t kCheckEvery = 4096;

  uint64_t deadline_ = 0;
  int depth_ = 0;
  size_t work_ = 0;
  uint64_t read_ = 0;
  uint64_t expanded_ = 0;
  // What Xerces-C asks its memory manager for when it makes the stream of an entity's reader.
  static inline const size_t kEntityStreamRequest =
      XMLPlatformUtils::alignPointerForNewBlockAllocation(sizeof(MemoryManager *)) +
      sizeof(BinMemInputStream);

  bool inSubset_ = false;
  uint64_t subsetMemory_ = 0;
  bool subsetOver_ = false;
  bool subsetRefused_ = false;
};

XMLSize_t CountedStream::readBytes(XMLByte *const toFill, const XMLSize_t maxToRead) {
  const XMLSize_t got = stream_->readBytes(toFill, maxToRead);
  guard_->read(got);
  return got;
}

// The memory manager of one parser: Xerces-C's own (the torture build's included) does the work,
// and the guard hears of every request first.
class GuardedMemory : public MemoryManager {
public:
  explicit GuardedMemory(ParseGuard &guard) : guard_(guard) {}
  MemoryManager *getExceptionMemoryManager() override { return base_->getExceptionMemoryManager(); }
  void *allocate(XMLSize_t size) override {
    guard_.asked(size);
    return base_->allocate(size);
  }
  void deallocate(void *block) override { base_->deallocate(block); }

private:
  ParseGuard &guard_;
  MemoryManager *base_ = XMLPlatformUtils::fgMemoryManager;
};

// The guard of a parser and its memory, made before the parser, which allocates through it.
struct GuardAndMemory {
  ParseGuard guard_;
  GuardedMemory memory_{guard_};
};

// Keeps the locator that the SAX2 reader hands to its content handler.
class LocatorCatch : public DefaultHandler {
public:
  void setDocumentLocator(const Locator *const locator) override { caught = locator; }
  const Locator *caught = nullptr;
};

// Either parser of Xerces-C with the bounds kept where the scanner reports to it, before any
// handler hears of an event: both count the same way, and a new bound is written once. Each
// expansion counts the replacement text it reads, where the scanner reports it; attribute defaults
// count as the parser applies them to an element.
template <class Reader> class Bounded : private GuardAndMemory, public Reader {
  static constexpr bool kSax2 = !std::is_base_of<SAXParser, Reader>::value;

public:
  Bounded() : Bounded(std::integral_constant<bool, kSax2>()) {}
  explicit Bounded(std::false_type) : Reader(nullptr, &memory_) { setUp(); }
  explicit Bounded(std::true_type) : Reader(&memory_) { setUp(); }

  // The next document is parsed within the bounds and by deadline (0: none).
  void limit(uint64_t deadline) { guard_.restart(deadline); }
  // Where the stream of the next document counts its bytes (CountedSource), for the bound on
  // expansion.
  ParseGuard *bytesRead() { return &guard_; }
  // How a parse that an exception ended ended: as the exception says, except that memory the
  // internal subset was refused is a refusal. Nothing the parser asks for after it is weighed.
  QrxParseEnd endCaught(QrxParseEnd caught) {
    guard_.subset(false);
    return caught == QrxParseEnd::kOutOfMemory && guard_.subsetRefused() ? QrxParseEnd::kRefused
                                                                         : caught;
  }
  // While a name is watched, the start of an element of that name ends the parse with
  // WatchedElementSeen.
  void watch(const XMLCh *name) { watched_ = name; }

  void startElement(const XMLElementDecl &element, const unsigned int uriId,
                    const XMLCh *const prefix, const RefVectorOf<XMLAttr> &attributes,
                    const XMLSize_t attributeCount, const bool isEmpty,
                    const bool isRoot) override {
    guard_.enter();
    if (isEmpty)
      guard_.leave();
    for (XMLSize_t i = 0; i < attributeCount; ++i) {
      const XMLAttr *attribute = attributes.elementAt(i);
      if (!attribute->getSpecified())
        guard_.expand(XMLString::stringLen(attribute->getValue()), false);
    }
    if (watched_ && XMLString::equals(element.getFullName(), watched_))
      throw WatchedElementSeen();
    Reader::startElement(element, uriId, prefix, attributes, attributeCount, isEmpty, isRoot);
  }
  void endElement(const XMLElementDecl &element, const unsigned int uriId, const bool isRoot,
                  const XMLCh *const prefix) override {
    guard_.leave();
    Reader::endElement(element, uriId, isRoot, prefix);
  }
  void docCharacters(const XMLCh *const chars, const XMLSize_t length,
                     const bool cdataSection) override {
    guard_.text(length);
    Reader::docCharacters(chars, length, cdataSection);
  }
  void ignorableWhitespace(const XMLCh *const chars, const XMLSize_t length,
                           const bool cdataSection) override {
    guard_.text(length);
    Reader::ignorableWhitespace(chars, length, cdataSection);
  }
  void docComment(const XMLCh *const comment) override {
    guard_.step(1);
    Reader::docComment(comment);
  }
  void docPI(const XMLCh *const target, const XMLCh *const data) override {
    guard_.step(1);
    Reader::docPI(target, data);
  }
  void entityDecl(const DTDEntityDecl &decl, const bool isPEDecl, const bool isIgnored) override {
    guard_.step(1);
    Reader::entityDecl(decl, isPEDecl, isIgnored);
  }
  void attDef(const DTDElementDecl &element, const DTDAttDef &def, const bool ignoring) override {
    guard_.step(1);
    Reader::attDef(element, def, ignoring);
  }
  void startIntSubset() override {
    guard_.subset(true);
    Reader::startIntSubset();
  }
  void endIntSubset() override {
    guard_.subset(false);
    Reader::endIntSubset();
  }

  // The SAX2 reader tells its locator, which is the scanner's reader manager, to the content
  // handler alone: it is caught on the way.
  void startDocument() override {
    if constexpr (kSax2) {
      ContentHandler *handler = Reader::getContentHandler();
      LocatorCatch catcher;
      Reader::setContentHandler(&catcher);
      try {
        Reader::startDocument();
      } catch (...) {
        Reader::setContentHandler(handler);
        throw;
      }
      Reader::setContentHandler(handler);
      readers_ = dynamic_cast<const ReaderMgr *>(catcher.caught);
      if (handler) {
        handler->setDocumentLocator(catcher.caught);
        handler->startDocument();
      }
    } else {
      Reader::startDocument();
    }
  }

  // An expansion is weighed by the replacement text of the entity just pushed. Any other fatal
  // error ends the parse here, as the parser would on its first one; so does an encoding declared
  // that the document's first bytes contradict, which Xerces-C only warns of and then reads the
  // document in another encoding than it says it has.
  void error(const unsigned int code, const XMLCh *const domain,
             const XMLErrorReporter::ErrTypes type, const XMLCh *const text,
             const XMLCh *const systemId, const XMLCh *const publicId, const XMLFileLoc line,
             const XMLFileLoc column) override {
    const bool ours = XMLString::equals(domain, XMLUni::fgXMLErrDomain);
    if (ours && code == XMLErrs::EntityExpansionLimitExceeded) {
      const XMLEntityDecl *entity = readers() ? readers()->getCurrentEntity() : nullptr;
      if (!entity)
        throw ExpansionRefused();
      guard_.expand(entity->getValueLen(), true);
      return;
    }
    Reader::error(code, domain, type, text, systemId, publicId, line, column);
    if (type == XMLErrorReporter::ErrType_Fatal || (ours && code == XMLErrs::ContradictoryEncoding))
      throw SAXParseException(text, publicId, systemId, line, column);
  }

private:
  void setUp() { Reader::setExitOnFirstFatalError(false); }

  const ReaderMgr *readers() const {
    if constexpr (kSax2)
      return readers_;
    else
      return Reader::getScanner().getReaderMgr();
  }

  const XMLCh *watched_ = nullptr;
  const ReaderMgr *readers_ = nullptr;
};

// Refuses every external entity a document asks for. The reader is already set never to fetch
// one, so it fails on such a reference either way; this keeps it so should a setting be lost.
class RefusingResolver : public EntityResolver {
public:
  InputSource *resolveEntity(const XMLCh *const, const XMLCh *const) override {
    throw ExpansionRefused();
  }
};

} // namespace

// The SAX parser of the scans. Nobody resolves external entities for it, so it fetches none. It
// reports declarations only while it has a DTD handler, so it gets one that ignores what it is
// told. Every scan starts it afresh, and every scan ends with parseReset, so nothing of one
// document reaches the next.
class QrxScanParser {
public:
  QrxScanParser() {
    parser.setValidationScheme(SAXParser::Val_Never);
    parser.setDoNamespaces(false);
    parser.setDoSchema(false);
    parser.setLoadSchema(false);
    parser.setLoadExternalDTD(false);
    parser.setDisableDefaultEntityResolution(true);
    parser.setSecurityManager(&limits_);
    parser.setDTDHandler(&ignored_);
  }

private:
  ParseLimits limits_;
  HandlerBase ignored_;

public:
  Bounded<SAXParser> parser;
};

namespace {

// The SAX2 reader of the envelope: the external DTD subset is skipped, no external entity or
// schema is fetched. It reports declarations only while it has a declaration handler.
class ReadParser {
public:
  ReadParser() {
    reader.setFeature(XMLUni::fgSAX2CoreNameSpaces, true);
    reader.setFeature(XMLUni::fgSAX2CoreValidation, false);
    reader.setFeature(XMLUni::fgXercesLoadExternalDTD, false);
    reader.setFeature(XMLUni::fgXercesDisableDefaultEntityResolution, true);
    reader.setFeature(XMLUni::fgXercesLoadSchema, false);
    reader.setProperty(XMLUni::fgXercesSecurityManager, &limits_);
    reader.setEntityResolver(&resolver_);
    reader.setDeclarationHandler(&ignored_);
  }

private:
  ParseLimits limits_;
  RefusingResolver resolver_;
  DefaultHandler ignored_;

public:
  Bounded<SAX2XMLReaderImpl> reader;
};

// One kept parser, lent to one parse at a time.
template <class T> class Kept {
public:
  // The kept parser, made when there is none; null while it is lent out. What making it throws
  // goes to the caller, and nothing is then lent.
  T *lend() {
    if (lent_.exchange(true, std::memory_order_acquire))
      return nullptr;
    if (!object_) {
      try {
        object_ = new T();
      } catch (...) {
        lent_.store(false, std::memory_order_release);
        throw;
      }
    }
    return object_;
  }
  // Ends the lending; a parser whose state is not known after a failure is destroyed.
  void giveBack(bool broken) {
    if (broken)
      destroy();
    lent_.store(false, std::memory_order_release);
  }
  void destroy() {
    delete object_;
    object_ = nullptr;
  }

private:
  std::atomic<bool> lent_{false};
  T *object_ = nullptr;
};

// The parser for one parse: the kept one (*kept set) or, while that one is lent out, a new one.
template <class T> T *borrow(Kept<T> &from, bool *kept) {
  T *parser = from.lend();
  *kept = parser != nullptr;
  return parser ? parser : new T();
}

// Ends the use of a parser that borrow gave.
template <class T> void give_back(Kept<T> &from, T *parser, bool kept, bool broken) {
  if (kept)
    from.giveBack(broken);
  else
    delete parser;
}

// Inside a catch block: how the exception ends the parse, and whether it left the parser in a
// state that is not known. The parsers are made for the exception of a malformed document; any
// other one (memory, a failing stream, a bound) may stop them anywhere.
QrxParseEnd parse_end_caught(bool *broken) {
  try {
    throw;
  } catch (const SAXParseException &) {
    *broken = false;
    return QrxParseEnd::kMalformed;
  } catch (...) {
    *broken = true;
    return qrx_xml_parse_end_caught();
  }
}

} // namespace

struct QrxKeptParsers {
  Kept<QrxScanParser> scan;
  Kept<ReadParser> read;
  // The sets of their own, linked so that the runtime's stop can release their parsers.
  QrxKeptParsers *previous = nullptr;
  QrxKeptParsers *next = nullptr;
};

namespace {

QrxKeptParsers process_parsers;
// Guards the list of sets of their own (process_parsers.next onwards) and the release of their
// parsers; held only for those, never across a parse.
qrx_mutex sets_lock = QRX_MUTEX_INITIALIZER;
// The set that the parses of this thread borrow from; null: the process's.
thread_local QrxKeptParsers *in_use = nullptr;

} // namespace

QrxKeptParsers &qrx_xml_kept_parsers() { return in_use ? *in_use : process_parsers; }

void qrx_xml_release_parsers(QrxKeptParsers &kept) {
  kept.scan.destroy();
  kept.read.destroy();
}

QrxKeptParsers *qrx_xml_new_parsers() {
  auto *kept = new (std::nothrow) QrxKeptParsers();
  if (!kept)
    return nullptr;
  QrxLock lock(&sets_lock);
  kept->previous = &process_parsers;
  kept->next = process_parsers.next;
  if (kept->next)
    kept->next->previous = kept;
  process_parsers.next = kept;
  return kept;
}

void qrx_xml_free_parsers(QrxKeptParsers *kept) {
  if (!kept)
    return;
  {
    QrxLock lock(&sets_lock);
    kept->previous->next = kept->next;
    if (kept->next)
      kept->next->previous = kept->previous;
    qrx_xml_release_parsers(*kept);
  }
  delete kept;
}

namespace {

// The thread's own set, freed with the thread.
struct ThreadParsers {
  QrxKeptParsers *set = nullptr;
  ~ThreadParsers() { qrx_xml_free_parsers(set); }
};

thread_local ThreadParsers thread_parsers;

} // namespace

QrxKeptParsers *qrx_xml_thread_parsers() {
  if (!thread_parsers.set)
    thread_parsers.set = qrx_xml_new_parsers();
  return thread_parsers.set;
}

void qrx_xml_release_all_parsers() {
  QrxLock lock(&sets_lock);
  for (QrxKeptParsers *kept = &process_parsers; kept; kept = kept->next)
    qrx_xml_release_parsers(*kept);
}

void qrx_xml_parsers_before_fork() { qrx_mutex_lock_first(&sets_lock); }

void qrx_xml_parsers_after_fork(bool child) {
  if (child)
    qrx_mutex_reset(&sets_lock);
  else
    qrx_mutex_unlock(&sets_lock);
}

QrxParsersInUse::QrxParsersInUse(QrxKeptParsers *kept) : before_(in_use) { in_use = kept; }

QrxParsersInUse::~QrxParsersInUse() { in_use = before_; }

QrxParseEnd qrx_xml_parse_end_caught() {
  try {
    throw;
  } catch (const OutOfMemoryException &) {
    return QrxParseEnd::kOutOfMemory;
  } catch (const std::bad_alloc &) {
    return QrxParseEnd::kOutOfMemory;
  } catch (const QrxOutOfMemory &) {
    return QrxParseEnd::kOutOfMemory;
  } catch (const Late &) {
    return QrxParseEnd::kLate;
  } catch (const TooDeep &) {
    return QrxParseEnd::kTooDeep;
  } catch (const ExpansionRefused &) {
    return QrxParseEnd::kRefused;
  } catch (...) {
    return QrxParseEnd::kMalformed;
  }
}

QrxParseEnd qrx_xml_end_by(uint64_t deadline) {
  if (deadline != 0 && qrx_time_left(deadline, qrx_clock_ms()) < 0)
    return QrxParseEnd::kLate;
  return QrxParseEnd::kDone;
}

QrxScanParse::QrxScanParse(HandlerBase &handler, uint64_t deadline) : deadline_(deadline) {
  try {
    parser_ = borrow(qrx_xml_kept_parsers().scan, &kept_);
  } catch (...) {
    end_ = qrx_xml_parse_end_caught();
    return;
  }
  parser_->parser.limit(deadline);
  parser_->parser.setDocumentHandler(&handler);
  parser_->parser.setErrorHandler(&handler);
}

QrxScanParse::~QrxScanParse() {
  if (!parser_)
    return;
  finish();
  parser_->parser.setDocumentHandler(nullptr);
  parser_->parser.setErrorHandler(nullptr);
  parser_->parser.watch(nullptr);
  give_back(qrx_xml_kept_parsers().scan, parser_, kept_, broken_);
}

QrxParseEnd QrxScanParse::caught() {
  bool broken = false;
  const QrxParseEnd end = parser_->parser.endCaught(parse_end_caught(&broken));
  broken_ = broken_ || broken;
  return end;
}

QrxParseEnd QrxScanParse::parse(const InputSource &source, const XMLCh *watched, bool *seen) {
  *seen = false;
  if (!parser_ || end_ != QrxParseEnd::kDone)
    return end_;
  parser_->parser.watch(watched);
  try {
    try {
      const CountedSource counted(source, parser_->parser.bytesRead());
      parser_->parser.parse(counted);
    } catch (const WatchedElementSeen &) {
      *seen = true;
    }
    end_ = qrx_xml_end_by(deadline_);
  } catch (...) {
    end_ = caught();
  }
  parser_->parser.watch(nullptr);
  return end_;
}

template <class Step> bool QrxScanParse::step(Step run) {
  if (!parser_ || end_ != QrxParseEnd::kDone)
    return false;
  try {
    return run();
  } catch (...) {
    end_ = caught();
    return false;
  }
}

bool QrxScanParse::first(const InputSource &source) {
  started_ = parser_ != nullptr;
  return step([&] {
    // The step-by-step parse reads from its source until it ends, so the source lives as long.
    source_.reset(new CountedSource(source, parser_->parser.bytesRead()));
    return parser_->parser.parseFirst(*source_, token_);
  });
}

bool QrxScanParse::next() {
  return step([&] { return parser_->parser.parseNext(token_); });
}

QrxParseEnd QrxScanParse::finish() {
  if (started_) {
    started_ = false;
    try {
      parser_->parser.parseReset(token_);
    } catch (...) {
      broken_ = true;
    }
  }
  if (end_ == QrxParseEnd::kDone)
    end_ = qrx_xml_end_by(deadline_);
  return end_;
}

QrxParseEnd qrx_xml_read(const InputSource &source, QrxReadHandler &handler, uint64_t deadline) {
  Kept<ReadParser> &kept = qrx_xml_kept_parsers().read;
  bool fromKept = false;
  ReadParser *parser = nullptr;
  try {
    parser = borrow(kept, &fromKept);
  } catch (...) {
    return qrx_xml_parse_end_caught();
  }
  SAX2XMLReaderImpl &reader = parser->reader;
  parser->reader.limit(deadline);
  bool broken = false;
  QrxParseEnd end = QrxParseEnd::kDone;
  try {
    reader.setContentHandler(&handler);
    reader.setErrorHandler(&handler);
    const CountedSource counted(source, parser->reader.bytesRead());
    reader.parse(counted);
    end = handler.malformed() ? QrxParseEnd::kMalformed : qrx_xml_end_by(deadline);
  } catch (...) {
    end = parser->reader.endCaught(parse_end_caught(&broken));
  }
  reader.setContentHandler(nullptr);
  reader.setErrorHandler(nullptr);
  give_back(kept, parser, fromKept, broken);
  return end;
}

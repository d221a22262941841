// SPDX-License-Identifier: MIT
// The one way the library parses a document with Xerces-C. There are two parsers: the SAX parser
// of the scans, which reads a document whole or step by step, and the SAX2 reader of the envelope,
// which reads it with namespaces. Both are made with the same bounds, lent from the kept parsers,
// and guarded: every parse ends with one QrxParseEnd, and a parser that an unexpected exception
// left in a state not known is not lent again.
//
// The bounds refuse what would let a document open a file or a URL or grow into gigabytes, and
// nothing a non-validating reading takes as it is: no external DTD and no external entity is
// fetched; the internal subset's entities expand and its attribute defaults apply, but once they
// have made 256 Ki characters, they may make at most ten for every byte of the document read
// so far (a bomb ends kRefused); elements nest at most kQrxMaxDepth levels. The call's
// deadline is looked at every few thousand units of work (an event, or 64 characters of text)
// and once more when the parse ends.
#pragma once
#include <cstdint>
#include <memory>
#include <xercesc/framework/XMLPScanToken.hpp>
#include <xercesc/sax/HandlerBase.hpp>
#include <xercesc/sax/InputSource.hpp>
#include <xercesc/sax2/DefaultHandler.hpp>

#include "xml/parse_end.h"

// The deepest nesting of elements that a document may have: 256 levels, the root element being
// the first. The Manager's documents nest a handful of levels around reply data that is a page or
// a record, far below it, and a document that passes it is most likely built to hurt (parsing
// with namespaces costs in proportion to the depth at every element, so 200,000 levels take
// half a minute); a bound this low also keeps that cost at every element small.
const int kQrxMaxDepth = 256;

// Inside a catch block: how the exception being handled ends a parse (memory: Xerces-C's
// OutOfMemoryException, std::bad_alloc or QrxOutOfMemory; the deadline; the nesting bound; a
// refused expansion or external entity; anything else reads as a malformed document). The one place
// that tells them apart.
QrxParseEnd qrx_xml_parse_end_caught();

// The end of a reading that made no parse: kDone, or kLate once deadline (0: none) has passed, as
// a parse that ended then would be.
QrxParseEnd qrx_xml_end_by(uint64_t deadline);

// The parsers kept across parses, one of each kind, so that a parse does not pay for making and
// destroying one. Each is lent to one parse at a time; a parse that finds it lent out (a direct
// caller on another thread, a parse inside a parse) makes one of its own for its length.
struct QrxKeptParsers;
// Where the kept parsers of the calling thread's parses live: the set in use (QrxParsersInUse),
// or the process's one.
QrxKeptParsers &qrx_xml_kept_parsers();
// Destroys the parsers of kept; the next parse after a new start makes new ones.
void qrx_xml_release_parsers(QrxKeptParsers &kept);
// A set of one's own, for a caller whose parses run on one thread at a time; null when memory
// runs out. Its parsers are made at its first parses and released when the runtime stops, if it
// still lives then.
QrxKeptParsers *qrx_xml_new_parsers();
// The calling thread's own set, which every session's parses on this thread borrow for the length
// of one parse, so that a thousand sessions driven by one loop hold one set: made at the first
// ask and freed when the thread ends; null when memory runs out.
QrxKeptParsers *qrx_xml_thread_parsers();
// Destroys a set of one's own and its parsers (null ignored); allowed after the runtime stopped.
void qrx_xml_free_parsers(QrxKeptParsers *kept);
// Destroys the parsers of every set, the process's included; when the runtime stops.
void qrx_xml_release_all_parsers();
// Around fork(), from the runtime's handlers: the lock of the list of sets is taken before, and
// given back in the parent or made free in the child.
void qrx_xml_parsers_before_fork();
void qrx_xml_parsers_after_fork(bool child);

// While it lives, the parses of the calling thread borrow from kept (null: the process's set).
class QrxParsersInUse {
public:
  explicit QrxParsersInUse(QrxKeptParsers *kept);
  ~QrxParsersInUse();
  QrxParsersInUse(const QrxParsersInUse &) = delete;
  QrxParsersInUse &operator=(const QrxParsersInUse &) = delete;

private:
  QrxKeptParsers *before_;
};

class QrxScanParser;

// One parse with the SAX parser of the scans, on a lent parser, with handler hearing the document
// and its errors (a fatal error ends the parse, as HandlerBase throws it). Never throws: a parser
// that cannot be had ends the parse as out of memory before it starts.
class QrxScanParse {
public:
  QrxScanParse(xercesc::HandlerBase &handler, uint64_t deadline);
  ~QrxScanParse();
  QrxScanParse(const QrxScanParse &) = delete;
  QrxScanParse &operator=(const QrxScanParse &) = delete;

  // Reads source whole, or up to the first start tag of an element called watched, where the
  // parse ends (*seen set) before the handler hears of it.
  QrxParseEnd parse(const xercesc::InputSource &source, const XMLCh *watched, bool *seen);

  // Reads the prolog of source (first), or one more item (next): true while the document goes on,
  // false at its end or once an exception has ended the parse (end() then says how).
  bool first(const xercesc::InputSource &source);
  bool next();
  // Ends a parse read step by step, wherever it stopped: how it ended.
  QrxParseEnd finish();
  QrxParseEnd end() const { return end_; }

private:
  template <class Step> bool step(Step run);
  QrxParseEnd caught();

  uint64_t deadline_;
  QrxScanParser *parser_ = nullptr;
  bool kept_ = false;
  bool broken_ = false;
  bool started_ = false;
  QrxParseEnd end_ = QrxParseEnd::kDone;
  std::unique_ptr<xercesc::InputSource> source_;
  xercesc::XMLPScanToken token_;
};

// The handler of a read with the SAX2 reader: it hears the content and the errors, and may find
// the document malformed for its own reading, which then ends as a malformed one.
class QrxReadHandler : public xercesc::DefaultHandler {
public:
  bool malformed() const { return malformed_; }
  void error(const xercesc::SAXParseException &) override { malformed_ = true; }
  void fatalError(const xercesc::SAXParseException &) override { malformed_ = true; }

protected:
  void markMalformed() { malformed_ = true; }

private:
  bool malformed_ = false;
};

// Reads source whole with the SAX2 reader (namespaces on, no validation), on a lent reader, within
// the bounds and deadline (0: none): how the read ended. Never throws.
QrxParseEnd qrx_xml_read(const xercesc::InputSource &source, QrxReadHandler &handler,
                         uint64_t deadline);

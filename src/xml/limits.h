// The bounds that every parse of the library keeps to, for the scans and the envelope alike:
// documents come from the Manager, which never needs entities of its own, so whatever would let
// a small document grow into gigabytes is refused.
#pragma once
#include <cstddef>
#include <cstdint>
#include <xercesc/util/SecurityManager.hpp>
#include <xercesc/util/XercesDefs.hpp>

// Thrown by a parser's declaration handler for a declaration that the bounds refuse; the parse
// ends with it.
struct QrxDeclarationRefused {};

// The security manager that every parser is given: entity references expand at most 10000 times,
// far beyond any honest document, so that an expansion bomb stops early. Predefined entities and
// character references do not count.
class QrxParseLimits : public xercesc::SecurityManager {
public:
  QrxParseLimits();
};

// That bound counts references, not their length: one long entity referenced a few thousand times
// would make gigabytes of a small document. So a replacement text longer than 1024 characters is
// refused (throws QrxDeclarationRefused).
void qrx_xml_check_entity_value(XMLSize_t length);
// Attribute defaults, which the parser copies into every element they apply to, are refused: a
// non-empty default value throws QrxDeclarationRefused.
void qrx_xml_check_attribute_default(const XMLCh *value);

// The deepest nesting of elements that a document may have: 256 levels, the root element being
// the first. The Manager's documents nest a handful of levels around reply data that is a page or
// a record, far below it, and a document that passes it is most likely built to hurt (parsing
// with namespaces costs in proportion to the depth at every element, so 200,000 levels take
// half a minute); a bound this low also keeps that cost at every element small.
const int kQrxMaxDepth = 256;

// Thrown by a parse at an element deeper than kQrxMaxDepth: the document is refused at that
// point, as a malformed one would be.
struct QrxTooDeep {};
// Thrown by a parse that runs past its call's deadline: it ends at that point, as at an error.
struct QrxParseLate {};

// What one parse keeps to as it goes: the bound on nesting, counted at every element's start
// and end, and the deadline of its call (0: none), looked at every few thousand units of work
// (an event, or 64 characters of text).
class QrxParseGuard {
public:
  explicit QrxParseGuard(uint64_t deadline = 0) : deadline_(deadline) {}
  // Starts a new document with this deadline.
  void restart(uint64_t deadline) {
    deadline_ = deadline;
    depth_ = 0;
    work_ = 0;
  }
  void enter() {
    if (++depth_ > kQrxMaxDepth)
      throw QrxTooDeep();
    step(1);
  }
  void leave() {
    --depth_;
    step(1);
  }
  void text(size_t length) { step(1 + length / 64); }
  void step(size_t units) {
    work_ += units;
    if (work_ >= kCheckEvery)
      checkClock();
  }

private:
  static const size_t kCheckEvery = 4096;
  void checkClock();

  uint64_t deadline_;
  int depth_ = 0;
  size_t work_ = 0;
};

// SPDX-License-Identifier: MIT
// The document handler of one query: it watches for the elements of one name and gathers what the
// query asks for, in ISO-8859-1 bytes, as the progressive scan (xml/scanner.h) feeds it events.
#pragma once
#include <xercesc/sax/AttributeList.hpp>
#include <xercesc/sax/HandlerBase.hpp>

#include "util/memory.h"
#include "xml/output.h"
#include "xml/queries.h"
#include "xml/runtime.h"

class ElementFinder : public xercesc::HandlerBase {
public:
  // The mode of the query's kind; an attribute query without an attribute name is an element
  // text query. Throws QrxOutOfMemory when its names or its output cannot be made.
  explicit ElementFinder(const QrxScanQuery &query);
  ~ElementFinder() override = default;
  ElementFinder(const ElementFinder &) = delete;
  ElementFinder &operator=(const ElementFinder &) = delete;

  void startElement(const XMLCh *const name, xercesc::AttributeList &attributes) override;
  void endElement(const XMLCh *const name) override;
  // The formatter's own escape flags are NoEscapes here: every write that switches them switches
  // them back.
  void characters(const XMLCh *const chars, const XMLSize_t length) override;
  void ignorableWhitespace(const XMLCh *const, const XMLSize_t) override {}
  // An instruction inside a match belongs to its text and is written back as markup.
  void processingInstruction(const XMLCh *const instructionTarget,
                             const XMLCh *const data) override;

  bool matchComplete() const { return matchComplete_; }
  // The collector has taken the completed match.
  void matchTaken() { matchComplete_ = false; }

  // The completed match's text; null without a completed match or when the text is empty, except
  // for an attribute present with an empty value, which gives "". A single-value query asks once,
  // at its end, and a long text is then handed over rather than copied. Throws QrxOutOfMemory.
  QrxText foundText();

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

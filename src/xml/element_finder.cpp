// SPDX-License-Identifier: MIT
#include "xml/element_finder.h"

#include <xercesc/util/XMLString.hpp>
#include <xercesc/util/XMLUniDefs.hpp>

using namespace xercesc;

namespace {

// Turns SAX events into the text of elements with one name, as a small state machine. A matching
// start tag opens a match or, for attribute and presence queries, completes it at once; text and
// instructions are written to the shared target while it is open, and an end tag completes it.
// Later events can clear the completion or empty the target, so a result must be fetched in time.
const XMLCh pi_open[] = {chOpenAngle, chQuestion, chNull};
const XMLCh pi_close[] = {chQuestion, chCloseAngle, chNull};
const XMLCh pi_space[] = {chSpace, chNull};

} // namespace

// The query's kind turns on at most one of the attribute, collect and presence modes; with none of
// them on, element text is gathered.
ElementFinder::ElementFinder(const QrxScanQuery &query)
    : elementName_(qrx_xml_transcode_or_throw(query.name)),
      attributeName_(query.kind == QrxScanQuery::kAttribute && query.attributeName
                         ? qrx_xml_transcode_or_throw(query.attributeName)
                         : nullptr),
      collectAll_(query.kind == QrxScanQuery::kCollect),
      presenceOnly_(query.kind == QrxScanQuery::kPresence) {}

void ElementFinder::startElement(const XMLCh *const name, AttributeList &attributes) {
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
    // The match completes even when the attribute is absent; valueSeen_ then stays false, which
    // lets foundText tell absent from empty.
    matchComplete_ = true;
    inMatch_ = false;
    if (value) {
      valueSeen_ = true;
      qrx_xml_write_escaped(*output_.formatter, *output_.target, value, XMLString::stringLen(value),
                            XMLFormatter::AttrEscapes);
    }
    return;
  }
  inMatch_ = true;
  if (collectAll_)
    valueSeen_ = true;
}

// The name is not compared: whichever end tag comes first while a match is open completes it. In
// collect mode a further end tag withdraws a completion not yet taken.
void ElementFinder::endElement(const XMLCh *const) {
  if (inMatch_) {
    matchComplete_ = true;
    inMatch_ = false;
  } else if (collectAll_) {
    matchComplete_ = false;
  }
}

void ElementFinder::characters(const XMLCh *const chars, const XMLSize_t length) {
  if (inMatch_)
    qrx_xml_write_text(*output_.formatter, *output_.target, chars, length);
  else
    matchComplete_ = false;
}

void ElementFinder::processingInstruction(const XMLCh *const instructionTarget,
                                          const XMLCh *const data) {
  if (!inMatch_)
    return;
  XMLFormatter &formatter = *output_.formatter;
  // Without NoEscapes the angle brackets would come out as references. Target "p" with data "x=1"
  // gives <?p x=1?>.
  formatter << XMLFormatter::NoEscapes << pi_open << instructionTarget;
  if (data)
    formatter << pi_space << data;
  formatter << pi_close;
}

QrxText ElementFinder::foundText() {
  if (!matchComplete_)
    return nullptr;
  const BufferFormatTarget &target = *output_.target;
  // Collect mode copies because the target goes on serving later matches.
  QrxText copy(collectAll_ ? qrx_str_ndup(target.text(), target.length())
                           : output_.target->takeText());
  if (!copy)
    throw QrxOutOfMemory();
  if (copy.get()[0] != '\0' || (!collectAll_ && valueSeen_))
    return copy;
  return nullptr;
}

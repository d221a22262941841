/*
 * Refuses a document by throwing out of the running parse, except for the entity count, which
 * Xerces-C enforces itself.
 */
#include "xml/limits.h"

#include "util/clock.h"

namespace {

const XMLSize_t kEntityExpansionLimit = 10000;
const XMLSize_t kDeclaredValueLimit = 1024;

} // namespace

QrxParseLimits::QrxParseLimits() { setEntityExpansionLimit(kEntityExpansionLimit); }

void qrx_xml_check_entity_value(XMLSize_t length) {
  if (length > kDeclaredValueLimit)
    throw QrxDeclarationRefused();
}

void qrx_xml_check_attribute_default(const XMLCh *value) {
  if (value && *value)
    throw QrxDeclarationRefused();
}

void QrxParseGuard::checkClock() {
  // Starts the count again, so the next check comes after another 4096 units of work.
  work_ = 0;
  if (deadline_ != 0 && qrx_time_left(deadline_, qrx_clock_ms()) < 0)
    throw QrxParseLate();
}

#include "xml/limits.h"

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

// The bounds that every parse of the library keeps to, for the scans and the envelope alike:
// documents come from the Manager, which never needs entities of its own, so whatever would let
// a small document grow into gigabytes is refused.
#pragma once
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

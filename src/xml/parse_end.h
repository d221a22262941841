// SPDX-License-Identifier: MIT
// How a parse of the XML side ended: the one answer that every XML function the layers above call
// gives beside its result, set where the parse ends (xml/parser.h).
#pragma once

enum class QrxParseEnd {
  kDone,        // read as far as its answer needed, within the call's deadline
  kMalformed,   // not well-formed, or not of the shape the reading takes (an envelope's names
                // left open); also no document at all
  kOutOfMemory, // memory ran out before the answer could be had
  kLate,        // the call's deadline passed before the reading ended
  kTooDeep,     // elements nested deeper than kQrxMaxDepth (xml/parser.h)
  kRefused,     // a bound refused it: an expansion past the amplification bound, an external entity
};

// Whether a reading that ended so never learnt what the document holds: a bound stopped it or
// memory ran out. Such a document is not known to lack anything, and fails whatever read it.
inline bool qrx_xml_end_unread(QrxParseEnd end) {
  return end == QrxParseEnd::kRefused || end == QrxParseEnd::kTooDeep ||
         end == QrxParseEnd::kOutOfMemory;
}

// SPDX-License-Identifier: MIT
// The SOAP envelope around a request document, and the extraction of what lies inside an inner
// element within an outer element (the SOAP body of an answer, the reply data of a reply).
#pragma once
#include "xml/plain_body.h"
#include <cstddef>
#include <cstdint>

#include "util/memory.h"
#include "xml/parse_end.h"

// The envelope with document written into its body as escaped character data, as a heap string;
// null for a null document or when the envelope cannot be made. SOAP-ENV is bound to the encoding
// namespace, as the Managers that exist expect, or with standard to the SOAP 1.1 envelope
// namespace. Never throws.
QrxText qrx_xml_soap_wrap(const char *document, bool standard = false);

// A text read from a document, and how its parse ended: the text is null unless the end is kDone.
struct QrxParsedText {
  QrxText text;
  QrxParseEnd end;
};

// The re-serialised content of every inner element inside an outer element of text, joined in
// document order; "" when there is nothing to take. Null for a null text (kMalformed), a parse
// error or broken nesting (kMalformed), exhausted memory, elements nested deeper than
// kQrxMaxDepth (xml/parser.h), or a parse that runs past deadline (0: none; kLate also when the
// deadline passed as it finished). Never throws.
QrxParsedText qrx_xml_extract(const char *text, const char *outer, const char *inner,
                              uint64_t deadline = 0);

// The same (deadline included) for the text at offset in block, a heap block that the call takes
// over: the content is written into the block itself, over the bytes the parse has read already, so
// that a large answer needs no second block of its size, and the block becomes the result. Releases
// the block whenever the result is null. An envelope whose bytes prove its body's text
// (xml/plain_body.h) is read from them without a parse; the deadline is then looked at once, at
// the end. Never throws.
QrxParsedText qrx_xml_soap_body_in_place(char *block, size_t offset, const char *outer,
                                         const char *inner, uint64_t deadline = 0);

// What the body of a SOAP answer carries.
struct QrxSoapBody {
  // The document in the body, as ISO-8859-1 text: its escaped text, or its elements written out
  // after the library's XML declaration; "" when there is no envelope or it carries nothing. Null
  // unless end is kDone, and for a fault.
  QrxText text;
  QrxParseEnd end;
  bool fault = false; // the body is a SOAP Fault (1.1 or 1.2), whose texts these are
  QrxText faultString =
      nullptr; // faultstring, or the first Reason Text; XML text, escaped ("": none)
  QrxText faultCode = nullptr; // faultcode, or the Code's Value; XML text, escaped ("": none)
};

// The body of the SOAP answer at offset in block, a heap block that the call takes over as
// qrx_xml_soap_body_in_place does. The envelope and its body are matched by namespace (SOAP 1.1,
// SOAP 1.2, or the encoding namespace that the library's own envelope binds) and local name, with
// any prefix, and by the library's own names; a Header before the body is skipped. The answer is
// read in the encoding its XML declaration names, else in charset (null or "": none), else as
// ISO-8859-1; a document decoded from another encoding is handed over declared as ISO-8859-1, with
// character references for what that cannot hold. Never throws.
// progress, when given, is what qrx_xml_soap_answer_prove proved of the same answer as it came,
// with the document at offset.
QrxSoapBody qrx_xml_soap_answer(char *block, size_t offset, const char *charset,
                                uint64_t deadline = 0, const QrxPlainProgress *progress = nullptr);

// Goes on proving the library's own envelope at document, of which available bytes have come, as
// its reading from the bytes will read it (qrx_xml_plain_body_prove), so that a large answer's
// text is proven while the rest of it comes. Nothing is decided here: the unwrap decides.
void qrx_xml_soap_answer_prove(const char *document, size_t available, QrxPlainProgress *progress);

// The content of a reply's replydata: qrx_xml_extract(reply, "vorel", "replydata", deadline).
QrxParsedText qrx_xml_reply_data(const char *reply, uint64_t deadline = 0);

// SPDX-License-Identifier: MIT
// The HTTP/1.1 exchange with the Manager as text: the request to send, and the reading of the
// answer's bytes. Nothing here touches a socket; the client's transfer sends and receives.
#pragma once
#include <cstddef>
#include <cstdint>

#include "util/memory.h"
#include "xml/envelope.h"

// The POST that carries document to the Manager whose address is peerAddress (as the Host header
// writes it): the fixed header and the SOAP envelope, as one owned text. Null when the envelope or
// the text cannot be made (a null document or address included).
QrxText httpcli_build_request(const char *document, const char *peerAddress);

// How a request is written beyond its document, for a caller that chose more than the fixed form.
struct HttpRequestShape {
  // Header lines end with CR LF, Accept-Encoding: identity is sent, and the envelope binds SOAP-ENV
  // to the SOAP 1.1 envelope namespace; otherwise the fixed header with bare line feeds.
  bool standard = false;
  const char *host = nullptr;   // what Host names (null: no request)
  const char *target = nullptr; // the request target (null: the Manager's path, in origin form)
};
// The POST of document written as shape says, as one owned text; null as above.
QrxText httpcli_build_request(const char *document, const HttpRequestShape &shape);
// The Manager's path, the request target of a request to the Manager itself.
extern const char kHttpManagerPath[];

// The CONNECT that asks a proxy for a tunnel to authority ("host:port"), with CR LF line ends;
// null for a null authority or when memory runs out.
QrxText httpcli_build_connect(const char *authority);
// What a proxy has answered to CONNECT in the length bytes so far: -1 while its header block has
// not ended, else its status (0 for an answer that is no HTTP status line), with *end where the
// header block ends. A header block past 64 KiB is no answer (0).
int httpcli_connect_answer(const char *bytes, size_t length, size_t *end);

// What an answer is, read from its bytes.
struct HttpAnswer {
  enum Kind {
    kBody,     // status 200: the SOAP envelope from offset on carries the reply or fault
    kDocument, // another status with a document of the dialect from offset on, to be taken as it
               // is when it is a fault; when it is not, the answer is the failure below
    kFailure,  // no usable answer: message and faultCode say why
  };
  Kind kind;
  size_t offset;       // kBody, kDocument
  const char *message; // kFailure, kDocument
  int faultCode;       // 2002, or the status of an answer from an unknown server
  // The failure of an error status: where its body starts (0: it has none), which may still hold
  // a fault of the Manager's.
  size_t body = 0;
  // The charset that Content-Type names, lower-cased ("": none); a copy, as the unwrap writes
  // over the header.
  char charset[32] = {};
};

// Reads the answer in bytes, the block it was received into: length bytes and a terminator (null
// or empty: nothing was received). The bytes are read as the text they hold: a NUL byte ends them.
// Interim answers (1xx) before it are skipped. The status line, the end of the header block
// (lines end with LF or CR LF), its Transfer-Encoding, Content-Encoding and the charset of its
// Content-Type are looked at; a chunked body is decoded in place, so the bytes after the header
// block change and the decoded body is terminated; a body in gzip or deflate is inflated into a
// new block that replaces bytes, and fails as a cut answer when it would grow beyond bound. An
// answer of another status than 200 is a document where the library's XML declaration starts;
// whether it is a fault is the caller's to judge.
struct HttpFraming;
// framing, when given, is what httpcli_answer_complete read of these bytes as they came.
HttpAnswer httpcli_read_answer(QrxText &bytes, size_t length, size_t bound,
                               const HttpFraming *framing = nullptr);

// What an answer that did not come, or not whole, in time is: the failure that
// httpcli_read_answer gives for nothing received.
HttpAnswer httpcli_no_answer();
// What an answer whose body holds no document of the Manager's is: the failure of no body.
HttpAnswer httpcli_no_body();

// Whether the answer so far is whole by its own framing: its header block has ended and its body
// is as long as its Content-Length says, or its chunked body has ended. For an answer that comes
// while the request is still going out; nothing in bytes is changed.
bool httpcli_answer_whole(const char *bytes, size_t length);

// What the receiving knows of an answer's framing, kept between the pieces that come and handed
// to the reading, which then reads the header block no more.
struct HttpFraming {
  size_t headerEnd =
      0; // where the body starts, once the header block (after interim answers) ended
  bool chunked = false;
  bool sized = false; // by a Content-Length, and end is where the body ends
  size_t end = 0;
  size_t interim = 0;       // where the answer proper starts, past interim answers
  unsigned char coding = 0; // the body's content coding: 0 none, 1 gzip, 2 deflate
  char charset[sizeof HttpAnswer::charset] = {};
};

// Whether the answer received so far is complete by its framing (its Content-Length, or its last
// chunk and trailer), so that the rest of the read need not be waited for. framing carries what
// was read of the header between calls on the same answer, so that each call costs a look at
// the end of the bytes only (the chunks are walked once their last one may have come).
bool httpcli_answer_complete(const char *bytes, size_t length, HttpFraming *framing);

// The text that a body or document answer stands for, made from answer, the NUL-terminated
// heap block that was read (taken over): what the body's SOAP envelope carries
// (qrx_xml_soap_answer, read in the charset that the answer's Content-Type names when its envelope
// declares none), or a copy of the document; and how the unwrap ended. The text is null when the
// body cannot be parsed as the envelope (within deadline, 0: none; kLate past it), when it holds a
// SOAP Fault, or when memory runs out.
// progress, when given, is what was proven of the body's envelope as it came, its document at
// the body's offset (qrx_xml_soap_answer_prove).
QrxSoapBody httpcli_answer_text(QrxText answer, const HttpAnswer &read, uint64_t deadline = 0,
                                const QrxPlainProgress *progress = nullptr);

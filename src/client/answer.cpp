// SPDX-License-Identifier: MIT
#include "client/answer.h"

#include <cstring>
#include <utility>

#include "http/exchange.h"
#include "socket/channel.h"
#include "xml/queries.h"

namespace {

QrxAnswer failed(const char *message, int faultCode, int code) {
  QrxAnswer answer;
  answer.failure.message = message;
  answer.failure.faultCode = faultCode;
  answer.failure.code = code;
  return answer;
}

QrxAnswer failed(const HttpAnswer &read, int code) {
  return failed(read.message, read.faultCode, code);
}

// What an answer is whose document a bound or memory kept from being judged or unwrapped.
QrxAnswer unreadable(int code) { return failed(QRX_UNREADABLE_REPLY, 1003, code); }

// How the judging of a document ended.
enum class Judged { kInTime, kLate, kUnread };

// The verdict of document into answer. A document whose reading a bound or memory stopped before a
// fault was found is unread: it may hold one.
Judged judge(QrxAnswer &answer, const char *document, uint64_t deadline) {
  const QrxPresence fault = qrx_xml_is_fault(document, deadline);
  answer.verdict = fault.found ? QrxVerdict::kFault : QrxVerdict::kReply;
  if (fault.end == QrxParseEnd::kLate)
    return Judged::kLate;
  return !fault.found && qrx_xml_end_unread(fault.end) ? Judged::kUnread : Judged::kInTime;
}

// A SOAP Fault is the Manager's fault in its own words, whatever the status it came with.
QrxAnswer soap_fault(QrxSoapBody &body) {
  QrxAnswer answer;
  QrxFailure &failure = answer.failure;
  failure.managerText = std::move(body.faultString);
  failure.managerCode = std::move(body.faultCode);
  failure.message = failure.managerText.get();
  failure.faultCode = 0;
  failure.code = QUORIXTRY_AGAIN;
  return answer;
}

// Whether a body's text holds a document of the Manager's dialect at all: one that does not can
// only be passed off as an empty reply.
bool holds_document(const char *text) { return std::strstr(text, "<vorel") != nullptr; }

// The fault of the Manager's in an answer of an error status, bare or inside an envelope; an
// answer without a text or failure when it holds none.
QrxAnswer error_status_fault(QrxText bytes, const HttpAnswer &read, uint64_t deadline, int code) {
  QrxAnswer answer;
  if (read.kind == HttpAnswer::kFailure) {
    const char *bare = bytes.get() + read.body;
    const Judged judged = judge(answer, bare, deadline);
    if (judged == Judged::kLate)
      return qrx_client_late_answer();
    if (judged == Judged::kUnread)
      return unreadable(code);
    if (answer.verdict == QrxVerdict::kFault) {
      answer.text = qrx_str_dup(bare);
      return answer;
    }
  }
  HttpAnswer body = read;
  body.kind = HttpAnswer::kBody;
  body.offset = read.body;
  QrxSoapBody unwrapped = httpcli_answer_text(std::move(bytes), body, deadline);
  if (unwrapped.end == QrxParseEnd::kLate)
    return qrx_client_late_answer();
  if (unwrapped.fault)
    return soap_fault(unwrapped);
  if (qrx_xml_end_unread(unwrapped.end))
    return unreadable(code);
  if (!unwrapped.text || !*unwrapped.text)
    return QrxAnswer();
  const Judged judged = judge(answer, unwrapped.text.get(), deadline);
  if (judged == Judged::kLate)
    return qrx_client_late_answer();
  if (judged == Judged::kUnread)
    return unreadable(code);
  if (answer.verdict != QrxVerdict::kReply)
    answer.text = std::move(unwrapped.text);
  return answer;
}

} // namespace

QrxAnswer qrx_client_read_answer(QrxText bytes, size_t length, bool late, uint64_t deadline,
                                 const HttpFraming *framing, const QrxPlainProgress *progress) {
  const HttpAnswer read = httpcli_read_answer(bytes, length, QRX_MAX_ANSWER, framing);
  const int code = late ? QUORIXTIMEDOUT : QUORIXTRY_AGAIN;
  // What the parses made of an answer they read past the deadline is no answer: the call ends as
  // when the answer itself is late.
  QrxAnswer answer;
  if (read.kind == HttpAnswer::kDocument) {
    // A document sent with an error status counts only when it is a fault (or may be one); one
    // not found to be a fault by the deadline leaves the answer the failure of its status.
    const Judged judged = judge(answer, bytes.get() + read.offset, deadline);
    if (judged == Judged::kUnread)
      return unreadable(code);
    if (answer.verdict != QrxVerdict::kReply) {
      if (judged == Judged::kLate)
        return qrx_client_late_answer();
      QrxSoapBody fault = httpcli_answer_text(std::move(bytes), read, deadline);
      if (qrx_xml_end_unread(fault.end))
        return unreadable(code);
      answer.text = std::move(fault.text);
      return answer;
    }
    if (judged == Judged::kLate)
      return failed(read, code);
  }
  if (read.kind != HttpAnswer::kBody) {
    if (read.body == 0)
      return failed(read, code);
    QrxAnswer fault = error_status_fault(std::move(bytes), read, deadline, code);
    return fault.text || fault.failure.message ? std::move(fault) : failed(read, code);
  }
  // The proof made as the answer came holds for the body where the receiving saw it start.
  const bool proven = progress && framing && framing->headerEnd == read.offset;
  QrxSoapBody body =
      httpcli_answer_text(std::move(bytes), read, deadline, proven ? progress : nullptr);
  if (body.end == QrxParseEnd::kLate)
    return qrx_client_late_answer();
  if (body.fault)
    return soap_fault(body);
  // An envelope that a bound refused may hold anything: it is no answer, never an empty one.
  if (qrx_xml_end_unread(body.end))
    return unreadable(code);
  if (body.text && *body.text && !holds_document(body.text.get()))
    return failed(httpcli_no_body(), code);
  answer.text = std::move(body.text);
  const Judged judged = judge(answer, answer.text.get(), deadline);
  if (judged == Judged::kLate)
    return qrx_client_late_answer();
  if (judged == Judged::kUnread)
    return unreadable(code);
  return answer;
}

QrxAnswer qrx_client_late_answer() {
  const HttpAnswer none = httpcli_no_answer();
  return failed(none.message, none.faultCode, QUORIXTIMEDOUT);
}

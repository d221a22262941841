// SPDX-License-Identifier: MIT
#include "client/answer.h"

#include <utility>

#include "http/exchange.h"
#include "xml/queries.h"

namespace {

QrxAnswer failed(const char *message, int faultCode, int code) {
  QrxAnswer answer;
  answer.failure.message = message;
  answer.failure.faultCode = faultCode;
  answer.failure.code = code;
  return answer;
}

// The verdict of document into answer; false when its reading ran past the deadline.
bool judge(QrxAnswer &answer, const char *document, uint64_t deadline) {
  const QrxPresence fault = qrx_xml_is_fault(document, deadline);
  answer.verdict = fault.found                              ? QrxVerdict::kFault
                   : fault.end == QrxParseEnd::kOutOfMemory ? QrxVerdict::kUnknown
                                                            : QrxVerdict::kReply;
  return fault.end != QrxParseEnd::kLate;
}

} // namespace

QrxAnswer qrx_client_read_answer(QrxText bytes, size_t length, bool late, uint64_t deadline) {
  const HttpAnswer read = httpcli_read_answer(bytes.get(), length);
  const int code = late ? QUORIXTIMEDOUT : QUORIXTRY_AGAIN;
  if (read.kind == HttpAnswer::kFailure)
    return failed(read.message, read.faultCode, code);
  // What the parses made of an answer they read past the deadline is no answer: the call ends as
  // when the answer itself is late.
  QrxAnswer answer;
  if (read.kind == HttpAnswer::kDocument) {
    // A document sent with an error status counts only when it is a fault (or may be one); one
    // not found to be a fault by the deadline leaves the answer the failure of its status.
    const bool inTime = judge(answer, bytes.get() + read.offset, deadline);
    if (answer.verdict == QrxVerdict::kReply)
      return failed(read.message, read.faultCode, code);
    if (!inTime)
      return qrx_client_late_answer();
    answer.text = httpcli_answer_text(std::move(bytes), read, deadline).text;
    return answer;
  }
  QrxParsedText body = httpcli_answer_text(std::move(bytes), read, deadline);
  if (body.end == QrxParseEnd::kLate)
    return qrx_client_late_answer();
  answer.text = std::move(body.text);
  if (!judge(answer, answer.text.get(), deadline))
    return qrx_client_late_answer();
  return answer;
}

QrxAnswer qrx_client_late_answer() {
  const HttpAnswer none = httpcli_no_answer();
  return failed(none.message, none.faultCode, QUORIXTIMEDOUT);
}

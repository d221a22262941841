#include "client/answer.h"

#include <utility>

#include "http/exchange.h"
#include "util/clock.h"
#include "xml/queries.h"

namespace {

QrxVerdict verdict_of(const char *document, uint64_t deadline) {
  const QrxPresence fault = qrx_xml_is_fault(document, deadline);
  if (fault.found)
    return QrxVerdict::kFault;
  return fault.end == QrxParseEnd::kOutOfMemory ? QrxVerdict::kUnknown : QrxVerdict::kReply;
}

QrxAnswer failed(const char *message, int faultCode, int code) {
  QrxAnswer answer;
  answer.failure.message = message;
  answer.failure.faultCode = faultCode;
  answer.failure.code = code;
  return answer;
}

QrxAnswer read(QrxText bytes, size_t length, bool late, uint64_t deadline) {
  const HttpAnswer read = httpcli_read_answer(bytes.get(), length);
  const int code = late ? QUORIXTIMEDOUT : QUORIXTRY_AGAIN;
  if (read.kind == HttpAnswer::kFailure)
    return failed(read.message, read.faultCode, code);
  QrxAnswer answer;
  if (read.kind == HttpAnswer::kDocument) {
    // A document sent with an error status counts only when it is a fault (or may be one).
    answer.verdict = verdict_of(bytes.get() + read.offset, deadline);
    if (answer.verdict == QrxVerdict::kReply)
      return failed(read.message, read.faultCode, code);
    answer.text = httpcli_answer_text(std::move(bytes), read, deadline);
    return answer;
  }
  answer.text = httpcli_answer_text(std::move(bytes), read, deadline);
  answer.verdict = verdict_of(answer.text.get(), deadline);
  return answer;
}

} // namespace

QrxAnswer qrx_client_read_answer(QrxText bytes, size_t length, bool late, uint64_t deadline) {
  QrxAnswer answer = read(std::move(bytes), length, late, deadline);
  // The parses stop soon after the deadline, and what they made of the answer is then no answer:
  // the call ends as when the answer itself is late.
  if (!answer.failure.message && qrx_time_left(deadline, qrx_clock_ms()) < 0)
    return qrx_client_late_answer();
  return answer;
}

QrxAnswer qrx_client_late_answer() {
  const HttpAnswer none = httpcli_no_answer();
  return failed(none.message, none.faultCode, QUORIXTIMEDOUT);
}

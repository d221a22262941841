#include "client/pipeline.h"

#include <cstring>

#include "client/render.h"
#include "http/exchange.h"
#include "quorix.h"
#include "socket/channel.h"
#include "util/clock.h"
#include "util/files.h"
#include "util/log.h"
#include "util/strings.h"
#include "xml/queries.h"

namespace {

// A failure on the way: the fault it becomes and the code it gives the call.
struct Failure {
  const char *message = nullptr; // null while nothing has failed
  int faultCode = 1003;
  int code = QUORIXTRY_AGAIN;
  const EndpointNames *names = nullptr; // the names its fault is built with
};

// Everything one run of the pipeline holds.
struct Run {
  Run(ClientState *state, const QrxCall &call)
      : call(call), settings(state->settings), names(call.names), deadline(call.deadline) {}
  const QrxCall &call;
  const ClientSettings *settings;
  EndpointNames names; // the call's names with the request's Manager host
  QrxText managerHost; // the Manager host of this request
  uint16_t port = 0;
  QrxText id;        // null until the request is numbered
  uint64_t deadline; // the whole request's, from its start
  Failure failure;
  QrxText answer;           // the Manager's answer, once read
  int fault = QRX_UNJUDGED; // the answer's judgement
};

void log_line(const Run &run, const char *message, const char *text, int level) {
  qrx_log(run.settings->logPath.get(), run.settings->logLevel, message, text, level);
}

// Records the failure that ends the road; its fault is built with the request's names.
void fail(Run &run, const char *message, int code = QUORIXTRY_AGAIN) {
  run.failure.message = message;
  run.failure.code = code;
  run.failure.names = &run.names;
}

// Logs message at level 1 (with detail) and records it as the failure.
void fail_logged(Run &run, const char *message, const char *detail = nullptr) {
  log_line(run, message, detail, QRX_LOG_ERROR);
  fail(run, message);
}

// An answer not read to its end within the call's limit came too late, whatever its parses made
// of it (they stop soon after the deadline): the call ends as when the answer itself is late.
// True when it did.
bool ended_late(Run &run) {
  if (run.failure.message || qrx_time_left(run.deadline, qrx_clock_ms()) >= 0)
    return false;
  const HttpAnswer none = httpcli_no_answer();
  run.failure = Failure{none.message, none.faultCode, QUORIXTIMEDOUT, &run.call.names};
  run.answer.reset();
  return true;
}

void dump(const Run &run, const char *prefix, const char *extension, const char *text) {
  QrxText name(qrx_str_format("%s%s%s", prefix, run.id.get(), extension));
  if (!name)
    return;
  if (!text || qrx_file_write(run.settings->dumpDir.get(), name.get(), text) != 0)
    log_line(run, "Could not create file", name.get(), QRX_LOG_WARN);
}

const char *reply_extension(const Run &run) {
  if (!run.call.raw)
    return ".xml";
  switch (run.settings->replyFormat) {
  case QRX_FORMAT_HTML:
    return ".html";
  case QRX_FORMAT_TEXT:
    return ".asc";
  default:
    return ".xml";
  }
}

// Finds the Manager named by the request (the answer of its server host query, which it takes
// over), or the call's. False for a bad port, and when memory ran out before the request could
// be read (*ranOut): a request must never go to the default Manager only because its own could
// not be read.
bool choose_manager(Run &run, QrxScanQuery &hostQuery, bool *ranOut) {
  QrxText host = std::move(hostQuery.text);
  *ranOut = !host && hostQuery.end == QrxParseEnd::kOutOfMemory;
  if (*ranOut)
    return false;
  if (host && *host) {
    uint16_t port = qrx_sock_parse_host(host.get());
    if (port == 0)
      return false;
    run.managerHost = std::move(host);
    run.port = port;
    return true;
  }
  run.managerHost.reset(qrx_str_dup(run.call.names.managerHost));
  run.port = run.call.managerPort;
  return true;
}

// Sends the request while watching for an answer that comes before it has gone out: a proxy's
// refusal, or a Manager's fault. Such an answer is taken into inbox; once it is whole (the Manager
// closed, or the answer's own framing says so while the Manager reads no more) the rest of the
// request is given up and the answer is the one judged. True in that case.
bool send_request(const Run &run, qrx_socket sock, const char *text, QrxInbox &inbox,
                  int *timedOut) {
  const size_t length = std::strlen(text);
  size_t sent = 0;
  for (;;) {
    bool answered = false;
    const long n = qrx_sock_send_until(sock, text + sent, length - sent, run.deadline, &answered);
    if (n > 0)
      sent += static_cast<size_t>(n);
    if (!answered)
      return false;
    if (qrx_sock_recv_into(sock, &inbox, run.deadline, false, timedOut) != 0 ||
        httpcli_answer_whole(inbox.bytes.get(), inbox.held))
      return true;
  }
}

// Posts the request on a fresh connection and reads the answer, or records why not.
void exchange(Run &run, const char *request) {
  qrx_socket sock = qrx_sock_create();
  if (sock == QRX_INVALID_SOCKET) {
    QrxText reason(qrx_sock_strerror(qrx_sock_errno()));
    fail_logged(run, "Could not create socket for TCP/IP channel.", reason.get());
    return;
  }
  const char *host = run.managerHost ? run.managerHost.get() : "";
  if (qrx_sock_connect_until(sock, host, run.port, run.deadline) != 0) {
    QrxText message(qrx_str_format("Host %s not responding on port %hu", host, run.port));
    log_line(run, message.get(), nullptr, QRX_LOG_ERROR);
    fail(run, "Manager unavailable.", QUORIXCONNREFUSED);
    qrx_sock_close(sock);
    return;
  }
  QrxText address(qrx_sock_peer_addr(sock));
  QrxText text = httpcli_build_request(request, address.get());
  if (!text) {
    fail_logged(run, "Could not send request to Manager.");
    qrx_sock_close(sock);
    return;
  }
  QrxInbox inbox;
  int timedOut = 0;
  const bool early = send_request(run, sock, text.get(), inbox, &timedOut);
  text.reset();
  // What did not go out shows itself when the answer is read.
  if (!early) {
    qrx_sock_shutdown_send(sock);
    qrx_sock_recv_into(sock, &inbox, run.deadline, true, &timedOut);
  }
  const HttpAnswer read = httpcli_read_answer(inbox.bytes.get(), inbox.held, run.deadline);
  if (read.kind == HttpAnswer::kFailure) {
    run.failure = Failure{read.message, read.faultCode, timedOut ? QUORIXTIMEDOUT : QUORIXTRY_AGAIN,
                          &run.call.names};
  } else {
    run.answer = httpcli_answer_text(std::move(inbox.bytes), read, run.deadline);
    // An answer whose envelope carries nothing (no body, an empty body, other element names) is
    // no answer at all: the call ends without a text instead of passing an empty reply off as one.
    if (run.answer && run.answer.get()[0] == '\0')
      run.answer.reset();
  }
  qrx_sock_shutdown_recv(sock);
  // A document sent with an error status was judged as it was read. A raw call's rendering
  // judges any other answer in its own scan; otherwise it is judged here.
  if (!run.failure.message && read.kind == HttpAnswer::kDocument)
    run.fault = read.fault;
  else if (!run.failure.message && (!run.call.raw || run.settings->logLevel > 1)) {
    const QrxPresence fault = qrx_xml_is_fault(run.answer.get(), run.deadline);
    run.fault = fault.found ? 1 : fault.end == QrxParseEnd::kOutOfMemory ? -1 : 0;
  }
  ended_late(run);
  if (run.settings->logLevel > 1) {
    const char *id = run.id ? run.id.get() : "?";
    if (run.failure.message || run.fault != 0)
      log_line(run, "Fault from Manager, id", id, QRX_LOG_WARN);
    else
      log_line(run, "Reply from Manager, id", id, QRX_LOG_REPLY);
  }
  // The rest of a request given up would only wait for a Manager that reads no more.
  if (early)
    qrx_sock_abort(sock);
  else
    qrx_sock_close(sock);
}

// The outcome of the road: the answer as it was judged, or the fault of the failure.
QrxOutcome outcome_of(Run &run) {
  if (run.failure.message)
    return {run.failure.code, QrxText(qrx_xml_fault_doc(run.failure.names, run.failure.message,
                                                        run.failure.faultCode))};
  return {run.fault == 0 ? 0 : QUORIXTRY_AGAIN, std::move(run.answer)};
}

// Raw mode: the outcome's text rendered. The answer becomes its reply data or, as a fault does,
// an error page; an answer whose reply data cannot be had becomes the fault "Parse error reading
// reply data.", rendered in turn.
void render(Run &run, QrxOutcome &outcome) {
  const int format = run.settings->replyFormat;
  QrxRendering rendering{nullptr, 1};
  QrxScanQuery server{QrxScanQuery::kAttribute, "server", "host"};
  if (!run.failure.message) {
    rendering = qrx_client_render(outcome.text.get(), format, run.fault, run.deadline);
    if (!rendering.text)
      qrx_xml_query_all(outcome.text.get(), &server, 1, {}, run.deadline);
    if (ended_late(run))
      outcome = outcome_of(run);
  }
  const bool answered = !run.failure.message;
  if (answered)
    outcome.code = rendering.fault == 0 ? 0 : QUORIXTRY_AGAIN;
  else
    rendering = QrxRendering{QrxText(qrx_client_error_page(outcome.text.get(), format)), 1};
  if (!rendering.text) {
    EndpointNames names = answered ? run.call.names : *run.failure.names;
    if (answered && server.text)
      names.managerHost = server.text.get();
    outcome.text.reset(qrx_xml_fault_doc(&names, "Parse error reading reply data.", 1003));
    if (outcome.code == 0)
      outcome.code = QUORIXTRY_AGAIN;
    rendering.text.reset(outcome.text ? qrx_client_error_page(outcome.text.get(), format)
                                      : nullptr);
    rendering.fault = 1;
    if (!rendering.text)
      return;
  }
  outcome.text = std::move(rendering.text);
  // The rule of raw mode: an error page in HTML, WML or plain text is what the caller asked for,
  // and the call succeeds unless its failure has a code of its own; a fault kept as XML stays one.
  if (rendering.fault != 0 && format != QRX_FORMAT_XML && outcome.code == QUORIXTRY_AGAIN)
    outcome.code = 0;
}

} // namespace

QrxOutcome qrx_client_send(ClientState *state, const QrxCall &call, const char *request) {
  Run run(state, call);

  // The request's Manager and its reply format, read in one scan.
  QrxScanQuery queries[] = {{QrxScanQuery::kAttribute, "server", "host"},
                            {QrxScanQuery::kAttribute, "requestdata", "format"}};
  if (request)
    qrx_xml_query_all(request, queries, 2);
  bool ranOut = false;
  if (!request) {
    fail_logged(run, "Cannot read request data.");
  } else if (!choose_manager(run, queries[0], &ranOut)) {
    fail_logged(run, ranOut ? "Cannot read request data." : "Invalid Manager hostname syntax");
  } else {
    state->requestCount++;
    run.names.managerHost = run.managerHost.get();
    run.id = qrx_client_request_id(state);
    if (run.settings->dumpFlag && run.id)
      dump(run, "req_client_", ".xml", request);
    const char *format = queries[1].text.get();
    if (format)
      state->settings->replyFormat = qrx_xml_format_code(format, QRX_FORMAT_HTML);
    // Without its format the reply could be rendered in the wrong one.
    bool readable = format || queries[1].end != QrxParseEnd::kOutOfMemory;
    if (readable)
      exchange(run, request);
    else
      fail_logged(run, "Cannot read request data.");
  }

  QrxOutcome outcome = outcome_of(run);
  if (outcome.text && call.raw)
    render(run, outcome);
  if (run.settings->dumpFlag && run.id)
    dump(run, "rep_client_", reply_extension(run), outcome.text.get());
  return outcome;
}

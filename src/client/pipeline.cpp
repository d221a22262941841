// SPDX-License-Identifier: MIT
#include "client/pipeline.h"

#include <cstring>
#include <new>
#include <utility>

#include "client/answer.h"
#include "client/render.h"
#include "client/transfer.h"
#include "quorix.h"
#include "util/files.h"
#include "util/log.h"
#include "util/memory.h"
#include "util/strings.h"
#include "xml/queries.h"

namespace {

// Everything one run of the pipeline holds.
struct Run {
  Run(const QrxCaller *caller, const QrxCall &call)
      : call(call), settings(caller->settings), names(call.names),
        format(caller->settings->replyFormat), deadline(call.deadline) {}
  const QrxCall &call;
  const ClientSettings *settings;
  EndpointNames names; // the call's names with the request's Manager host
  QrxText managerHost; // the Manager host of this request
  uint16_t port = 0;
  bool tls = false;  // the call goes over TLS
  int format;        // the reply format: the request's, or the last one named before it
  QrxText id;        // null until the request is numbered
  uint64_t deadline; // the whole request's, from its start
  QrxFailure failure;
  QrxText answer; // the Manager's answer, once read
  QrxVerdict verdict = QrxVerdict::kReply;
  // Raw mode: the names of the fault of an answer whose reply data cannot be had, once it has
  // become that fault.
  EndpointNames unreadableNames{nullptr, nullptr, nullptr};
  QrxText serverHost;
  bool unreadable = false;
};

void log_line(const Run &run, const char *message, const char *text, int level) {
  qrx_log(run.settings->logPath.get(), run.settings->logLevel, message, text, level, run.deadline);
}

// Records the failure that ends the road; its fault is built with the request's names.
void fail(Run &run, const char *message, int code = QUORIXTRY_AGAIN) {
  run.failure = QrxFailure{message, 1003, code, &run.names};
}

// Logs message at level 1 (with detail) and records it as the failure.
void fail_logged(Run &run, const char *message, const char *detail = nullptr) {
  log_line(run, message, detail, QRX_LOG_ERROR);
  fail(run, message);
}

// The failure of an answer comes with the call's own names.
void take_answer(Run &run, QrxAnswer answer) {
  if (answer.failure.message) {
    run.failure = std::move(answer.failure);
    run.failure.names = &run.call.names;
  }
  run.answer = std::move(answer.text);
  run.verdict = answer.verdict;
  // An answer whose envelope carries nothing (no body, an empty body, other element names) is no
  // answer at all: the call ends without a text instead of passing an empty reply off as one.
  if (run.answer && run.answer.get()[0] == '\0')
    run.answer.reset();
}

void dump(const Run &run, const char *prefix, const char *extension, const char *text) {
  QrxText name(qrx_str_format("%s%s%s", prefix, run.id.get(), extension));
  if (!name)
    return;
  if (!text || qrx_file_write(run.settings->dumpDir.get(), name.get(), text, run.deadline) != 0)
    log_line(run, "Could not create file", name.get(), QRX_LOG_WARN);
}

const char *reply_extension(const Run &run) {
  if (!run.call.raw)
    return ".xml";
  switch (run.format) {
  case QRX_FORMAT_HTML:
    return ".html";
  case QRX_FORMAT_TEXT:
    return ".asc";
  default:
    return ".xml";
  }
}

// Finds the Manager named by the request (the answer of its server host query, which it takes
// over), or the call's. False for a bad port, and when the request could not be read as far as
// its server element (*unread): not well-formed before it, refused by a bound, memory run out. A
// request must never go to the default Manager only because its own could not be read.
bool choose_manager(Run &run, QrxScanQuery &hostQuery, bool *unread) {
  QrxText host = std::move(hostQuery.text);
  *unread = !host && hostQuery.end != QrxParseEnd::kDone;
  if (*unread)
    return false;
  const QrxCall &call = run.call;
  if (host && *host) {
    bool https = false;
    uint16_t port = qrx_client_manager_name(host.get(), &https);
    if (port == 0)
      return false;
    // The call's own Manager named again (as a status request names it) is reached as the call
    // reaches it.
    const bool own = call.names.managerHost && port == call.managerPort &&
                     std::strcmp(host.get(), call.names.managerHost) == 0;
    run.tls = https || run.settings->tls || (own && call.managerTls);
    run.managerHost = std::move(host);
    run.port = port;
    return true;
  }
  run.managerHost = qrx_str_dup(call.names.managerHost);
  run.port = call.managerPort;
  run.tls = call.managerTls || run.settings->tls;
  return true;
}

const char *manager_host(const Run &run) { return run.managerHost ? run.managerHost.get() : ""; }

// The caller's profile and proxy, set on the transfer before its first step.
void shape(const Run &run, QrxTransfer *transfer) {
  transfer->standard = run.settings->profile == QUORIX_PROFILE_STANDARD;
  const QrxProxySettings &proxies = run.settings->proxy;
  if (const QrxProxy *proxy = qrx_client_proxy_for(proxies, manager_host(run), run.tls)) {
    transfer->proxyHost = proxy->host.get();
    transfer->proxyPort = proxy->port;
    // TLS with the Manager goes through a tunnel, never to the proxy in the clear.
    transfer->tunnel = proxies.tunnel || run.tls;
  }
}

// Reads the answer of a transfer that is done, or records why there is none.
void take_transfer(Run &run, QrxTransfer &transfer) {
  const char *host = manager_host(run);
  switch (transfer.end) {
  case QrxTransfer::kNoSocket:
    fail_logged(run, "Could not create socket for TCP/IP channel.", transfer.reason.get());
    return;
  case QrxTransfer::kUnreachable:
    log_line(run, transfer.reason ? transfer.reason.get() : "connect failed", nullptr,
             QRX_LOG_ERROR);
    fail(run, "Manager unavailable.", QUORIXCONNREFUSED);
    return;
  case QrxTransfer::kRefused: {
    QrxText message(qrx_str_format("Proxy %s on port %hu refused the tunnel to %s:%hu, status %d",
                                   transfer.proxyHost, transfer.proxyPort, host, run.port,
                                   transfer.tunnelStatus));
    log_line(run, message.get(), nullptr, QRX_LOG_ERROR);
    fail(run, "Manager unavailable.", QUORIXCONNREFUSED);
    return;
  }
  case QrxTransfer::kUnsent:
    fail_logged(run, "Could not send request to Manager.");
    return;
  case QrxTransfer::kReceived:
    break;
  }
  const size_t held = transfer.inbox.held();
  take_answer(run, qrx_client_read_answer(qrx_buf_take(&transfer.inbox.bytes), held, transfer.late,
                                          run.deadline, &transfer.framing, &transfer.proof));
  if (run.failure.message && run.failure.code == QUORIXTIMEDOUT && run.call.timeout > 0) {
    QrxText late(qrx_str_format("receive from %s port %hu: no answer within %d s", host, run.port,
                                run.call.timeout));
    log_line(run, late.get(), nullptr, QRX_LOG_ERROR);
  }
  if (run.settings->logLevel > 1) {
    const char *id = run.id ? run.id.get() : "?";
    if (run.failure.message || run.verdict != QrxVerdict::kReply)
      log_line(run, "Fault from Manager, id", id, QRX_LOG_WARN);
    else
      log_line(run, "Reply from Manager, id", id, QRX_LOG_REPLY);
  }
}

// Logs each step of the transfer as it ends, for a caller that follows the call as it goes.
void told(void *context, const QrxTransfer *t, QrxTransfer::Step before) {
  const Run &run = *static_cast<const Run *>(context);
  if (before == QrxTransfer::kConnect && t->peer) {
    const size_t length = t->request ? std::strlen(t->request.get()) : t->sent;
    QrxText line(qrx_str_format("connected to %s port %hu; sending %zu bytes", t->peer.get(),
                                t->peer_port(), length));
    log_line(run, line.get(), nullptr, QRX_LOG_DETAIL);
  }
  const bool received = t->step == QrxTransfer::kDone && t->end == QrxTransfer::kReceived;
  if (before < QrxTransfer::kReceive &&
      (t->step == QrxTransfer::kReceive || (received && !t->early))) {
    QrxText line(qrx_str_format("sent %zu bytes; waiting for the answer", t->sent));
    log_line(run, line.get(), nullptr, QRX_LOG_DETAIL);
  }
  if (received) {
    // The status line of the answer, as far as it came.
    const char *text = t->inbox.held() ? t->inbox.text() : "";
    const size_t status = std::strcspn(text, "\r\n");
    QrxText line(qrx_str_format("received %zu bytes%s%s%.*s", t->inbox.held(),
                                t->late ? " (late)" : "", status ? ": " : "",
                                static_cast<int>(status < 80 ? status : 80), text));
    log_line(run, line.get(), nullptr, QRX_LOG_DETAIL);
  }
}

// Sets a transfer of the road up: what its reason names and, at the detail level, the log of its
// steps (which run must outlive).
void set_up(Run &run, QrxTransfer &transfer) {
  transfer.seconds = run.call.timeout;
  if (!*transfer.host)
    transfer.named = run.call.askedHost;
  if (run.settings->logLevel < QRX_LOG_DETAIL)
    return;
  transfer.told = told;
  transfer.toldContext = &run;
  QrxText line(qrx_str_format("resolving %s, connecting to port %hu",
                              transfer.proxyHost ? transfer.proxyHost
                              : transfer.named   ? transfer.named
                                                 : transfer.host,
                              transfer.peer_port()));
  log_line(run, line.get(), nullptr, QRX_LOG_DETAIL);
}

// A call over TLS trusts the caller's CA file, or the system's store.
void secure(const Run &run, QrxTransfer *transfer) {
  transfer->tls = run.tls;
  transfer->caFile = run.settings->caFile.get();
}

// The outcome of a failure: its fault document, written here and nowhere else.
QrxOutcome outcome_of(const QrxFailure &failure) {
  if (failure.managerCode) {
    EndpointNames names = *failure.names;
    names.origin = names.managerHost;
    return {failure.code,
            QrxText(qrx_xml_manager_fault_doc(&names, failure.message, failure.managerCode.get()))};
  }
  return {failure.code,
          QrxText(qrx_xml_fault_doc(failure.names, failure.message, failure.faultCode))};
}

// The outcome of the road: the answer as it was judged, or the fault of the failure.
QrxOutcome outcome_of(Run &run) {
  if (run.failure.message)
    return outcome_of(run.failure);
  return {run.verdict == QrxVerdict::kReply ? 0 : QUORIXTRY_AGAIN, std::move(run.answer)};
}

// From here on the failure is the fault of reply data that cannot be had; its names and code stay,
// or for an answer they are the call's with the answer's server host.
void fail_unreadable(Run &run) {
  if (!run.failure.message) {
    run.unreadableNames = run.call.names;
    if (run.serverHost)
      run.unreadableNames.managerHost = run.serverHost.get();
    run.failure.names = &run.unreadableNames;
    run.failure.code = QUORIXTRY_AGAIN;
  }
  run.failure.message = QRX_UNREADABLE_REPLY;
  run.failure.faultCode = 1003;
  run.failure.managerCode.reset();
  run.unreadable = true;
}

// Raw mode: the answer rendered as its reply data or, as a failure is, as the error page of its
// fault. An answer whose reply data cannot be had, and a failure whose page cannot be made, become
// the fault of unreadable reply data, rendered in turn.
QrxOutcome render(Run &run) {
  if (!run.failure.message) {
    QrxRendering rendering =
        qrx_client_render(run.answer.get(), run.verdict, run.format, run.deadline);
    if (rendering.late) {
      take_answer(run, qrx_client_late_answer());
    } else if (rendering.outcome.text) {
      return std::move(rendering.outcome);
    } else {
      run.serverHost = std::move(rendering.serverHost);
      fail_unreadable(run);
    }
  }
  QrxOutcome outcome = outcome_of(run);
  if (!outcome.text || qrx_client_render_fault(&outcome, run.format) || run.unreadable)
    return outcome;
  fail_unreadable(run);
  outcome = outcome_of(run);
  if (outcome.text)
    qrx_client_render_fault(&outcome, run.format);
  return outcome;
}

// The road up to the transfer: the request's Manager and reply format (read in one scan), its
// number and its dump. True when the request is to be sent.
bool prepare(Run &run, ClientState *state, const char *request) {
  QrxScanQuery queries[] = {{QrxScanQuery::kAttribute, "server", "host"},
                            {QrxScanQuery::kAttribute, "requestdata", "format"}};
  if (request)
    qrx_xml_query_all(request, queries, 2);
  bool unread = false;
  if (!request) {
    fail_logged(run, "Cannot read request data.");
    return false;
  }
  if (!choose_manager(run, queries[0], &unread)) {
    fail_logged(run, unread ? "Cannot read request data." : "Invalid Manager hostname syntax");
    return false;
  }
  run.names.managerHost = run.managerHost.get();
  run.id = qrx_client_request_id(qrx_client_count_request(state));
  if (run.settings->dumpFlag && run.id)
    dump(run, "req_client_", ".xml", request);
  const char *format = queries[1].text.get();
  if (format)
    run.format = qrx_xml_format_code(format, QRX_FORMAT_HTML);
  // Without its format the reply could be rendered in the wrong one.
  if (format || queries[1].end == QrxParseEnd::kDone)
    return true;
  fail_logged(run, "Cannot read request data.");
  return false;
}

// The road after the transfer: the outcome, rendered in raw mode, and its dump.
QrxOutcome conclude(Run &run, QrxCaller *caller) {
  QrxOutcome outcome =
      run.call.raw && (run.failure.message || run.answer) ? render(run) : outcome_of(run);
  if (run.settings->dumpFlag && run.id)
    dump(run, "rep_client_", reply_extension(run), outcome.text.get());
  caller->settings->replyFormat = run.format;
  return outcome;
}

} // namespace

QrxOutcome qrx_client_send(ClientState *state, QrxCaller *caller, const QrxCall &call,
                           const char *request) {
  Run run(caller, call);
  if (prepare(run, state, request)) {
    QrxTransfer transfer(manager_host(run), run.port, request, run.deadline);
    shape(run, &transfer);
    set_up(run, transfer);
    secure(run, &transfer);
    qrx_client_transfer_run(&transfer);
    take_transfer(run, transfer);
  }
  return conclude(run, caller);
}

// A road whose transfer a caller's loop drives: what the call's frame lent the blocking road is
// its own here.
struct QrxRoad {
  QrxRoad(const QrxCaller *caller, const QrxCall &given, QrxText request, QrxText callHost)
      : call(given), callHost(std::move(callHost)), request(std::move(request)), run(caller, call) {
  }
  ~QrxRoad() {
    if (transfer) {
      transfer->~QrxTransfer();
      qrx_mem_free(transfer);
    }
  }
  QrxRoad(const QrxRoad &) = delete;
  QrxRoad &operator=(const QrxRoad &) = delete;
  QrxCall call;
  QrxText callHost; // the Manager the call names for itself, which call.names lends
  QrxText request;
  Run run;
  QrxTransfer *transfer = nullptr;
};

QrxRoad *qrx_client_road_start(ClientState *state, QrxCaller *caller, const QrxCall &call,
                               QrxText request, QrxText callHost) {
  void *block = qrx_mem_alloc(sizeof(QrxRoad));
  if (!block)
    return nullptr;
  QrxRoad *road = new (block) QrxRoad(caller, call, std::move(request), std::move(callHost));
  if (!prepare(road->run, state, road->request.get()))
    return road;
  void *room = qrx_mem_alloc(sizeof(QrxTransfer));
  if (!room) {
    // As a transfer without its request ends.
    fail_logged(road->run, "Could not send request to Manager.");
    return road;
  }
  road->transfer = new (room)
      QrxTransfer(manager_host(road->run), road->run.port, road->request.get(), road->run.deadline);
  road->transfer->events = true;
  shape(road->run, road->transfer);
  set_up(road->run, *road->transfer);
  secure(road->run, road->transfer);
  return road;
}

QrxTransfer *qrx_client_road_transfer(QrxRoad *road) { return road->transfer; }

QrxOutcome qrx_client_road_end(QrxRoad *road, QrxCaller *caller) {
  if (road->transfer)
    take_transfer(road->run, *road->transfer);
  return conclude(road->run, caller);
}

void qrx_client_road_free(QrxRoad *road) {
  if (!road)
    return;
  road->~QrxRoad();
  qrx_mem_free(road);
}

QrxOutcome qrx_client_late(const QrxCaller *caller, const QrxCall &call) {
  QrxAnswer late = qrx_client_late_answer();
  late.failure.names = &call.names;
  QrxOutcome outcome = outcome_of(late.failure);
  if (call.raw && outcome.text)
    qrx_client_render_fault(&outcome, caller->settings->replyFormat);
  return outcome;
}

QrxOutcome qrx_client_fail(const QrxCall &call, const char *message) {
  return outcome_of(QrxFailure{message, 1003, QUORIXTRY_AGAIN, &call.names});
}

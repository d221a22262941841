#include "client/pipeline.h"

#include <cstdio>
#include <cstring>

#include "client/render.h"
#include "client/sources.h"
#include "http/exchange.h"
#include "socket/channel.h"
#include "util/clock.h"
#include "util/files.h"
#include "util/log.h"
#include "util/memory.h"
#include "xml/queries.h"

namespace {

// Everything one run of the pipeline holds; qrx_client_send releases it before it returns.
struct Run {
  ClientState *state;
  ClientSettings *settings;
  EndpointNames names;   // the settings' names with the request's Manager host
  char *managerHost;     // owned; the Manager host of this request
  uint16_t port;
  char *id;              // owned; null until the request is numbered
  char *result;          // owned until returned
  uint64_t deadline;     // 0: no limit
};

void log_line(const Run &run, const char *message, const char *text, int level) {
  qrx_log(run.settings->logPath, run.settings->logLevel, message, text, level);
}

// Logs message at level 1 and makes the fault of the same text the result.
void fail(Run &run, const char *message, const char *detail = nullptr) {
  log_line(run, message, detail, QRX_LOG_ERROR);
  run.result = qrx_xml_fault_doc(&run.names, message, 1003);
}

void dump(const Run &run, const char *prefix, const char *extension, const char *text) {
  size_t length = std::strlen(prefix) + std::strlen(run.id) + std::strlen(extension);
  char *name = qrx_str_alloc(length);
  if (!name)
    return;
  std::snprintf(name, length + 1, "%s%s%s", prefix, run.id, extension);
  if (!text || qrx_file_write(run.settings->dumpDir, name, text) != 0)
    log_line(run, "Could not create file", name, QRX_LOG_WARN);
  qrx_mem_free(name);
}

const char *reply_extension(const ClientSettings *settings) {
  if (!settings->rawMode)
    return ".xml";
  switch (settings->replyFormat) {
  case QRX_FORMAT_HTML:
    return ".html";
  case QRX_FORMAT_TEXT:
    return ".asc";
  default:
    return ".xml";
  }
}

// Finds the Manager named by the request (the answer of its server host query, which it takes
// over), or the one of the settings. False for a bad port, and when memory ran out before the
// request could be read (*ranOut): a request must never go to the default Manager only because
// its own could not be read.
bool choose_manager(Run &run, QrxScanQuery &hostQuery, bool *ranOut) {
  char *host = hostQuery.text.release();
  *ranOut = !host && hostQuery.ranOut;
  if (*ranOut)
    return false;
  if (host && *host) {
    uint16_t port = qrx_sock_parse_host(host);
    if (port == 0) {
      qrx_mem_free(host);
      return false;
    }
    run.managerHost = host;
    run.port = port;
    return true;
  }
  qrx_mem_free(host);
  run.managerHost = qrx_str_dup(run.settings->names.managerHost);
  run.port = run.settings->managerPort;
  return true;
}

// Posts the request on a fresh connection and reads the answer into run.result.
void exchange(Run &run, const char *request) {
  qrx_socket sock = qrx_sock_create();
  if (sock == QRX_INVALID_SOCKET) {
    char *reason = qrx_sock_strerror(qrx_sock_errno());
    fail(run, "Could not create socket for TCP/IP channel.", reason);
    qrx_mem_free(reason);
    return;
  }
  if (qrx_sock_connect_until(sock, run.managerHost ? run.managerHost : "", run.port,
                             run.deadline) != 0) {
    const char *host = run.managerHost ? run.managerHost : "";
    size_t length = std::strlen(host) + 40;
    char *message = qrx_str_alloc(length);
    if (message)
      std::snprintf(message, length + 1, "Host %s not responding on port %hu", host, run.port);
    log_line(run, message, nullptr, QRX_LOG_ERROR);
    qrx_mem_free(message);
    run.state->channelFlags |= QRX_CHANNEL_NO_CONNECTION;
    run.result = qrx_xml_fault_doc(&run.names, "Manager unavailable.", 1003);
    qrx_sock_close(sock);
    return;
  }
  if (httpcli_post(sock, request, run.deadline) != 0) {
    fail(run, "Could not send request to Manager.");
    qrx_sock_close(sock);
    return;
  }
  qrx_sock_shutdown_send(sock);
  int timedOut = 0;
  run.result = httpcli_read_reply(sock, &run.settings->names, run.deadline, &timedOut);
  // An answer whose envelope carries nothing (no body, an empty body, other element names) is no
  // answer at all: the call ends without a text instead of passing an empty reply off as one.
  if (run.result && run.result[0] == '\0') {
    qrx_mem_free(run.result);
    run.result = nullptr;
  }
  if (timedOut)
    run.state->channelFlags |= QRX_CHANNEL_TIMED_OUT;
  qrx_sock_shutdown_recv(sock);
  if (run.settings->logLevel > 1) {
    const char *id = run.id ? run.id : "?";
    if (qrx_client_judge_fault(run.state, run.result))
      log_line(run, "Fault from Manager, id", id, QRX_LOG_WARN);
    else
      log_line(run, "Reply from Manager, id", id, QRX_LOG_REPLY);
  }
  qrx_sock_close(sock);
}

// Replaces the result by its rendering; an answer whose reply data cannot be had becomes the
// rendered fault "Parse error reading reply data.".
void render(Run &run) {
  const int judged = run.result == run.state->judgedText ? run.state->judgedFault : -1;
  char *rendered = qrx_client_render(run.result, run.settings, judged);
  // The answer is released below; its judgement must not outlive it.
  qrx_client_forget_judgement(run.state);
  if (rendered) {
    qrx_mem_free(run.result);
    run.result = rendered;
    return;
  }
  EndpointNames names = run.settings->names;
  char *server = qrx_xml_attribute(run.result, "server", "host");
  if (server)
    names.managerHost = server;
  char *fault = qrx_xml_fault_doc(&names, "Parse error reading reply data.", 1003);
  qrx_mem_free(server);
  qrx_mem_free(run.result);
  run.result = fault;
  char *page = qrx_client_render(fault, run.settings);
  if (page) {
    qrx_mem_free(run.result);
    run.result = page;
  }
}

} // namespace

char *qrx_client_send(ClientState *state, const char *request) {
  Run run{};
  run.state = state;
  run.settings = state->settings;
  run.deadline = qrx_deadline(qrx_clock_ms(), run.settings->timeout);
  state->channelFlags = 0;
  qrx_client_forget_judgement(state);
  run.names = run.settings->names;

  // The request's Manager and its reply format, read in one scan.
  QrxScanQuery queries[] = {{QrxScanQuery::kAttribute, "server", "host"},
                            {QrxScanQuery::kAttribute, "requestdata", "format"}};
  if (request)
    qrx_xml_query_all(request, queries, 2);
  bool ranOut = false;
  if (!request) {
    fail(run, "Cannot read request data.");
  } else if (!choose_manager(run, queries[0], &ranOut)) {
    fail(run, ranOut ? "Cannot read request data." : "Invalid Manager hostname syntax");
  } else {
    state->requestCount++;
    run.names.managerHost = run.managerHost;
    run.id = qrx_client_request_id(state);
    if (run.settings->dumpFlag && run.id)
      dump(run, "req_client_", ".xml", request);
    const char *format = queries[1].text.get();
    if (format)
      run.settings->replyFormat = qrx_xml_format_code(format, QRX_FORMAT_HTML);
    // Without its format the reply could be rendered in the wrong one.
    bool readable = format || !queries[1].ranOut;
    if (readable)
      exchange(run, request);
    else
      fail(run, "Cannot read request data.");
  }

  if (run.result && run.settings->rawMode)
    render(run);
  qrx_mem_free(run.managerHost);
  if (run.settings->dumpFlag && run.id)
    dump(run, "rep_client_", reply_extension(run.settings), run.result);
  qrx_mem_free(run.id);
  return run.result;
}

// SPDX-License-Identifier: MIT
#include "client/sources.h"

#include <cstring>

#include "client/pipeline.h"
#include "quorix.h"
#include "util/files.h"
#include "util/log.h"
#include "util/strings.h"

namespace {

// The id logged is the number of the process's last request before this one.
void log_source(const ClientState *state, const QrxCaller *caller, const char *message) {
  const ClientSettings *settings = caller->settings;
  if (!settings->logPath || settings->logLevel < QRX_LOG_REQUEST)
    return;
  QrxText id = qrx_client_request_id(state->requestCount.load());
  qrx_log(settings->logPath.get(), settings->logLevel, message, id ? id.get() : "?",
          QRX_LOG_REQUEST);
}

} // namespace

QrxOutcome qrx_client_mem_request(ClientState *state, QrxCaller *caller, const QrxCall &call,
                                  const char *request) {
  log_source(state, caller, "Reading request from memory, id");
  return qrx_client_send(state, caller, call, request);
}

QrxOutcome qrx_client_file_request(ClientState *state, QrxCaller *caller, const QrxCall &call,
                                   const char *path) {
  const ClientSettings *settings = caller->settings;
  if (path) {
    QrxText message(qrx_str_format("Reading request from file %s, id", path));
    if (message)
      log_source(state, caller, message.get());
  } else {
    log_source(state, caller, "Reading request from stdin, id");
  }
  size_t length = 0;
  QrxText request(qrx_file_read(path, &length));
  if (!request) {
    qrx_log(settings->logPath.get(), settings->logLevel, "Cannot open request file", path,
            QRX_LOG_REQUEST);
    return qrx_client_fail(call, "Cannot open request file.");
  }
  // A file with a NUL byte in it is no request: what comes before it is not the whole file, and
  // is sent nowhere (the pipeline fails a request it cannot read).
  if (std::strlen(request.get()) != length)
    request.reset();
  return qrx_client_send(state, caller, call, request.get());
}

QrxOutcome qrx_client_status_request(ClientState *state, QrxCaller *caller, const QrxCall &call) {
  log_source(state, caller, "Generating status request, id");
  QrxText request(qrx_xml_status_doc(caller->settings->replyFormat, &call.names, call.managerPort));
  return qrx_client_send(state, caller, call, request.get());
}

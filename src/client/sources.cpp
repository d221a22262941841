// SPDX-License-Identifier: MIT
#include "client/sources.h"

#include "client/pipeline.h"
#include "quorix.h"
#include "util/files.h"
#include "util/log.h"
#include "util/strings.h"

namespace {

void log_source(const ClientState *state, const char *message) {
  const ClientSettings *settings = state->settings;
  if (!settings->logPath || settings->logLevel < QRX_LOG_REQUEST)
    return;
  QrxText id = qrx_client_request_id(state);
  qrx_log(settings->logPath.get(), settings->logLevel, message, id ? id.get() : "?",
          QRX_LOG_REQUEST);
}

} // namespace

QrxOutcome qrx_client_mem_request(ClientState *state, const QrxCall &call, const char *request) {
  log_source(state, "Reading request from memory, id");
  return qrx_client_send(state, call, request);
}

QrxOutcome qrx_client_file_request(ClientState *state, const QrxCall &call, const char *path) {
  const ClientSettings *settings = state->settings;
  if (path) {
    QrxText message(qrx_str_format("Reading request from file %s, id", path));
    if (message)
      log_source(state, message.get());
  } else {
    log_source(state, "Reading request from stdin, id");
  }
  QrxText request(qrx_file_read(path));
  if (!request) {
    qrx_log(settings->logPath.get(), settings->logLevel, "Cannot open request file", path,
            QRX_LOG_REQUEST);
    return qrx_client_fail(call, "Cannot open request file.");
  }
  return qrx_client_send(state, call, request.get());
}

QrxOutcome qrx_client_status_request(ClientState *state, const QrxCall &call) {
  log_source(state, "Generating status request, id");
  QrxText request(qrx_xml_status_doc(state->settings->replyFormat, &call.names, call.managerPort));
  return qrx_client_send(state, call, request.get());
}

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
void log_source(const ClientState *state, const QrxCaller *caller, const QrxCall &call,
                const char *message) {
  const ClientSettings *settings = caller->settings;
  if (!settings->logPath || settings->logLevel < QRX_LOG_REQUEST)
    return;
  QrxText id = qrx_client_request_id(state->requestCount.load());
  qrx_log(settings->logPath.get(), settings->logLevel, message, id ? id.get() : "?",
          QRX_LOG_REQUEST, call.deadline);
}

// Logs the file's origin and reads it; false with the outcome in *failed when nothing can be read.
bool read_file(const ClientState *state, const QrxCaller *caller, const QrxCall &call,
               const char *path, QrxText *request, QrxOutcome *failed) {
  const ClientSettings *settings = caller->settings;
  if (path) {
    QrxText message(qrx_str_format("Reading request from file %s, id", path));
    if (message)
      log_source(state, caller, call, message.get());
  } else {
    log_source(state, caller, call, "Reading request from stdin, id");
  }
  size_t length = 0;
  QrxFileEnd end = QrxFileEnd::kDone;
  *request = qrx_file_read(path, &length, call.deadline, QRX_MAX_REQUEST, &end);
  if (!*request && end == QrxFileEnd::kLate) {
    qrx_log(settings->logPath.get(), settings->logLevel, "Timeout reading request file", path,
            QRX_LOG_REQUEST, call.deadline);
    *failed = qrx_client_late(caller, call);
    return false;
  }
  if (!*request) {
    qrx_log(settings->logPath.get(), settings->logLevel, "Cannot open request file", path,
            QRX_LOG_REQUEST, call.deadline);
    *failed = qrx_client_fail(call, "Cannot open request file.");
    return false;
  }
  // A file with a NUL byte in it is no request: what comes before it is not the whole file, and
  // is sent nowhere (the pipeline fails a request it cannot read).
  if (std::strlen(request->get()) != length)
    request->reset();
  return true;
}

} // namespace

QrxOutcome qrx_client_mem_request(ClientState *state, QrxCaller *caller, const QrxCall &call,
                                  const char *request) {
  log_source(state, caller, call, "Reading request from memory, id");
  return qrx_client_send(state, caller, call, request);
}

QrxOutcome qrx_client_file_request(ClientState *state, QrxCaller *caller, const QrxCall &call,
                                   const char *path) {
  QrxText request;
  QrxOutcome failed{0, nullptr};
  if (!read_file(state, caller, call, path, &request, &failed))
    return failed;
  return qrx_client_send(state, caller, call, request.get());
}

QrxOutcome qrx_client_status_request(ClientState *state, QrxCaller *caller, const QrxCall &call) {
  log_source(state, caller, call, "Generating status request, id");
  QrxText request(qrx_xml_status_doc(caller->settings->replyFormat, &call.names, call.managerPort));
  return qrx_client_send(state, caller, call, request.get());
}

bool qrx_client_request_text(const ClientState *state, const QrxCaller *caller, const QrxCall &call,
                             QrxSource source, const char *argument, QrxText *text,
                             QrxOutcome *failed) {
  switch (source) {
  case QrxSource::kFile:
    return read_file(state, caller, call, argument, text, failed);
  case QrxSource::kStatus:
    log_source(state, caller, call, "Generating status request, id");
    *text = qrx_xml_status_doc(caller->settings->replyFormat, &call.names, call.managerPort);
    return true;
  case QrxSource::kMemory:
    break;
  }
  log_source(state, caller, call, "Reading request from memory, id");
  if (!argument)
    return true;
  *text = qrx_str_dup(argument);
  if (*text)
    return true;
  *failed = QrxOutcome{QUORIXSYSNOTREADY, nullptr};
  return false;
}

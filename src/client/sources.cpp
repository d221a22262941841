#include "client/sources.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "client/pipeline.h"
#include "util/files.h"
#include "util/log.h"
#include "util/memory.h"

namespace {

void log_source(const ClientState *state, const char *message) {
  const ClientSettings *settings = state->settings;
  if (!settings->logPath || settings->logLevel < QRX_LOG_REQUEST)
    return;
  char *id = qrx_client_request_id(state);
  qrx_log(settings->logPath, settings->logLevel, message, id ? id : "?", QRX_LOG_REQUEST);
  qrx_mem_free(id);
}

} // namespace

char *qrx_client_request_id(const ClientState *state) {
  char *id = qrx_str_alloc(22);
  if (!id)
    return nullptr;
  std::snprintf(id, 23, "%d_%lu", static_cast<int>(getpid()),
                static_cast<unsigned long>(state->requestCount));
  return id;
}

char *qrx_client_mem_request(ClientState *state, const char *request) {
  log_source(state, "Reading request from memory, id");
  return qrx_client_send(state, request);
}

char *qrx_client_file_request(ClientState *state, const char *path) {
  ClientSettings *settings = state->settings;
  if (path) {
    static const char kHead[] = "Reading request from file ";
    static const char kTail[] = ", id";
    size_t length = sizeof kHead - 1 + std::strlen(path) + sizeof kTail - 1;
    char *message = qrx_str_alloc(length);
    if (message) {
      std::snprintf(message, length + 1, "%s%s%s", kHead, path, kTail);
      log_source(state, message);
      qrx_mem_free(message);
    }
  } else {
    log_source(state, "Reading request from stdin, id");
  }
  char *request = qrx_file_read(path);
  if (!request) {
    qrx_log(settings->logPath, settings->logLevel, "Cannot open request file", path,
            QRX_LOG_REQUEST);
    return qrx_xml_fault_doc(&settings->names, "Cannot open request file.", 1003);
  }
  char *result = qrx_client_send(state, request);
  qrx_mem_free(request);
  return result;
}

char *qrx_client_status_request(ClientState *state) {
  ClientSettings *settings = state->settings;
  log_source(state, "Generating status request, id");
  char *request =
      qrx_xml_status_doc(settings->replyFormat, &settings->names, settings->managerPort);
  char *result = qrx_client_send(state, request);
  qrx_mem_free(request);
  return result;
}

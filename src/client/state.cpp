#include "client/state.h"

#include "quorix.h"
#include "socket/channel.h"
#include "util/log.h"
#include "util/memory.h"
#include "xml/queries.h"
#include "xml/runtime.h"

ClientState *qrx_client_state = nullptr;

namespace {

ClientSettings *new_settings() {
  auto *settings = static_cast<ClientSettings *>(qrx_mem_alloc(sizeof(ClientSettings)));
  if (!settings)
    return nullptr;
  settings->logPath = nullptr;
  settings->logLevel = 4;
  settings->dumpDir = nullptr;
  settings->dumpFlag = 0;
  settings->replyFormat = QRX_FORMAT_XML;
  settings->rawMode = 0;
  settings->timeout = 90;
  settings->names = EndpointNames{nullptr, nullptr, nullptr};
  settings->managerPort = 0;
  return settings;
}

void free_settings(ClientSettings *settings) {
  if (!settings)
    return;
  qrx_mem_free(settings->logPath);
  qrx_mem_free(settings->dumpDir);
  qrx_mem_free(settings->names.origin);
  qrx_mem_free(settings->names.clientHost);
  qrx_mem_free(settings->names.managerHost);
  qrx_mem_free(settings);
}

void record_startup_fault(ClientState *state, const char *text) {
  qrx_mem_free(state->lastFault);
  state->lastFault = qrx_xml_fault_doc(&state->settings->names, text, 1003);
}

} // namespace

ClientState *qrx_client_startup() {
  auto *state = static_cast<ClientState *>(qrx_mem_alloc(sizeof(ClientState)));
  if (!state)
    return nullptr;
  state->settings = new_settings();
  state->mutex = state->settings ? qrx_mutex_create() : nullptr;
  if (!state->mutex) {
    free_settings(state->settings);
    qrx_mem_free(state);
    return nullptr;
  }
  state->lastReply = nullptr;
  state->lastFault = nullptr;
  state->requestCount = 0;
  state->judgedText = nullptr;
  state->judgedFault = 0;
  state->channelFlags = 0;
  state->socketsReady = false;
  state->xmlReady = false;

  if (qrx_xml_init() != 0) {
    // The fault documents are plain text formatting, so they can still be built.
    record_startup_fault(state, "XML library initialisation failed");
    return state;
  }
  state->xmlReady = true;
  if (qrx_sock_startup() != 0) {
    record_startup_fault(state, "Socket library initialisation failed");
    return state;
  }
  state->socketsReady = true;
  char *local = qrx_sock_local_host();
  if (!local)
    local = qrx_str_dup("127.0.0.1");
  state->settings->names.clientHost = local;
  state->settings->names.origin = qrx_str_dup(local);
  if (!local || !state->settings->names.origin) {
    // Memory ran out: a library that cannot name itself in its documents does not start.
    qrx_mutex_lock(state->mutex);
    qrx_client_cleanup(state);
    return nullptr;
  }
  return state;
}

void qrx_client_cleanup(ClientState *state) {
  if (!state)
    return;
  free_settings(state->settings);
  qrx_mem_free(state->lastReply);
  qrx_mem_free(state->lastFault);
  if (state->socketsReady)
    qrx_sock_cleanup();
  if (state->xmlReady)
    qrx_xml_terminate();
  qrx_mutex_unlock(state->mutex);
  qrx_mutex_close(state->mutex);
  qrx_mem_free(state);
}

int qrx_client_set_manager(ClientState *state, const char *host) {
  QrxLock lock(state->mutex);
  char *copy = qrx_str_dup(host);
  if (!copy)
    return -1;
  uint16_t port = qrx_sock_parse_host(copy);
  if (port == 0) {
    qrx_log(state->settings->logPath, state->settings->logLevel,
            "Invalid Manager hostname syntax", host, QRX_LOG_ERROR);
    qrx_mem_free(copy);
    return -1;
  }
  qrx_mem_free(state->settings->names.managerHost);
  state->settings->names.managerHost = qrx_sock_canonical_name(copy);
  state->settings->managerPort = port;
  qrx_mem_free(copy);
  return 0;
}

int qrx_client_judge_fault(ClientState *state, const char *text) {
  if (text && text == state->judgedText)
    return state->judgedFault;
  int fault = qrx_xml_is_fault(text);
  if (text && fault >= 0) {
    state->judgedText = text;
    state->judgedFault = fault;
  }
  return fault;
}

void qrx_client_forget_judgement(ClientState *state) {
  state->judgedText = nullptr;
  state->judgedFault = 0;
}

int qrx_client_result(ClientState *state) {
  int code;
  if (!state->socketsReady || !state->xmlReady)
    code = QUORIXSYSNOTREADY;
  else if (state->channelFlags & QRX_CHANNEL_NO_CONNECTION)
    code = QUORIXCONNREFUSED;
  else if (state->channelFlags & QRX_CHANNEL_TIMED_OUT)
    code = QUORIXTIMEDOUT;
  else if (!state->lastReply)
    code = QUORIXEFAULT;
  else if (qrx_client_judge_fault(state, state->lastReply) != 0) // -1: it cannot be told
    code = QUORIXTRY_AGAIN;
  else
    code = 0;
  qrx_client_forget_judgement(state);
  if (code == 0)
    return 0;
  qrx_mem_free(state->lastFault);
  state->lastFault = state->lastReply;
  state->lastReply = nullptr;
  return code;
}

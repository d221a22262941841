#include "client/state.h"

#include "quorix.h"
#include "socket/channel.h"
#include "util/log.h"
#include "util/memory.h"
#include "util/strings.h"
#include "xml/runtime.h"
#include <unistd.h>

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

QrxText qrx_client_request_id(const ClientState *state) {
  return QrxText(qrx_str_format("%d_%lu", static_cast<int>(getpid()),
                                static_cast<unsigned long>(state->requestCount)));
}

QrxCall qrx_client_call(const ClientState *state, int timeout, bool raw) {
  return QrxCall{timeout, raw, state->settings->names, state->settings->managerPort};
}

int qrx_client_resolve_manager(const ClientState *state, const char *host, QrxText *managerHost,
                               uint16_t *port) {
  QrxText copy(qrx_str_dup(host));
  if (!copy)
    return -1;
  *port = qrx_sock_parse_host(copy.get());
  if (*port == 0) {
    qrx_log(state->settings->logPath, state->settings->logLevel, "Invalid Manager hostname syntax",
            host, QRX_LOG_ERROR);
    return -1;
  }
  managerHost->reset(qrx_sock_canonical_name(copy.get()));
  return 0;
}

int qrx_client_keep(ClientState *state, QrxOutcome outcome) {
  if (!state->socketsReady || !state->xmlReady)
    outcome.code = QUORIXSYSNOTREADY;
  // A call that ends without any text has nothing to show for itself, unless its failure has a
  // code of its own.
  else if (!outcome.text && (outcome.code == 0 || outcome.code == QUORIXTRY_AGAIN))
    outcome.code = QUORIXEFAULT;
  char *&slot = outcome.code == 0 ? state->lastReply : state->lastFault;
  qrx_mem_free(slot);
  slot = outcome.text.release();
  return outcome.code;
}

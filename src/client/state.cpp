// SPDX-License-Identifier: MIT
#include "client/state.h"

#include "client/session.h"
#include "client/transfer.h"
#include "quorix.h"
#include "socket/channel.h"
#include "util/clock.h"
#include "util/log.h"
#include "util/memory.h"
#include "util/strings.h"
#include "util/test_hooks.h"
#include "xml/runtime.h"
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <pthread.h>
#include <unistd.h>
#include <utility>

static_assert(kQrxDefaultManagerPort == QRX_DEFAULT_PORT,
              "the default Manager's port is the socket layer's");

ClientState *qrx_client_state = nullptr;

namespace {

qrx_mutex life_lock = QRX_MUTEX_INITIALIZER;
// Seconds that start-up waits for the local host's canonical name.
const int local_name_limit = 2;
// Under the life lock; once set, for the life of the process.
bool fork_handlers_set = false;
// The process's id in request ids, asked once; the child of fork() asks again.
std::atomic<int> process_id{0};

// fork() copies the process with the forking thread alone. So that the child's copy of the
// library is whole and its locks are free, the parent forks only between calls: it waits for a
// start-up, a clean-up, a call in progress in another thread and the session calls inside the
// gate to end, and goes before the calls that wait behind them, however many threads keep calling.
void before_fork() {
  qrx_mutex_lock_first(&life_lock);
  qrx_client_sessions_before_fork();
  if (qrx_client_state)
    qrx_mutex_lock_first(qrx_client_state->mutex);
  qrx_xml_before_fork();
}

void after_fork_in_parent() {
  qrx_xml_after_fork(false);
  if (qrx_client_state)
    qrx_mutex_unlock(qrx_client_state->mutex);
  qrx_client_sessions_after_fork(false);
  qrx_mutex_unlock(&life_lock);
}

// The child's thread has a new id and may no longer unlock what it took as the parent's.
void after_fork_in_child() {
  process_id = 0;
  qrx_xml_after_fork(true);
  if (qrx_client_state)
    qrx_mutex_reset(qrx_client_state->mutex);
  qrx_client_sessions_after_fork(true);
  qrx_mutex_reset(&life_lock);
}

bool set_fork_handlers() {
  if (!fork_handlers_set)
    fork_handlers_set = pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child) == 0;
  return fork_handlers_set;
}

// The records live in blocks of the library's heap, as everything the procedural side holds.
template <typename Record> Record *new_record() {
  void *block = qrx_mem_alloc(sizeof(Record));
  return block ? new (block) Record() : nullptr;
}

template <typename Record> void free_record(Record *record) {
  if (!record)
    return;
  record->~Record();
  qrx_mem_free(record);
}

void record_startup_fault(ClientState *state, const char *text) {
  const EndpointNames names = state->settings->names.view();
  state->lastFault = qrx_xml_fault_doc(&names, text, 1003);
}

} // namespace

qrx_mutex *qrx_client_life_lock() { return &life_lock; }

void qrx_client_free_settings(ClientSettings *settings) {
  if (!settings)
    return;
  free_record(settings);
}

ClientSettings *qrx_client_new_settings(const ClientState *state) {
  ClientSettings *settings = new_record<ClientSettings>();
  if (!settings)
    return nullptr;
  const SettingsNames &names = state->settings->names;
  // A library whose XML or socket side did not start has no names of its own yet.
  auto copy = [](const QrxText &text, QrxText *into) {
    if (text)
      *into = qrx_str_dup(text.get());
    return !text || *into;
  };
  settings->profile = state->settings->profile;
  bool whole = copy(names.origin, &settings->names.origin) &&
               copy(names.clientHost, &settings->names.clientHost);
  settings->names.managerHost = whole ? qrx_str_dup("localhost") : QrxText();
  if (!settings->names.managerHost || !copy(state->settings->caFile, &settings->caFile)) {
    qrx_client_free_settings(settings);
    return nullptr;
  }
  return settings;
}

ClientState *qrx_client_startup() {
  // A library whose lock a child could inherit held does not start.
  if (!set_fork_handlers())
    return nullptr;
  auto *state = new_record<ClientState>();
  if (!state)
    return nullptr;
  state->settings = new_record<ClientSettings>();
  state->mutex = state->settings ? qrx_mutex_create() : nullptr;
  if (!state->mutex) {
    qrx_client_free_settings(state->settings);
    free_record(state);
    return nullptr;
  }
  // Read once: the process's calls and every new session start with it.
  state->settings->profile = qrx_client_profile_from_environment();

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
  // Start-up waits for the resolver a short while only, whatever a call's limit is later.
  SettingsNames &names = state->settings->names;
  names.clientHost = qrx_sock_local_host(qrx_deadline(qrx_clock_ms(), local_name_limit));
  if (!names.clientHost)
    names.clientHost = qrx_str_dup("127.0.0.1");
  names.origin = qrx_str_dup(names.clientHost.get());
  if (!names.clientHost || !names.origin) {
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
  qrx_client_free_settings(state->settings);
  if (state->socketsReady)
    qrx_sock_cleanup();
  if (state->xmlReady)
    qrx_xml_terminate();
  qrx_mutex_unlock(state->mutex);
  qrx_mutex_close(state->mutex);
  free_record(state);
}

uint32_t qrx_client_count_request(ClientState *state) { return ++state->requestCount; }

QrxText qrx_client_request_id(uint32_t number) {
  int pid = process_id.load(std::memory_order_relaxed);
  if (pid == 0) {
    pid = static_cast<int>(getpid());
    process_id.store(pid, std::memory_order_relaxed);
  }
  return qrx_str_format("%d_%lu", pid, static_cast<unsigned long>(number));
}

QrxCall qrx_client_call(const QrxCaller *caller, int timeout, bool raw) {
  return QrxCall{timeout,
                 qrx_deadline(qrx_clock_ms(), timeout),
                 raw,
                 caller->settings->names.view(),
                 caller->settings->managerPort,
                 caller->settings->managerTls};
}

int qrx_client_resolve_manager(const QrxCaller *caller, const char *host, uint64_t deadline,
                               QrxText *managerHost, uint16_t *port, bool *tls) {
  QrxText copy = qrx_str_dup(host);
  if (!copy)
    return -1;
  *port = qrx_client_manager_name(copy.get(), tls);
  if (*port == 0) {
    qrx_log(caller->settings->logPath.get(), caller->settings->logLevel,
            "Invalid Manager hostname syntax", host, QRX_LOG_ERROR, deadline);
    return -1;
  }
  *managerHost = qrx_sock_canonical_name(copy.get(), deadline);
  return 0;
}

int qrx_client_profile_from_environment() {
  const char *name = std::getenv("QUORIX_PROFILE");
  return name && std::strcmp(name, "standard") == 0 ? QUORIX_PROFILE_STANDARD
                                                    : QUORIX_PROFILE_CLASSIC;
}

int qrx_client_keep(const ClientState *state, QrxCaller *caller, QrxOutcome outcome) {
  if (!state->socketsReady || !state->xmlReady)
    outcome.code = QUORIXSYSNOTREADY;
  // A call that ends without any text has nothing to show for itself, unless its failure has a
  // code of its own.
  else if (!outcome.text && (outcome.code == 0 || outcome.code == QUORIXTRY_AGAIN))
    outcome.code = QUORIXEFAULT;
  (outcome.code == 0 ? caller->lastReply : caller->lastFault) = std::move(outcome.text);
  return outcome.code;
}

void qrx_test_forget_reply_format() {
  if (!qrx_client_state)
    return;
  QrxLock lock(qrx_client_state->mutex);
  qrx_client_state->settings->replyFormat = ClientSettings().replyFormat;
}

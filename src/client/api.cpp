// SPDX-License-Identifier: MIT
// The fifteen exported functions. Each one checks that the library is started, holds the client
// lock for the whole call and turns the outcome into a result code; nothing thrown inside the
// library ever reaches the caller.
#include "quorix.h"

#include <utility>

#include "client/sources.h"
#include "client/state.h"
#include "util/files.h"
#include "util/memory.h"
#include "util/test_hooks.h"

namespace {

bool started_once = false;

int set_path(QrxText ClientSettings::*field, const char *path) {
  ClientState *state = qrx_client_state;
  if (!state)
    return QUORIXNOTINITIALISED;
  if (!path)
    return QUORIXEFAULT;
  QrxLock lock(state->mutex);
  // A failed copy leaves the setting off.
  state->settings->*field = qrx_str_dup(path);
  return 0;
}

int set_number(int ClientSettings::*field, int value) {
  ClientState *state = qrx_client_state;
  if (!state)
    return QUORIXNOTINITIALISED;
  QrxLock lock(state->mutex);
  state->settings->*field = value;
  return 0;
}

enum class Source { kMemory, kFile, kStatus };

// The one frame of the seven request functions. The library must be started; the client lock is
// held for the whole call, which empties the last reply first. A status request with a host
// names its own Manager (a bad one fails the call before anything else is looked at); then the
// XML runtime must be ready. The outcome is kept in its slot, and with writeReply its text is
// written to reppath whichever slot keeps it.
int request(Source source, const char *argument, bool raw, int timeout, bool writeReply = false,
            const char *reppath = nullptr) {
  ClientState *state = qrx_client_state;
  if (!state)
    return QUORIXNOTINITIALISED;
  QrxLock lock(state->mutex);
  state->lastReply.reset();
  QrxCall call = qrx_client_call(state, timeout, raw);
  QrxText managerHost;
  if (source == Source::kStatus && argument) {
    if (qrx_client_resolve_manager(state, argument, call.deadline, &managerHost,
                                   &call.managerPort) != 0)
      return QUORIXEFAULT;
    call.names.managerHost = managerHost.get();
  }
  if (!state->xmlReady)
    return QUORIXSYSNOTREADY;
  QrxOutcome outcome = source == Source::kStatus ? qrx_client_status_request(state, call)
                       : source == Source::kFile ? qrx_client_file_request(state, call, argument)
                                                 : qrx_client_mem_request(state, call, argument);
  const char *text = outcome.text.get();
  int code = qrx_client_keep(state, std::move(outcome));
  if (writeReply && text && qrx_file_write(nullptr, reppath, text) != 0)
    code = QUORIXEFAULT;
  return code;
}

int write_slot(QrxText ClientState::*slot, const char *path) {
  ClientState *state = qrx_client_state;
  if (!state)
    return QUORIXNOTINITIALISED;
  QrxLock lock(state->mutex);
  QrxText &text = state->*slot;
  if (!text)
    return QUORIXTRY_AGAIN;
  if (qrx_file_write(nullptr, path, text.get()) != 0)
    return QUORIXEFAULT;
  text.reset();
  return 0;
}

} // namespace

void qrx_test_allow_restart() { started_once = false; }

// No exception may reach the caller, who may not even be written in C++: anything thrown inside
// the library ends the call with a result code instead.
template <typename Body> int guarded(Body body) noexcept {
  try {
    return body();
  } catch (...) {
    return QUORIXSYSNOTREADY;
  }
}

extern "C" {

int quorixStartup(void) {
  return guarded([&]() -> int {
    QrxLock life(qrx_client_life_lock());
    if (started_once)
      return QUORIXEFAULT;
    ClientState *state = qrx_client_startup();
    if (!state)
      return QUORIXSYSNOTREADY;
    ClientSettings *settings = state->settings;
    settings->names.managerHost = qrx_str_dup("localhost");
    if (!settings->names.managerHost) {
      // Memory ran out: a library without its default Manager is not started.
      qrx_mutex_lock(state->mutex);
      qrx_client_cleanup(state);
      return QUORIXSYSNOTREADY;
    }
    qrx_client_state = state;
    started_once = true;
    return 0;
  });
}

int quorixCleanup(void) {
  return guarded([&]() -> int {
    QrxLock life(qrx_client_life_lock());
    ClientState *state = qrx_client_state;
    if (!state)
      return QUORIXNOTINITIALISED;
    qrx_mutex_lock(state->mutex);
    qrx_client_cleanup(state);
    qrx_client_state = nullptr;
    return 0;
  });
}

int quorixSetRequestPath(const char *path) {
  return guarded([&] { return set_path(&ClientSettings::dumpDir, path); });
}

int quorixSetFileDump(int dump) {
  return guarded([&] { return set_number(&ClientSettings::dumpFlag, dump); });
}

int quorixSetLogFile(const char *path) {
  return guarded([&] { return set_path(&ClientSettings::logPath, path); });
}

int quorixSetLogLevel(int level) {
  return guarded([&] { return set_number(&ClientSettings::logLevel, level); });
}

int quorixStatusRequest(const char *host, int timeout) {
  return guarded([&] { return request(Source::kStatus, host, false, timeout); });
}

int quorixMemRequest(const char *req, int timeout) {
  return guarded([&] { return request(Source::kMemory, req, false, timeout); });
}

int quorixMemRequestRaw(const char *req, int timeout) {
  return guarded([&] { return request(Source::kMemory, req, true, timeout); });
}

int quorixFileRequest(const char *path, int timeout) {
  return guarded([&] { return request(Source::kFile, path, false, timeout); });
}

int quorixFileRequestReply(const char *reqpath, const char *reppath, int timeout) {
  return guarded([&] { return request(Source::kFile, reqpath, false, timeout, true, reppath); });
}

int quorixFileRequestRaw(const char *path, int timeout) {
  return guarded([&] { return request(Source::kFile, path, true, timeout); });
}

int quorixFileRequestReplyRaw(const char *reqpath, const char *reppath, int timeout) {
  return guarded([&] { return request(Source::kFile, reqpath, true, timeout, true, reppath); });
}

int quorixWriteLastReply(const char *path) {
  return guarded([&] { return write_slot(&ClientState::lastReply, path); });
}

int quorixWriteLastFault(const char *path) {
  return guarded([&] { return write_slot(&ClientState::lastFault, path); });
}

} // extern "C"

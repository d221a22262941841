// SPDX-License-Identifier: MIT
// The exported functions. Each of the fifteen checks that the library is started, holds the
// client lock for the whole call and turns the outcome into a result code; a session's functions
// do the same for the session alone, inside the sessions' gate and without the client lock.
// Nothing thrown inside the library ever reaches the caller.
#include "quorix.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "client/events.h"
#include "client/multi.h"
#include "client/session.h"
#include "client/sources.h"
#include "client/state.h"
#include "client/transfer.h"
#include "util/clock.h"
#include "util/files.h"
#include "util/memory.h"
#include "util/test_hooks.h"
#include "xml/parser.h"

namespace {

bool started_once = false;

void set_path(QrxCaller *caller, QrxText ClientSettings::*field, const char *path) {
  // A failed copy leaves the setting off.
  caller->settings->*field = qrx_str_dup(path);
}

int set_path(QrxText ClientSettings::*field, const char *path) {
  ClientState *state = qrx_client_state;
  if (!state)
    return QUORIXNOTINITIALISED;
  if (!path)
    return QUORIXEFAULT;
  QrxLock lock(state->mutex);
  set_path(state, field, path);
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

using Source = QrxSource;

// The start of every request call: the call empties the caller's last reply first. A status
// request with a host names its own Manager, into *managerHost (a bad one fails the call before
// anything else is looked at), or when that name does not resolve keeps it there as it was asked,
// for the reason of a failure only; then the XML runtime must be ready. 0, or the call's result
// code.
int begin_call(ClientState *state, QrxCaller *caller, Source source, const char *argument, bool raw,
               int timeout, QrxCall *call, QrxText *managerHost) {
  caller->lastReply.reset();
  *call = qrx_client_call(caller, timeout, raw);
  if (source == Source::kStatus && argument) {
    if (qrx_client_resolve_manager(caller, argument, call->deadline, managerHost,
                                   &call->managerPort, &call->managerTls) != 0)
      return QUORIXEFAULT;
    call->names.managerHost = managerHost->get();
    if (!*managerHost && (*managerHost = qrx_str_dup(argument))) {
      qrx_client_manager_port(managerHost->get());
      call->askedHost = managerHost->get();
    }
  }
  if (!state->xmlReady)
    return QUORIXSYSNOTREADY;
  return 0;
}

// The one frame of the seven request functions and of a session's seven, for one caller at a
// time, from begin_call on. The outcome is kept in the caller's slot, and with writeReply its
// text is written to reppath whichever slot keeps it.
int request_for(ClientState *state, QrxCaller *caller, Source source, const char *argument,
                bool raw, int timeout, bool writeReply, const char *reppath) {
  QrxCall call{};
  QrxText managerHost;
  if (int code = begin_call(state, caller, source, argument, raw, timeout, &call, &managerHost))
    return code;
  QrxOutcome outcome = source == Source::kStatus ? qrx_client_status_request(state, caller, call)
                       : source == Source::kFile
                           ? qrx_client_file_request(state, caller, call, argument)
                           : qrx_client_mem_request(state, caller, call, argument);
  const char *text = outcome.text.get();
  int code = qrx_client_keep(state, caller, std::move(outcome));
  // A reply file that is not taken within the call's limit ends the call as a late answer does.
  const int written =
      writeReply && text ? qrx_file_write(nullptr, reppath, text, call.deadline) : 0;
  if (written != 0)
    code = written == -ETIMEDOUT ? QUORIXTIMEDOUT : QUORIXEFAULT;
  return code;
}

// The fifteen functions' requests: the library must be started, and the client lock is held for
// the whole call.
int request(Source source, const char *argument, bool raw, int timeout, bool writeReply = false,
            const char *reppath = nullptr) {
  ClientState *state = qrx_client_state;
  if (!state)
    return QUORIXNOTINITIALISED;
  QrxLock lock(state->mutex);
  return request_for(state, state, source, argument, raw, timeout, writeReply, reppath);
}

int write_slot(QrxText &text, const char *path) {
  if (!text)
    return QUORIXTRY_AGAIN;
  // The slot writers have no limit of their own: a FIFO that takes nothing fails them after a
  // fixed wait instead of holding the caller (and the client lock) for ever.
  if (qrx_file_write(nullptr, path, text.get(), qrx_clock_ms() + QRX_FILE_WAIT_MS) != 0)
    return QUORIXEFAULT;
  text.reset();
  return 0;
}

int write_slot(QrxText QrxCaller::*slot, const char *path) {
  ClientState *state = qrx_client_state;
  if (!state)
    return QUORIXNOTINITIALISED;
  QrxLock lock(state->mutex);
  return write_slot(state->*slot, path);
}

// The frame of every session function but the free: a session is needed, and its call is let in
// only while the library it was made in is started. The session's parses borrow the calling
// thread's parsers (the process's when those cannot be had: a parse that finds one lent out makes
// its own).
template <typename Body> int in_session(QuorixSession *session, Body body) {
  if (!session)
    return QUORIXEFAULT;
  QrxSessionCall call(session);
  ClientState *state = call.state();
  if (!state)
    return QUORIXNOTINITIALISED;
  QrxParsersInUse parsers(qrx_xml_thread_parsers());
  return body(state);
}

// As in_session, for what may not change under a call in flight: QUORIXEFAULT while one is.
template <typename Body> int in_idle_session(QuorixSession *session, Body body) {
  return in_session(session, [&](ClientState *state) {
    return qrx_client_event_busy(session) ? QUORIXEFAULT : body(state);
  });
}

int session_request(QuorixSession *session, Source source, const char *argument, bool raw,
                    int timeout, bool writeReply = false, const char *reppath = nullptr) {
  return in_idle_session(session, [&](ClientState *state) {
    return request_for(state, session, source, argument, raw, timeout, writeReply, reppath);
  });
}

int session_path(QuorixSession *session, QrxText ClientSettings::*field, const char *path) {
  return in_idle_session(session, [&](ClientState *) {
    if (!path)
      return QUORIXEFAULT;
    set_path(session, field, path);
    return 0;
  });
}

int session_slot(QuorixSession *session, QrxText QrxCaller::*slot, const char **text,
                 size_t *length) {
  if (text)
    *text = nullptr;
  if (length)
    *length = 0;
  return in_session(session, [&](ClientState *) {
    if (!text || !length)
      return QUORIXEFAULT;
    const QrxText &kept = session->*slot;
    if (!kept)
      return QUORIXTRY_AGAIN;
    *text = kept.get();
    *length = std::strlen(kept.get());
    return 0;
  });
}

// A session's call started without waiting, from begin_call on.
int session_start(QuorixSession *session, Source source, const char *argument, bool raw,
                  int timeout) {
  return in_idle_session(session, [&](ClientState *state) {
    QrxCall call{};
    QrxText managerHost;
    if (int code = begin_call(state, session, source, argument, raw, timeout, &call, &managerHost))
      return code;
    return qrx_client_event_start(state, session, call, source, argument, std::move(managerHost));
  });
}

// A proxy that cannot be read is a bad argument; memory that ran out, the system's.
int proxy_result(int rc) { return rc == 0 ? 0 : rc == -2 ? QUORIXSYSNOTREADY : QUORIXEFAULT; }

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

const char *quorixResultText(int code) {
  switch (code) {
  case 0:
    return "Success";
  case QUORIXEFAULT:
    return "Bad argument";
  case QUORIXDOWN:
    return "Quorix subsystem is down";
  case QUORIXTIMEDOUT:
    return "Request timed out";
  case QUORIXCONNREFUSED:
    return "Quorix manager unavailable";
  case QUORIXSYSNOTREADY:
    return "Quorix subsystem unavailable";
  case QUORIXNOTINITIALISED:
    return "Successful Quorix startup not yet performed";
  case QUORIXTRY_AGAIN:
    return "Server error";
  case QUORIXINPROGRESS:
    return "Call in progress";
  default:
    return "Unknown result code";
  }
}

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
    // The process's calls, and the sessions made from it, trust the CA file the environment names.
    const char *caFile = std::getenv("QUORIX_CA_FILE");
    if (caFile && *caFile)
      settings->caFile = qrx_str_dup(caFile);
    if (!settings->names.managerHost || (caFile && *caFile && !settings->caFile)) {
      // Memory ran out: a library without its default Manager is not started.
      qrx_mutex_lock(state->mutex);
      qrx_client_cleanup(state);
      return QUORIXSYSNOTREADY;
    }
    qrx_client_state = state;
    started_once = true;
    qrx_client_sessions_open();
    return 0;
  });
}

int quorixCleanup(void) {
  return guarded([&]() -> int {
    QrxLock life(qrx_client_life_lock());
    ClientState *state = qrx_client_state;
    if (!state)
      return QUORIXNOTINITIALISED;
    // Session calls in progress end first; those that come later are not let in.
    qrx_client_sessions_close();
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
  return guarded([&] { return write_slot(&QrxCaller::lastReply, path); });
}

int quorixWriteLastFault(const char *path) {
  return guarded([&] { return write_slot(&QrxCaller::lastFault, path); });
}

int quorixSessionCreate(QuorixSession **session) {
  return guarded([&]() -> int {
    if (!session)
      return QUORIXEFAULT;
    *session = nullptr;
    return qrx_client_session_create(session);
  });
}

int quorixSessionFree(QuorixSession *session) {
  return guarded([&] {
    qrx_client_session_free(session);
    return 0;
  });
}

int quorixSessionSetLogFile(QuorixSession *session, const char *path) {
  return guarded([&] { return session_path(session, &ClientSettings::logPath, path); });
}

int quorixSessionSetLogLevel(QuorixSession *session, int level) {
  return guarded([&] {
    return in_idle_session(session, [&](ClientState *) {
      session->settings->logLevel = level;
      return 0;
    });
  });
}

int quorixSessionSetProfile(QuorixSession *session, int profile) {
  return guarded([&] {
    return in_idle_session(session, [&](ClientState *) {
      if (profile != QUORIX_PROFILE_CLASSIC && profile != QUORIX_PROFILE_STANDARD)
        return QUORIXEFAULT;
      session->settings->profile = profile;
      return 0;
    });
  });
}

int quorixSessionSetProxy(QuorixSession *session, const char *url) {
  return guarded([&] {
    return in_idle_session(session, [&](ClientState *) {
      return proxy_result(qrx_client_proxy_set(&session->settings->proxy, url));
    });
  });
}

int quorixSessionSetProxyFromEnvironment(QuorixSession *session) {
  return guarded([&] {
    return in_idle_session(session, [&](ClientState *) {
      return proxy_result(qrx_client_proxy_from_environment(&session->settings->proxy));
    });
  });
}

int quorixSessionSetProxyTunnel(QuorixSession *session, int tunnel) {
  return guarded([&] {
    return in_idle_session(session, [&](ClientState *) {
      session->settings->proxy.tunnel = tunnel != 0;
      return 0;
    });
  });
}

int quorixSessionSetRequestPath(QuorixSession *session, const char *dir) {
  return guarded([&] { return session_path(session, &ClientSettings::dumpDir, dir); });
}

int quorixSessionSetFileDump(QuorixSession *session, int flag) {
  return guarded([&] {
    return in_idle_session(session, [&](ClientState *) {
      session->settings->dumpFlag = flag;
      return 0;
    });
  });
}

int quorixSessionSetManager(QuorixSession *session, const char *host) {
  return guarded([&] {
    return in_idle_session(session, [&](ClientState *) {
      if (!host)
        return QUORIXEFAULT;
      QrxText name = qrx_str_dup(host);
      if (!name)
        return QUORIXSYSNOTREADY;
      bool tls = false;
      uint16_t port = qrx_client_manager_name(name.get(), &tls);
      if (port == 0)
        return QUORIXEFAULT;
      ClientSettings *settings = session->settings;
      settings->names.managerHost = std::move(name);
      settings->managerPort = port;
      settings->managerTls = tls;
      return 0;
    });
  });
}

int quorixSessionSetTls(QuorixSession *session, int on) {
  return guarded([&] {
    return in_idle_session(session, [&](ClientState *) {
      session->settings->tls = on != 0;
      return 0;
    });
  });
}

int quorixSessionSetCaFile(QuorixSession *session, const char *path) {
  return guarded([&] {
    return in_idle_session(session, [&](ClientState *) {
      QrxText copy = path ? qrx_str_dup(path) : QrxText();
      if (path && !copy)
        return QUORIXSYSNOTREADY;
      session->settings->caFile = std::move(copy);
      return 0;
    });
  });
}

int quorixSessionMemRequest(QuorixSession *session, const char *request, int timeout) {
  return guarded(
      [&] { return session_request(session, Source::kMemory, request, false, timeout); });
}

int quorixSessionMemRequestRaw(QuorixSession *session, const char *request, int timeout) {
  return guarded([&] { return session_request(session, Source::kMemory, request, true, timeout); });
}

int quorixSessionFileRequest(QuorixSession *session, const char *path, int timeout) {
  return guarded([&] { return session_request(session, Source::kFile, path, false, timeout); });
}

int quorixSessionFileRequestRaw(QuorixSession *session, const char *path, int timeout) {
  return guarded([&] { return session_request(session, Source::kFile, path, true, timeout); });
}

int quorixSessionFileRequestReply(QuorixSession *session, const char *reqpath, const char *reppath,
                                  int timeout) {
  return guarded([&] {
    return session_request(session, Source::kFile, reqpath, false, timeout, true, reppath);
  });
}

int quorixSessionFileRequestReplyRaw(QuorixSession *session, const char *reqpath,
                                     const char *reppath, int timeout) {
  return guarded([&] {
    return session_request(session, Source::kFile, reqpath, true, timeout, true, reppath);
  });
}

int quorixSessionStatusRequest(QuorixSession *session, const char *host, int timeout) {
  return guarded([&] { return session_request(session, Source::kStatus, host, false, timeout); });
}

int quorixSessionWriteLastReply(QuorixSession *session, const char *path) {
  return guarded([&] {
    return in_session(session, [&](ClientState *) { return write_slot(session->lastReply, path); });
  });
}

int quorixSessionWriteLastFault(QuorixSession *session, const char *path) {
  return guarded([&] {
    return in_session(session, [&](ClientState *) { return write_slot(session->lastFault, path); });
  });
}

int quorixSessionLastReply(QuorixSession *session, const char **text, size_t *length) {
  return guarded([&] { return session_slot(session, &QrxCaller::lastReply, text, length); });
}

int quorixSessionLastFault(QuorixSession *session, const char **text, size_t *length) {
  return guarded([&] { return session_slot(session, &QrxCaller::lastFault, text, length); });
}

int quorixSessionStartMemRequest(QuorixSession *session, const char *request, int timeout) {
  return guarded([&] { return session_start(session, Source::kMemory, request, false, timeout); });
}

int quorixSessionStartMemRequestRaw(QuorixSession *session, const char *request, int timeout) {
  return guarded([&] { return session_start(session, Source::kMemory, request, true, timeout); });
}

int quorixSessionStartFileRequest(QuorixSession *session, const char *path, int timeout) {
  return guarded([&] { return session_start(session, Source::kFile, path, false, timeout); });
}

int quorixSessionStartFileRequestRaw(QuorixSession *session, const char *path, int timeout) {
  return guarded([&] { return session_start(session, Source::kFile, path, true, timeout); });
}

int quorixSessionStartStatusRequest(QuorixSession *session, const char *host, int timeout) {
  return guarded([&] { return session_start(session, Source::kStatus, host, false, timeout); });
}

int quorixSessionWaitFor(QuorixSession *session, int *fd, int *events, int *timeoutMs) {
  return guarded([&] {
    return in_session(session, [&](ClientState *) {
      if (!fd || !events || !timeoutMs)
        return QUORIXEFAULT;
      return qrx_client_event_wait_for(session, fd, events, timeoutMs);
    });
  });
}

int quorixSessionReady(QuorixSession *session, int fd, int events) {
  return guarded([&] {
    return in_session(session, [&](ClientState *state) {
      return qrx_client_event_ready(state, session, fd, events);
    });
  });
}

int quorixMultiCreate(QuorixMulti **multi) {
  return guarded([&] {
    if (!multi)
      return QUORIXEFAULT;
    *multi = qrx_client_multi_create();
    return *multi ? 0 : QUORIXSYSNOTREADY;
  });
}

int quorixMultiFree(QuorixMulti *multi) {
  return guarded([&] {
    qrx_client_multi_free(multi);
    return 0;
  });
}

int quorixMultiAdd(QuorixMulti *multi, QuorixSession *session) {
  return guarded([&] {
    if (!multi)
      return QUORIXEFAULT;
    return in_session(session, [&](ClientState *) {
      if (!qrx_client_event_busy(session))
        return QUORIXTRY_AGAIN;
      return qrx_client_multi_add(multi, session);
    });
  });
}

int quorixMultiWait(QuorixMulti *multi, int timeoutMs, int *running) {
  return guarded([&] {
    if (!multi)
      return QUORIXEFAULT;
    return qrx_client_multi_wait(multi, timeoutMs, running);
  });
}

int quorixMultiNext(QuorixMulti *multi, QuorixSession **session, int *result) {
  return guarded([&] {
    if (!multi || !session || !result)
      return QUORIXEFAULT;
    return qrx_client_multi_next(multi, session, result);
  });
}

} // extern "C"

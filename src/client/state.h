// SPDX-License-Identifier: MIT
// The process-wide client state and its settings, start-up and clean-up, the request id, the
// Manager override of a status request, and the keeping of a call's outcome in the slots.
#pragma once
#include <atomic>
#include <cstdint>

#include "client/call.h"
#include "client/proxy.h"
#include "util/mutex.h"
#include "xml/documents.h"

// The names that the settings own, lent to calls and fault documents as a view.
struct SettingsNames {
  QrxText origin;
  QrxText clientHost;
  QrxText managerHost;
  EndpointNames view() const { return {origin.get(), clientHost.get(), managerHost.get()}; }
};

// The port of the default Manager; state.cpp holds it to the socket layer's, so that this header
// need not include the socket layer.
constexpr uint16_t kQrxDefaultManagerPort = 3380;

struct ClientSettings {
  QrxText logPath;     // null: no log
  int logLevel = 0;    // 0: nothing is logged
  QrxText dumpDir;     // null: the current directory
  int dumpFlag = 0;    // non-zero: requests and replies are dumped
  int replyFormat = 0; // ReplyFormat of the last request that named one
  SettingsNames names;
  uint16_t managerPort = kQrxDefaultManagerPort; // the port of names.managerHost
  int profile = QUORIX_PROFILE_CLASSIC;          // how requests are written and sent
  QrxProxySettings proxy; // the proxies requests go through (none by default)
  // TLS: the Manager of names.managerHost was written https://; every call over TLS whatever
  // its Manager is written; the certificates trusted (null: the system's store).
  bool managerTls = false;
  bool tls = false;
  QrxText caFile;
};

// The profile that QUORIX_PROFILE names: QUORIX_PROFILE_STANDARD for "standard", else classic.
int qrx_client_profile_from_environment();

// What one caller owns: its settings and its last reply and last fault. The fifteen functions are
// the process's own caller (the client state); every session is another.
struct QrxCaller {
  ClientSettings *settings = nullptr;
  QrxText lastReply;
  QrxText lastFault;
};

// The started library: the process's own caller and what every caller shares.
struct ClientState : QrxCaller {
  qrx_mutex *mutex = nullptr; // the process lock: the fifteen functions, one call at a time
  bool socketsReady = false;
  bool xmlReady = false;
  // Requests numbered in the process, by every caller at once.
  std::atomic<uint32_t> requestCount{0};
};

// The state of the started library, or null before start-up and after clean-up.
extern ClientState *qrx_client_state;

// The lock of the library's life: quorixStartup and quorixCleanup hold it while they build or
// release the state, and fork() takes it before the client lock, so that a child never copies a
// state half built or half released.
qrx_mutex *qrx_client_life_lock();

// Builds a client state (null when the state, its settings, its mutex, the client's host names or
// the fork handlers cannot be had); runs under the life lock. A failed XML or socket start-up
// leaves its fault in lastFault and still yields the state.
ClientState *qrx_client_startup();
// Releases the state and everything it owns; stops what start-up started.
void qrx_client_cleanup(ClientState *state);
// A settings record for a session: the client's names of the started library, the Manager
// "localhost" on its default port and nothing else set; null when memory runs out.
ClientSettings *qrx_client_new_settings(const ClientState *state);
// Releases a settings record and its texts (null ignored).
void qrx_client_free_settings(ClientSettings *settings);
// The number of the next request, counted now; the numbers are unique in the process.
uint32_t qrx_client_count_request(ClientState *state);
// "pid_number" as a heap string; null when memory runs out.
QrxText qrx_client_request_id(uint32_t number);
// The parameters of a call with the caller's Manager.
QrxCall qrx_client_call(const QrxCaller *caller, int timeout, bool raw);
// The Manager of "host[:port]" for one status request: its canonical name, looked up within the
// call's deadline (null when it does not resolve; the name as given when the resolver does not
// answer in time), into *managerHost and the port into *port. 0, or -1 for a bad port (logged)
// or when memory runs out. *tls tells whether it was written https://.
int qrx_client_resolve_manager(const QrxCaller *caller, const char *host, uint64_t deadline,
                               QrxText *managerHost, uint16_t *port, bool *tls);
// Keeps the outcome of a request call of caller: a success's text in lastReply, a failure's in
// lastFault (null included); returns the result code. Without the socket library every call
// fails, and a call without a text fails with QUORIXEFAULT unless its failure has a code of its
// own.
int qrx_client_keep(const ClientState *state, QrxCaller *caller, QrxOutcome outcome);

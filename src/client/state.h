// The process-wide client state and its settings, start-up and clean-up, the Manager override of
// a status request, and the mapping of a call's outcome to its result code.
#pragma once
#include <cstdint>

#include "util/mutex.h"
#include "xml/documents.h"

// Bits of ClientState::channelFlags; they always describe the current call.
const uint16_t QRX_CHANNEL_NO_CONNECTION = 1; // the Manager could not be reached
const uint16_t QRX_CHANNEL_TIMED_OUT = 2;     // the time ran out while the answer was awaited

struct ClientSettings {
  char *logPath;      // null: no log
  int logLevel;       // 0: nothing is logged
  char *dumpDir;      // null: the current directory
  int dumpFlag;       // non-zero: requests and replies are dumped
  int replyFormat;    // ReplyFormat of the last request that named one
  int rawMode;        // set for the duration of a raw call
  int timeout;        // seconds, for the duration of a call
  EndpointNames names;
  uint16_t managerPort;
};

struct ClientState {
  ClientSettings *settings;
  qrx_mutex *mutex;
  char *lastReply;
  char *lastFault;
  uint16_t channelFlags;
  bool socketsReady;
  bool xmlReady;
  uint32_t requestCount;
  // The current call's judgement of one text as a fault (qrx_xml_is_fault, 0 or 1), so that the
  // very same text is not scanned twice; null when there is none.
  const char *judgedText;
  int judgedFault;
};

// The state of the started library, or null before start-up and after clean-up.
extern ClientState *qrx_client_state;

// Builds a client state (null when the state, its settings, its mutex or the client's host names
// cannot be had). A failed
// XML or socket start-up leaves its fault in lastFault and still yields the state.
ClientState *qrx_client_startup();
// Releases the state and everything it owns; stops what start-up started.
void qrx_client_cleanup(ClientState *state);
// Points the settings at "host[:port]" for one status request: 0, or -1 for a bad port.
int qrx_client_set_manager(ClientState *state, const char *host);
// qrx_xml_is_fault(text), from the judgement of the current call when it was of this very text;
// a definite answer (0 or 1) is remembered for text until forgotten.
int qrx_client_judge_fault(ClientState *state, const char *text);
// Forgets the judgement; called before the judged text is released and when a call ends.
void qrx_client_forget_judgement(ClientState *state);
// The result code of the call that just stored its text in lastReply; moves failures to
// lastFault.
int qrx_client_result(ClientState *state);

// Test hook: lets quorixStartup run once more after quorixCleanup, as in a fresh process.
void qrx_client_allow_restart();

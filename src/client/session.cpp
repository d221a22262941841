// SPDX-License-Identifier: MIT
#include "client/session.h"

#include <new>
#include <pthread.h>

#include "client/events.h"
#include "quorix.h"
#include "util/memory.h"
#include "xml/parser.h"

namespace {

// The gate: its lock is held only to let a call in or out, never across a call.
pthread_mutex_t gate_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t gate_changed = PTHREAD_COND_INITIALIZER;
unsigned long generation = 0;      // of the started library; 0: not started
unsigned long last_generation = 0; // so that a restart never gives an old session a new life
unsigned inside = 0;               // session calls let in and not yet out
bool held = false;                 // a clean-up or a fork waits for the calls inside: none enters

// Lets a call in when the library is started (in the generation wanted, 0: any): the state, and
// the generation into *in; or null.
ClientState *enter(unsigned long wanted, unsigned long *in) {
  pthread_mutex_lock(&gate_lock);
  while (held)
    pthread_cond_wait(&gate_changed, &gate_lock);
  ClientState *state = nullptr;
  if (generation != 0 && (wanted == 0 || wanted == generation)) {
    ++inside;
    state = qrx_client_state;
    *in = generation;
  }
  pthread_mutex_unlock(&gate_lock);
  return state;
}

void leave() {
  pthread_mutex_lock(&gate_lock);
  if (--inside == 0 && held)
    pthread_cond_broadcast(&gate_changed);
  pthread_mutex_unlock(&gate_lock);
}

// Under the gate's lock: holds the gate and waits until no call is inside.
void hold_and_drain() {
  while (held)
    pthread_cond_wait(&gate_changed, &gate_lock);
  held = true;
  while (inside > 0)
    pthread_cond_wait(&gate_changed, &gate_lock);
}

void release_hold() {
  held = false;
  pthread_cond_broadcast(&gate_changed);
}

} // namespace

int qrx_client_session_create(QuorixSession **session) {
  unsigned long in = 0;
  ClientState *state = enter(0, &in);
  if (!state)
    return QUORIXNOTINITIALISED;
  void *block = qrx_mem_alloc(sizeof(QuorixSession));
  QuorixSession *made = block ? new (block) QuorixSession() : nullptr;
  if (made) {
    made->generation = in;
    made->settings = qrx_client_new_settings(state);
    if (!made->settings) {
      qrx_client_session_free(made);
      made = nullptr;
    }
  }
  leave();
  *session = made;
  return made ? 0 : QUORIXSYSNOTREADY;
}

void qrx_client_session_free(QuorixSession *session) {
  if (!session)
    return;
  qrx_client_event_drop(session);
  qrx_client_free_settings(session->settings);
  session->~QuorixSession();
  qrx_mem_free(session);
}

QrxSessionCall::QrxSessionCall(const QuorixSession *session) {
  unsigned long in = 0;
  state_ = enter(session->generation, &in);
}

QrxSessionCall::~QrxSessionCall() {
  if (state_)
    leave();
}

void qrx_client_sessions_open() {
  pthread_mutex_lock(&gate_lock);
  generation = ++last_generation;
  pthread_mutex_unlock(&gate_lock);
}

void qrx_client_sessions_close() {
  pthread_mutex_lock(&gate_lock);
  hold_and_drain();
  generation = 0;
  release_hold();
  pthread_mutex_unlock(&gate_lock);
}

void qrx_client_sessions_before_fork() {
  pthread_mutex_lock(&gate_lock);
  hold_and_drain();
}

void qrx_client_sessions_after_fork(bool child) {
  if (child) {
    // The threads that waited at the gate are the parent's; the child starts with it free.
    pthread_mutex_init(&gate_lock, nullptr);
    pthread_cond_init(&gate_changed, nullptr);
    held = false;
    inside = 0;
    return;
  }
  release_hold();
  pthread_mutex_unlock(&gate_lock);
}

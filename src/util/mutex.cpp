// SPDX-License-Identifier: MIT
#include "util/mutex.h"

#include <cerrno>
#include <new>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "util/memory.h"

namespace {

// The kernel's id of the calling thread: unlike pthread_self(), it differs for the forking thread
// in the child, so the child never takes the parent's ownership for its own. It is kept per thread,
// as the system call costs more than the rest of a lock, and forgotten in the child of fork(),
// whose one thread asks the kernel again.
thread_local pid_t thread_id = 0;

void forget_thread_id() { thread_id = 0; }

// Registered as the library is loaded, so it runs in the child before any fork handler that locks.
// Until then, or should the system refuse it, the id is asked for at every lock.
const bool forget_in_child = pthread_atfork(nullptr, nullptr, forget_thread_id) == 0;

pid_t self() {
  if (!forget_in_child)
    return static_cast<pid_t>(syscall(SYS_gettid));
  if (thread_id == 0)
    thread_id = static_cast<pid_t>(syscall(SYS_gettid));
  return thread_id;
}

bool init_fields(qrx_mutex *mutex) {
  if (pthread_mutex_init(&mutex->guard, nullptr) != 0)
    return false;
  if (pthread_cond_init(&mutex->turn, nullptr) != 0) {
    pthread_mutex_destroy(&mutex->guard);
    return false;
  }
  mutex->owner = 0;
  mutex->depth = 0;
  mutex->next = 0;
  mutex->serving = 0;
  mutex->first = 0;
  return true;
}

// Takes the mutex for this thread, waiting in line or ahead of it.
int acquire(qrx_mutex *mutex, bool first) {
  if (!mutex)
    return -1;
  const pid_t me = self();
  if (pthread_mutex_lock(&mutex->guard) != 0)
    return -1;
  // A wait on the condition fails only for arguments that are wrong, and these are the mutex's own.
  if (mutex->depth > 0 && mutex->owner == me) {
    ++mutex->depth;
  } else if (first) {
    ++mutex->first;
    while (mutex->depth > 0)
      pthread_cond_wait(&mutex->turn, &mutex->guard);
    --mutex->first;
  } else {
    const unsigned long ticket = mutex->next++;
    while (mutex->depth > 0 || mutex->first > 0 || mutex->serving != ticket)
      pthread_cond_wait(&mutex->turn, &mutex->guard);
    ++mutex->serving;
  }
  if (mutex->depth == 0) {
    mutex->owner = me;
    mutex->depth = 1;
  }
  pthread_mutex_unlock(&mutex->guard);
  return 0;
}

} // namespace

qrx_mutex *qrx_mutex_create() {
  auto *mutex = static_cast<qrx_mutex *>(qrx_mem_alloc(sizeof(qrx_mutex)));
  if (!mutex)
    return nullptr;
  if (!init_fields(mutex)) {
    qrx_mem_free(mutex);
    return nullptr;
  }
  return mutex;
}

int qrx_mutex_close(qrx_mutex *mutex) {
  if (!mutex)
    return -1;
  if (pthread_cond_destroy(&mutex->turn) != 0 || pthread_mutex_destroy(&mutex->guard) != 0)
    return -1;
  qrx_mem_free(mutex);
  return 0;
}

int qrx_mutex_lock(qrx_mutex *mutex) { return acquire(mutex, false); }

int qrx_mutex_lock_first(qrx_mutex *mutex) { return acquire(mutex, true); }

int qrx_mutex_unlock(qrx_mutex *mutex) {
  if (!mutex)
    return EINVAL;
  const pid_t me = self();
  int error = pthread_mutex_lock(&mutex->guard);
  if (error != 0)
    return error;
  if (mutex->depth == 0 || mutex->owner != me) {
    error = EPERM;
  } else if (--mutex->depth == 0 && (mutex->first > 0 || mutex->next != mutex->serving)) {
    // Every waiter looks whether its turn has come; with a handful of threads that is cheaper
    // than a condition per ticket.
    pthread_cond_broadcast(&mutex->turn);
  }
  pthread_mutex_unlock(&mutex->guard);
  return error;
}

int qrx_mutex_reset(qrx_mutex *mutex) {
  if (!mutex)
    return -1;
  // The old state is not destroyed: the guard may have been held by a thread the child does not
  // have, and nothing of it is held by the system, so it is simply initialised afresh over it.
  return init_fields(mutex) ? 0 : -1;
}

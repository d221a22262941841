// SPDX-License-Identifier: MIT
// Recursive, fair mutexes: the thread that owns one may lock it again, the others take it in the
// order they asked for it, and a thread that asks with qrx_mutex_lock_first goes before them all.
#pragma once
#include <pthread.h>
#include <sys/types.h>

struct qrx_mutex {
  pthread_mutex_t guard; // guards the fields below, held only inside these functions
  pthread_cond_t turn;   // told at every release that has someone waiting
  pid_t owner;           // the owner's thread id, while depth is not 0
  unsigned depth;        // 0: free
  unsigned long next;    // the ticket the next waiter in line draws
  unsigned long serving; // the ticket whose turn is next
  unsigned first;        // threads waiting ahead of the line
};

// A mutex that exists before any code runs, for a lock that must be there before the library is
// started and stay after it is stopped.
#define QRX_MUTEX_INITIALIZER                                                                      \
  { PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, 0, 0, 0, 0, 0 }

// A new unowned mutex; null when the system refuses.
qrx_mutex *qrx_mutex_create();
// Destroys the mutex: 0, or -1 for null or when the system refuses.
int qrx_mutex_close(qrx_mutex *mutex);
// Waits without limit for ownership, after every thread that asked before: 0, or -1 when the wait
// ended otherwise.
int qrx_mutex_lock(qrx_mutex *mutex);
// Waits only for the owner: the mutex goes to this thread before any thread waiting in
// qrx_mutex_lock, so fork() waits for the call in progress and for no call behind it. 0, or -1.
int qrx_mutex_lock_first(qrx_mutex *mutex);
// 0 when released, otherwise the system's error number (EPERM when this thread is not the owner).
int qrx_mutex_unlock(qrx_mutex *mutex);
// In the child of fork(): makes the mutex free again, whoever owned it in the parent (the owner
// is a thread the child does not have, or the forking thread under a new id, which may no longer
// unlock it). 0, or -1 for null or when the system refuses.
int qrx_mutex_reset(qrx_mutex *mutex);

// Holds a mutex for the life of a scope.
class QrxLock {
public:
  explicit QrxLock(qrx_mutex *mutex) : mutex_(mutex) { qrx_mutex_lock(mutex_); }
  ~QrxLock() { qrx_mutex_unlock(mutex_); }
  QrxLock(const QrxLock &) = delete;
  QrxLock &operator=(const QrxLock &) = delete;

private:
  qrx_mutex *mutex_;
};

// Recursive mutexes: the thread that owns one may lock it again.
#pragma once
#include <pthread.h>

struct qrx_mutex {
  pthread_mutex_t handle;
};

// A recursive mutex that exists before any code runs, for a lock that must be there before the
// library is started and stay after it is stopped.
#define QRX_MUTEX_INITIALIZER                                                                      \
  { PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP }

// A new unowned recursive mutex; null when the system refuses.
qrx_mutex *qrx_mutex_create();
// Destroys the mutex: 0, or -1 for null or when the system refuses.
int qrx_mutex_close(qrx_mutex *mutex);
// Waits without limit for ownership: 0, or -1 when the wait ended otherwise.
int qrx_mutex_lock(qrx_mutex *mutex);
// 0 when released, otherwise the system's error number.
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

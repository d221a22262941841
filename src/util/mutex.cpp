#include "util/mutex.h"

#include <cerrno>
#include <new>
#include <pthread.h>

#include "util/memory.h"

struct qrx_mutex {
  pthread_mutex_t handle;
};

qrx_mutex *qrx_mutex_create() {
  auto *mutex = static_cast<qrx_mutex *>(qrx_mem_alloc(sizeof(qrx_mutex)));
  if (!mutex)
    return nullptr;
  pthread_mutexattr_t attr;
  bool ok = pthread_mutexattr_init(&attr) == 0;
  if (ok) {
    ok = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE) == 0 &&
         pthread_mutex_init(&mutex->handle, &attr) == 0;
    pthread_mutexattr_destroy(&attr);
  }
  if (!ok) {
    qrx_mem_free(mutex);
    return nullptr;
  }
  return mutex;
}

int qrx_mutex_close(qrx_mutex *mutex) {
  if (!mutex)
    return -1;
  if (pthread_mutex_destroy(&mutex->handle) != 0)
    return -1;
  qrx_mem_free(mutex);
  return 0;
}

int qrx_mutex_lock(qrx_mutex *mutex) {
  if (!mutex)
    return -1;
  return pthread_mutex_lock(&mutex->handle) == 0 ? 0 : -1;
}

int qrx_mutex_unlock(qrx_mutex *mutex) {
  if (!mutex)
    return EINVAL;
  return pthread_mutex_unlock(&mutex->handle);
}

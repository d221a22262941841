#include "util/mutex.h"

#include <cerrno>
#include <new>
#include <pthread.h>

#include "util/memory.h"

namespace {

bool init_recursive(pthread_mutex_t *handle) {
  pthread_mutexattr_t attr;
  bool ok = pthread_mutexattr_init(&attr) == 0;
  if (ok) {
    ok = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE) == 0 &&
         pthread_mutex_init(handle, &attr) == 0;
    pthread_mutexattr_destroy(&attr);
  }
  return ok;
}

} // namespace

qrx_mutex *qrx_mutex_create() {
  auto *mutex = static_cast<qrx_mutex *>(qrx_mem_alloc(sizeof(qrx_mutex)));
  if (!mutex)
    return nullptr;
  if (!init_recursive(&mutex->handle)) {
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

int qrx_mutex_reset(qrx_mutex *mutex) {
  if (!mutex)
    return -1;
  // The old state is not destroyed: a mutex that is held may not be, and nothing of it is held
  // by the system, so it is simply initialised afresh over it.
  return init_recursive(&mutex->handle) ? 0 : -1;
}

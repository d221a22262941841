// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "util/mutex.h"

namespace {

// Whether another thread takes the mutex within a second.
bool free_for_others(qrx_mutex *mutex) {
  std::atomic<bool> taken{false};
  std::thread other([&] {
    qrx_mutex_lock(mutex);
    taken = true;
    qrx_mutex_unlock(mutex);
  });
  for (int i = 0; i < 200 && !taken; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  bool result = taken;
  other.join();
  return result;
}

TEST(Mutex, RecursiveOwnership) {
  qrx_mutex *mutex = qrx_mutex_create();
  ASSERT_NE(mutex, nullptr);
  EXPECT_EQ(qrx_mutex_lock(mutex), 0);
  EXPECT_EQ(qrx_mutex_lock(mutex), 0);
  EXPECT_EQ(qrx_mutex_unlock(mutex), 0);

  // Still owned once: another thread has to wait until the second unlock.
  std::atomic<bool> taken{false};
  std::thread other([&] {
    qrx_mutex_lock(mutex);
    taken = true;
    qrx_mutex_unlock(mutex);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(taken);
  EXPECT_EQ(qrx_mutex_unlock(mutex), 0);
  other.join();
  EXPECT_TRUE(taken);
  EXPECT_TRUE(free_for_others(mutex));
  EXPECT_EQ(qrx_mutex_close(mutex), 0);
}

// How many threads wait for the mutex, in line or ahead of it.
unsigned long waiting(qrx_mutex *mutex) {
  pthread_mutex_lock(&mutex->guard);
  unsigned long count = mutex->next - mutex->serving + mutex->first;
  pthread_mutex_unlock(&mutex->guard);
  return count;
}

// Threads take the mutex in the order they asked for it, except one that asks first, which goes
// before every thread already waiting and every thread that comes after it. Each thread is let in
// only once the one before it is seen waiting, so the order does not rest on the scheduler.
TEST(Mutex, WaitersGoInTurnAndFirstGoesAhead) {
  struct Waiter {
    const char *name;
    bool first;
  };
  const Waiter waiters[] = {{"a", false}, {"b", false}, {"fork", true}, {"c", false}};
  qrx_mutex *mutex = qrx_mutex_create();
  ASSERT_NE(mutex, nullptr);
  ASSERT_EQ(qrx_mutex_lock(mutex), 0);
  std::mutex orderGuard;
  std::vector<std::string> order;
  std::vector<std::thread> threads;
  for (const Waiter &waiter : waiters) {
    const unsigned long before = waiting(mutex);
    threads.emplace_back([&, waiter] {
      (waiter.first ? qrx_mutex_lock_first : qrx_mutex_lock)(mutex);
      // Still recursive for the thread that went ahead.
      qrx_mutex_lock(mutex);
      {
        std::lock_guard<std::mutex> lock(orderGuard);
        order.push_back(waiter.name);
      }
      qrx_mutex_unlock(mutex);
      qrx_mutex_unlock(mutex);
    });
    for (int i = 0; i < 2000 && waiting(mutex) == before; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(waiting(mutex), before + 1) << waiter.name << " is not waiting after 2 s";
  }
  EXPECT_EQ(qrx_mutex_unlock(mutex), 0);
  for (auto &thread : threads)
    thread.join();
  EXPECT_EQ(order, (std::vector<std::string>{"fork", "a", "b", "c"}));
  EXPECT_EQ(waiting(mutex), 0u);
  EXPECT_EQ(qrx_mutex_unlock(mutex), EPERM);
  EXPECT_TRUE(free_for_others(mutex));
  EXPECT_EQ(qrx_mutex_close(mutex), 0);
}

TEST(Mutex, CloseNull) { EXPECT_EQ(qrx_mutex_close(nullptr), -1); }

TEST(Mutex, StaticOneIsRecursive) {
  static qrx_mutex mutex = QRX_MUTEX_INITIALIZER;
  EXPECT_EQ(qrx_mutex_lock(&mutex), 0);
  EXPECT_EQ(qrx_mutex_lock(&mutex), 0);
  EXPECT_EQ(qrx_mutex_unlock(&mutex), 0);
  EXPECT_EQ(qrx_mutex_unlock(&mutex), 0);
  EXPECT_TRUE(free_for_others(&mutex));
}

// In the child of fork() a mutex held by another thread of the parent, or by the forking thread
// itself, can be taken again once it is reset.
TEST(Mutex, ResetFreesWhatTheParentHeld) {
  qrx_mutex *byOther = qrx_mutex_create();
  qrx_mutex *bySelf = qrx_mutex_create();
  ASSERT_TRUE(byOther && bySelf);
  std::atomic<bool> held{false}, release{false};
  std::thread other([&] {
    qrx_mutex_lock(byOther);
    held = true;
    while (!release)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    qrx_mutex_unlock(byOther);
  });
  while (!held)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  qrx_mutex_lock(bySelf);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Should a lock wait after all, the child ends instead of hanging.
    alarm(10);
    // The forking thread has a new id in the child: the mutex it took is no longer its own.
    int code = qrx_mutex_unlock(bySelf) != 0 ? 0 : 1;
    for (qrx_mutex *mutex : {byOther, bySelf}) {
      if (qrx_mutex_reset(mutex) != 0 || qrx_mutex_lock(mutex) != 0 || qrx_mutex_lock(mutex) != 0 ||
          qrx_mutex_unlock(mutex) != 0 || qrx_mutex_unlock(mutex) != 0)
        code = 2;
    }
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  qrx_mutex_unlock(bySelf);
  release = true;
  other.join();
  EXPECT_EQ(qrx_mutex_reset(nullptr), -1);
  EXPECT_EQ(qrx_mutex_close(byOther), 0);
  EXPECT_EQ(qrx_mutex_close(bySelf), 0);
}

} // namespace

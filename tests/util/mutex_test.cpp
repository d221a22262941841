#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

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

TEST(Mutex, CloseNull) { EXPECT_EQ(qrx_mutex_close(nullptr), -1); }

} // namespace

// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include "util/clock.h"

namespace {

TEST(Clock, TimeLeft) {
  struct {
    uint64_t start;
    int limit;
    uint64_t now;
    int64_t left;
  } cases[] = {
      {1000, 0, 999999, 0},  // no limit
      {1000, -5, 999999, 0}, // no limit
      {1000, 2, 1000, 2000}, // all of it
      {1000, 2, 2999, 1},    // the last millisecond
      {1000, 2, 3000, -1},   // reached
      {1000, 2, 90000, -1},  // long past
  };
  for (const auto &c : cases)
    EXPECT_EQ(qrx_time_left(qrx_deadline(c.start, c.limit), c.now), c.left)
        << c.start << " " << c.limit << " " << c.now;
}

TEST(Clock, Monotonic) {
  uint64_t a = qrx_clock_ms();
  uint64_t b = qrx_clock_ms();
  EXPECT_LE(a, b);
}

} // namespace

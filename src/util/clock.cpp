// SPDX-License-Identifier: MIT
#include "util/clock.h"

#include <ctime>

uint64_t qrx_clock_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

uint64_t qrx_deadline(uint64_t start_ms, int limit_s) {
  if (limit_s <= 0)
    return 0;
  // Widened before the multiplication, as 5000000 s make 5000000000 ms, more than 32 bits hold.
  return start_ms + static_cast<uint64_t>(limit_s) * 1000u;
}

int64_t qrx_time_left(uint64_t deadline, uint64_t now_ms) {
  if (deadline == 0)
    return 0;
  // Equality must count as passed: a difference of 0 would read as no deadline.
  if (now_ms >= deadline)
    return -1;
  return static_cast<int64_t>(deadline - now_ms);
}

// SPDX-License-Identifier: MIT
// The millisecond clock and the one place where time left before a deadline is computed.
#pragma once
#include <cstdint>

// Milliseconds of a monotonic clock; it counts while the thread blocks.
uint64_t qrx_clock_ms();

// The deadline for a limit of limit_s seconds counted from start_ms; 0 (no deadline) when the
// limit is 0 or less.
uint64_t qrx_deadline(uint64_t start_ms, int limit_s);

// Milliseconds left before deadline at now_ms: 0 when there is no deadline, a negative number
// when it has passed (or is reached exactly), otherwise the positive time left.
int64_t qrx_time_left(uint64_t deadline, uint64_t now_ms);

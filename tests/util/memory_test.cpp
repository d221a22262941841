#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "util/memory.h"
#include "util/strings.h"

namespace {

const size_t kMiB = 1024 * 1024;

struct GrowCase {
  size_t need, capacity, limit, expected;
};

TEST(Grown, DoublesJumpsPastOneMebibyteAndStopsAtTheLimit) {
  const GrowCase cases[] = {
      {100, 64, SIZE_MAX, 128},              // doubled
      {1000, 64, SIZE_MAX, 1000},            // need beyond the double
      {10, 0, SIZE_MAX, 10},                 // a first block
      {kMiB + 1, kMiB, SIZE_MAX, 32 * kMiB}, // jump to a mapped block
      {33 * kMiB, 32 * kMiB, SIZE_MAX, 64 * kMiB},
      {140, 128, 150, 150}, // capped
      {200, 128, 199, 0},   // need beyond the limit
      {SIZE_MAX, SIZE_MAX / 2 + 1, SIZE_MAX, SIZE_MAX},
  };
  for (const GrowCase &c : cases)
    EXPECT_EQ(qrx_mem_grown(c.need, c.capacity, c.limit), c.expected)
        << c.need << " in " << c.capacity << " up to " << c.limit;
}

} // namespace

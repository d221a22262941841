// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "util/buffer.h"
#include "util/strings.h"
#include "util/test_hooks.h"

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
    EXPECT_EQ(qrx_buf_grown(c.need, c.capacity, c.limit), c.expected)
        << c.need << " in " << c.capacity << " up to " << c.limit;
}

struct Step {
  size_t add;      // bytes appended
  bool ok;         // whether they fit
  size_t capacity; // the capacity afterwards
};

struct GrowthCase {
  const char *name;
  size_t limit, first;
  bool leap;
  std::vector<Step> steps;
};

// A buffer holds exactly what was added, terminated, and grows as its setting says; what does not
// fit leaves it as it was.
TEST(Buffer, GrowsByItsSettingUpToItsLimit) {
  const GrowthCase cases[] = {
      {"doubles from its first block",
       SIZE_MAX,
       8,
       false,
       {{5, true, 8}, {5, true, 16}, {20, true, 32}}},
      {"takes what the first add needs", SIZE_MAX, 0, false, {{3, true, 3}, {10, true, 13}}},
      {"stops at its limit", 100, 8, false, {{60, true, 60}, {40, true, 100}, {1, false, 100}}},
      {"a first block beyond the limit", 4, 16, false, {{0, true, 4}, {4, true, 4}, {1, false, 4}}},
      {"leaps once from the first block to the limit",
       1000,
       10,
       true,
       {{8, true, 10}, {5, true, 1000}, {987, true, 1000}, {1, false, 1000}}},
      {"a first add past the first block grows by the rule",
       1000,
       10,
       true,
       {{50, true, 50}, {60, true, 110}}},
  };
  for (const GrowthCase &c : cases) {
    SCOPED_TRACE(c.name);
    QrxBuffer buf;
    qrx_buf_init(&buf, c.limit, c.first, c.leap);
    EXPECT_EQ(qrx_buf_ptr(&buf), nullptr);
    std::string expected;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step &step = c.steps[i];
      const std::string bytes(step.add, static_cast<char>('a' + i));
      EXPECT_EQ(qrx_buf_addn(&buf, bytes.data(), bytes.size()), step.ok) << "step " << i;
      if (step.ok)
        expected += bytes;
      EXPECT_EQ(qrx_buf_capacity(&buf), step.capacity) << "step " << i;
      ASSERT_EQ(qrx_buf_len(&buf), expected.size());
      ASSERT_NE(qrx_buf_ptr(&buf), nullptr);
      EXPECT_EQ(std::string(qrx_buf_ptr(&buf)), expected) << "step " << i;
    }
  }
}

TEST(Buffer, HandsOverItsBlockAndStartsAgain) {
  QrxBuffer buf;
  qrx_buf_init(&buf, 64, 16);
  ASSERT_TRUE(qrx_buf_add(&buf, "request"));
  ASSERT_TRUE(qrx_buf_room(&buf, 4));
  std::memcpy(qrx_buf_tail(&buf), " one", 4);
  qrx_buf_wrote(&buf, 4);
  const char *block = qrx_buf_ptr(&buf);
  QrxText taken = qrx_buf_take(&buf);
  EXPECT_EQ(taken.get(), block); // no copy
  EXPECT_STREQ(taken.get(), "request one");
  EXPECT_EQ(qrx_buf_ptr(&buf), nullptr);
  EXPECT_EQ(qrx_buf_len(&buf), 0u);
  EXPECT_EQ(qrx_buf_take(&buf), nullptr);

  // After a take it grows again as it was set; a reset keeps the block.
  ASSERT_TRUE(qrx_buf_add(&buf, "two"));
  EXPECT_EQ(qrx_buf_capacity(&buf), 16u);
  qrx_buf_reset(&buf);
  EXPECT_STREQ(qrx_buf_ptr(&buf), "");
  EXPECT_EQ(qrx_buf_capacity(&buf), 16u);
  EXPECT_FALSE(qrx_buf_add(&buf, std::string(65, 'x').c_str()));
  EXPECT_FALSE(qrx_buf_room(&buf, SIZE_MAX));
  EXPECT_STREQ(qrx_buf_ptr(&buf), "");
}

// A buffer whose final length is known takes a block of exactly that size, and leaps no more.
TEST(Buffer, ReserveTakesExactlyTheLengthKnown) {
  QrxBuffer buf;
  qrx_buf_init(&buf, 1000, 8, true);
  ASSERT_TRUE(qrx_buf_add(&buf, "abcdef"));
  EXPECT_FALSE(qrx_buf_reserve(&buf, 5));    // below the text
  EXPECT_FALSE(qrx_buf_reserve(&buf, 1001)); // beyond the limit
  EXPECT_EQ(qrx_buf_capacity(&buf), 8u);
  ASSERT_TRUE(qrx_buf_reserve(&buf, 40));
  EXPECT_EQ(qrx_buf_capacity(&buf), 40u);
  EXPECT_STREQ(qrx_buf_ptr(&buf), "abcdef");
  const char *block = qrx_buf_ptr(&buf);
  ASSERT_TRUE(qrx_buf_add(&buf, std::string(34, 'x').c_str()));
  EXPECT_EQ(qrx_buf_ptr(&buf), block); // filled whole without a move
  // Past it, the rule grows it (no leap to the limit).
  ASSERT_TRUE(qrx_buf_add(&buf, "y"));
  EXPECT_EQ(qrx_buf_capacity(&buf), 80u);
}

TEST(Buffer, KeepsItsTextWhenMemoryRunsOut) {
  if (!qrx_test_torture_available())
    GTEST_SKIP() << "built without the torture hooks";
  QrxBuffer buf;
  qrx_buf_init(&buf, 1000, 10, true);
  qrx_test_torture_arm(1, QRX_TORTURE_HEAP);
  EXPECT_FALSE(qrx_buf_add(&buf, "abc"));
  EXPECT_EQ(qrx_buf_ptr(&buf), nullptr);
  qrx_test_torture_disarm();
  ASSERT_TRUE(qrx_buf_add(&buf, "abcdefgh"));

  // A leap that cannot be had falls back to the rule; when that fails too, nothing changes.
  qrx_test_torture_arm(1, QRX_TORTURE_HEAP);
  EXPECT_TRUE(qrx_buf_add(&buf, "ijk"));
  qrx_test_torture_disarm();
  EXPECT_EQ(qrx_buf_capacity(&buf), 20u);
  qrx_test_torture_arm(1, QRX_TORTURE_HEAP, true);
  EXPECT_FALSE(qrx_buf_addn(&buf, "0123456789", 10));
  qrx_test_torture_disarm();
  EXPECT_EQ(qrx_buf_capacity(&buf), 20u);
  EXPECT_STREQ(qrx_buf_ptr(&buf), "abcdefghijk");
}

} // namespace

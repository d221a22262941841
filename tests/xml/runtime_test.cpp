// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

#include "util/memory.h"
#include "util/test_hooks.h"
#include "xml/output.h"
#include "xml/runtime.h"

using namespace xercesc;

namespace {

class Runtime : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_EQ(qrx_xml_init(), 0); }
  void TearDown() override { qrx_xml_terminate(); }
};

void write(BufferFormatTarget &target, size_t count, char byte) {
  std::string bytes(count, byte);
  target.writeChars(reinterpret_cast<const XMLByte *>(bytes.data()), count, nullptr);
}

TEST_F(Runtime, TargetGrowsInBlocks) {
  BufferFormatTarget target;
  EXPECT_EQ(target.capacity(), 8192u);
  // Exactly full without growing, so the capacity does not count the terminator.
  write(target, 8192, 'a');
  EXPECT_EQ(target.capacity(), 8192u);
  EXPECT_EQ(std::string(target.text()), std::string(8192, 'a'));
  // The 8193rd byte no longer fits and adds a block: 8192 + 8192 = 16384.
  write(target, 1, 'b');
  EXPECT_EQ(target.capacity(), 16384u);
  EXPECT_EQ(target.length(), 8193u);

  BufferFormatTarget once;
  write(once, 16384, 'c');
  // One write of 16384 into an empty target gives 8192 + 16384 = 24576.
  EXPECT_EQ(once.capacity(), 24576u);
  EXPECT_EQ(std::string(once.text()).size(), 16384u);

  // A reset empties the text but keeps the grown block.
  target.reset();
  EXPECT_STREQ(target.text(), "");
  EXPECT_EQ(target.capacity(), 16384u);
  write(target, 3, 'd');
  EXPECT_STREQ(target.text(), "ddd");
}

TEST_F(Runtime, BufferIdsCountAcrossRestart) {
  std::string prefix = std::to_string(getpid()) + "_";
  char *first = qrx_xml_buffer_id();
  char *second = qrx_xml_buffer_id();
  ASSERT_TRUE(first && second);
  ASSERT_EQ(std::string(first).rfind(prefix, 0), 0u);
  unsigned long a = std::stoul(std::string(first).substr(prefix.size()));
  unsigned long b = std::stoul(std::string(second).substr(prefix.size()));
  EXPECT_EQ(b, a + 1);
  delete[] first;
  delete[] second;

  // Pairs with SetUp's init; TearDown then pairs with the init below. The counter must outlive the
  // restart, so the third id follows the second.
  qrx_xml_terminate();
  ASSERT_EQ(qrx_xml_init(), 0);
  char *third = qrx_xml_buffer_id();
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(std::string(third), prefix + std::to_string(b + 1));
  delete[] third;
}

TEST_F(Runtime, TranscodeOneCharacterPerByte) {
  EXPECT_EQ(qrx_xml_transcode(nullptr), nullptr);
  XMLCh *empty = qrx_xml_transcode("");
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty[0], 0);
  delete[] empty;

  std::string text;
  // Bytes run from 1 to 255 and skip 0, which would end the string early.
  for (int i = 0; i < 20000; ++i)
    text += static_cast<char>(1 + i % 255);
  XMLCh *wide = qrx_xml_transcode(text.c_str());
  ASSERT_NE(wide, nullptr);
  // Bytes widen as unsigned: 0xE9 must give 0x00E9, not a sign-extended 0xFFE9.
  for (size_t i = 0; i < text.size(); ++i)
    ASSERT_EQ(wide[i], static_cast<unsigned char>(text[i])) << i;
  EXPECT_EQ(wide[text.size()], 0);
  delete[] wide;
}

TEST(RuntimeStart, FailureHoldsNothing) {
  qrx_test_fail_xml_init(true);
  EXPECT_EQ(qrx_xml_init(), -1);
  // Cleared before the next init, which would otherwise fail as well. The failed start gets no
  // terminate.
  qrx_test_fail_xml_init(false);
  ASSERT_EQ(qrx_xml_init(), 0);
  qrx_xml_terminate();
}

} // namespace

#include <gtest/gtest.h>

#include <ctime>
#include <regex>
#include <string>

#include "tempdir.h"
#include "util/log.h"
#include "util/memory.h"

namespace {

TEST(Log, LineLayoutAndTags) {
  TempDir dir;
  std::string path = dir.file("q.log");
  qrx_log(path.c_str(), 7, "Invalid Manager hostname syntax", "host:", 1);
  qrx_log(path.c_str(), 7, "Message only", "", 2);
  qrx_log(path.c_str(), 7, "Null text", nullptr, 4);
  qrx_log(path.c_str(), 7, nullptr, "text only", 5);
  qrx_log(path.c_str(), 7, "reply", "1_2", 6);
  qrx_log(path.c_str(), 7, "detail", nullptr, 7);
  qrx_log(path.c_str(), 7, "info", nullptr, 3);
  std::string head = R"(\[\d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d\] )";
  std::regex expected(head + R"(\[Err!\] Invalid Manager hostname syntax host:\n)" + //
                      head + R"(\[Warn\] Message only\n)" +                           //
                      head + R"(\[\?\?\?\?\] Null text\n)" +                          //
                      head + R"(\[Req \]  text only\n)" +                             //
                      head + R"(\[Rep \] reply 1_2\n)" +                              //
                      head + R"(\[Inf\+\] detail\n)" +                                //
                      head + R"(\[Inf \] info\n)");
  std::string content = read_file(path);
  EXPECT_TRUE(std::regex_match(content, expected)) << content;
  EXPECT_EQ(file_mode(path), 0600);
}

TEST(Log, ConfiguredLevelFilters) {
  TempDir dir;
  std::string path = dir.file("q.log");
  for (int configured : {0, -1, 5}) {
    for (int level : {1, 2, 5, 6})
      qrx_log(path.c_str(), configured, "m", std::to_string(configured).c_str(), level);
  }
  qrx_log(nullptr, 7, "no path", nullptr, 1);
  std::string content = read_file(path);
  // Only the configured level 5 lets lines through, and not the one of level 6.
  EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 3) << content;
  EXPECT_EQ(content.find("[Rep ]"), std::string::npos);
}

TEST(Log, AppendsAndRecreates) {
  TempDir dir;
  std::string path = dir.file("q.log");
  write_file(path, "kept\n");
  qrx_log(path.c_str(), 1, "one", nullptr, 1);
  EXPECT_EQ(read_file(path).substr(0, 5), "kept\n");
  std::remove(path.c_str());
  qrx_log(path.c_str(), 1, "two", nullptr, 1);
  EXPECT_NE(read_file(path).find("two"), std::string::npos);
}

TEST(Log, TimestampIsLocalTime) {
  struct tm parts {};
  parts.tm_year = 2027 - 1900;
  parts.tm_mon = 2;
  parts.tm_mday = 5;
  parts.tm_hour = 7;
  parts.tm_min = 4;
  parts.tm_sec = 9;
  parts.tm_isdst = -1;
  char *text = qrx_time_text(mktime(&parts));
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "05 Mar 2027 07:04:09");
  qrx_mem_free(text);
}

} // namespace

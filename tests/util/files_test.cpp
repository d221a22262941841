#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "tempdir.h"
#include "util/files.h"
#include "util/memory.h"

namespace {

std::string read_back(const std::string &path) {
  size_t length = 0;
  char *text = qrx_file_read(path.c_str(), &length);
  std::string result = text ? std::string(text, length) : std::string("<null>");
  qrx_mem_free(text);
  return result;
}

TEST(Files, RoundTripsBytesExactly) {
  TempDir dir;
  std::string content;
  for (int i = 0; i < 20000; ++i)
    content += static_cast<char>(1 + i % 255); // every byte but NUL, CR LF included
  ASSERT_EQ(qrx_file_write(dir.path().c_str(), "big.xml", content.c_str()), 0);
  EXPECT_EQ(read_file(dir.file("big.xml")), content);
  EXPECT_EQ(read_back(dir.file("big.xml")), content);
  EXPECT_EQ(file_mode(dir.file("big.xml")), 0600);
}

TEST(Files, WriteEmptiesAnExistingFile) {
  TempDir dir;
  write_file(dir.file("f"), "a much longer old content");
  ASSERT_EQ(qrx_file_write(nullptr, dir.file("f").c_str(), "new"), 0);
  EXPECT_EQ(read_file(dir.file("f")), "new");
}

TEST(Files, EmptyOrMissingGivesNull) {
  TempDir dir;
  write_file(dir.file("empty"), "");
  EXPECT_EQ(read_back(dir.file("empty")), "<null>");
  EXPECT_EQ(read_back(dir.file("missing")), "<null>");
}

TEST(Files, PathJoin) {
  struct {
    const char *dir;
    const char *name;
    const char *path;
  } cases[] = {{nullptr, "a.xml", "a.xml"},
               {"/tmp/d", "a.xml", "/tmp/d/a.xml"},
               {"/tmp/d/", "a.xml", "/tmp/d/a.xml"},
               {"", "a.xml", "/a.xml"}};
  for (const auto &c : cases) {
    char *path = qrx_file_path(c.dir, c.name);
    ASSERT_NE(path, nullptr);
    EXPECT_STREQ(path, c.path);
    qrx_mem_free(path);
  }
}

TEST(Files, WriteFailures) {
  TempDir dir;
  std::string missing = dir.file("no/such/dir");
  EXPECT_EQ(qrx_file_write(missing.c_str(), "x.xml", "text"), -ENOENT);
  EXPECT_EQ(qrx_file_write(dir.path().c_str(), "x.xml", nullptr), -1);
  EXPECT_EQ(qrx_file_write(dir.path().c_str(), nullptr, "text"), -1);
  bool exists = true;
  read_file(dir.file("x.xml"), &exists);
  EXPECT_FALSE(exists);
}

} // namespace

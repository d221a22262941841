// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "listener.h"
#include "mounted_folder.h"
#include "tempdir.h"
#include "util/clock.h"
#include "util/files.h"
#include "util/memory.h"

namespace {

std::string read_back(const std::string &path) {
  size_t length = 0;
  QrxText text = qrx_file_read(path.c_str(), &length);
  return text ? std::string(text.get(), length) : std::string("<null>");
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
    QrxText path = qrx_file_path(c.dir, c.name);
    ASSERT_NE(path, nullptr);
    EXPECT_STREQ(path.get(), c.path);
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

// Standard input that breaks off with an error after some data (a connection reset by its peer)
// gives no text: the part before the error is not the whole request.
TEST(Files, AReadErrorIsNotTheEndOfTheFile) {
  wire::Listener listener(1);
  ASSERT_TRUE(listener.ok());
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(listener.port());
  int reader = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(connect(reader, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
  int peer = listener.accept(5000);
  ASSERT_GE(peer, 0);
  const std::string part(20000, 'p');
  ASSERT_EQ(write(peer, part.data(), part.size()), static_cast<ssize_t>(part.size()));
  linger reset{1, 0};
  setsockopt(peer, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  close(peer);
  usleep(50 * 1000); // the reset arrives behind the data

  int saved = dup(STDIN_FILENO);
  dup2(reader, STDIN_FILENO);
  size_t length = 0;
  QrxText text = qrx_file_read(nullptr, &length);
  dup2(saved, STDIN_FILENO);
  close(saved);
  close(reader);
  EXPECT_EQ(text, nullptr) << length << " bytes passed for the whole input";
}

// A device that takes nothing fails the write, and neither it nor a link to it is removed.
TEST(Files, AWriteToAFullDeviceFails) {
  TempDir dir;
  std::string link = dir.file("reply.xml");
  ASSERT_EQ(::symlink("/dev/full", link.c_str()), 0);
  EXPECT_EQ(qrx_file_write(nullptr, "/dev/full", "text"), -ENOSPC);
  EXPECT_EQ(qrx_file_write(dir.path().c_str(), "reply.xml", "text"), -ENOSPC);
  EXPECT_TRUE(is_full_device("/dev/full"));
  struct stat info {};
  ASSERT_EQ(::lstat(link.c_str(), &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode));
  EXPECT_EQ(qrx_file_write(nullptr, "/dev/null", "text"), 0);
}

// On a disk that fills up, a file this call created is removed, one that was there is left empty,
// and a file written whole before is not touched.
TEST(Files, AFullDiskLeavesNoPartOfAFile) {
  MountedFolder disk(MountedFolder::kSmallDisk, 64 * 1024);
  if (!disk.ready())
    GTEST_SKIP() << disk.reason();
  const std::string small(8 * 1024, 's');
  const std::string big(256 * 1024, 'b');
  ASSERT_EQ(qrx_file_write(disk.path().c_str(), "whole", small.c_str()), 0);
  ASSERT_TRUE(write_file(disk.file("old"), "old content"));
  EXPECT_EQ(qrx_file_write(disk.path().c_str(), "new", big.c_str()), -ENOSPC);
  EXPECT_FALSE(exists(disk.file("new")));
  EXPECT_EQ(qrx_file_write(disk.path().c_str(), "old", big.c_str()), -ENOSPC);
  bool found = false;
  EXPECT_EQ(read_file(disk.file("old"), &found), "");
  EXPECT_TRUE(found);
  EXPECT_EQ(read_file(disk.file("whole")), small);
}

TEST(Files, AReadOnlyFolderTakesNoFile) {
  MountedFolder folder(MountedFolder::kReadOnly);
  if (!folder.ready())
    GTEST_SKIP() << folder.reason();
  EXPECT_EQ(qrx_file_write(folder.path().c_str(), "x.xml", "text"), -EROFS);
  EXPECT_FALSE(exists(folder.file("x.xml")));
}

} // namespace

// A pipe or FIFO without a reader: the write fails, and neither SIGPIPE (which would end the
// process) nor a wait for a reader that never comes holds the caller.
TEST(Files, APipeWithoutAReaderFailsTheWriteAndRaisesNoSignal) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  close(ends[0]);
  EXPECT_EQ(qrx_file_write_all(ends[1], "x", 1), -EPIPE);
  close(ends[1]);
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));

  TempDir dir;
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
  EXPECT_EQ(qrx_file_write(dir.path().c_str(), "fifo", "text"), -ENXIO);
  struct stat info;
  ASSERT_EQ(lstat(dir.file("fifo").c_str(), &info), 0);
  EXPECT_TRUE(S_ISFIFO(info.st_mode));
}

namespace {

// Seconds since start.
double since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Reads path (standard input for null) with a deadline of 300 ms: the end, and the time taken.
QrxFileEnd read_late(const char *path, double *took) {
  const auto start = std::chrono::steady_clock::now();
  QrxFileEnd end = QrxFileEnd::kDone;
  QrxText text = qrx_file_read(path, nullptr, qrx_clock_ms() + 300, SIZE_MAX, &end);
  *took = since(start);
  EXPECT_FALSE(text);
  return end;
}

} // namespace

// What nobody writes is waited on until the deadline and no longer: a FIFO without a writer,
// standard input as a pipe whose writer stays silent.
TEST(Files, AReadEndsAtItsDeadline) {
  TempDir dir;
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
  double took = 0;
  EXPECT_EQ(read_late(dir.file("fifo").c_str(), &took), QrxFileEnd::kLate);
  EXPECT_GE(took, 0.29);
  EXPECT_LT(took, 1.3);

  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  const int saved = dup(0);
  dup2(ends[0], 0);
  EXPECT_EQ(read_late(nullptr, &took), QrxFileEnd::kLate);
  dup2(saved, 0);
  close(saved);
  close(ends[0]);
  close(ends[1]);
  EXPECT_LT(took, 1.3);

  // A writer that comes before the deadline is read to its end.
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const int fd = open(dir.file("fifo").c_str(), O_WRONLY);
    EXPECT_EQ(write(fd, "late but whole", 14), 14);
    close(fd);
  });
  size_t length = 0;
  QrxText text = qrx_file_read(dir.file("fifo").c_str(), &length, qrx_clock_ms() + 5000);
  writer.join();
  ASSERT_TRUE(text);
  EXPECT_EQ(std::string(text.get(), length), "late but whole");
}

// A reader that takes nothing holds a write (on a descriptor that does not block, as the library
// opens them) until its deadline, which then fails with ETIMEDOUT.
TEST(Files, AWriteEndsAtItsDeadline) {
  TempDir dir;
  const int reader = stalled_fifo(dir.file("fifo"));
  ASSERT_GE(reader, 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(qrx_file_write(dir.path().c_str(), "fifo", "text", qrx_clock_ms() + 300), -ETIMEDOUT);
  EXPECT_GE(since(start), 0.29);
  EXPECT_LT(since(start), 1.3);
  close(reader);

  // A deadline already passed still takes what the reader has room for at once.
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_NONBLOCK), 0);
  EXPECT_EQ(qrx_file_write_all(ends[1], "now", 3, qrx_clock_ms() - 1), 0);
  const std::string big(1 << 20, 'b');
  EXPECT_EQ(qrx_file_write_all(ends[1], big.data(), big.size(), qrx_clock_ms() - 1), -ETIMEDOUT);
  close(ends[0]);
  close(ends[1]);
}

// A text longer than the bound is refused: a regular file before a byte of it is read, a stream
// once it has passed the bound.
TEST(Files, ATextPastTheBoundIsRefused) {
  TempDir dir;
  write_file(dir.file("at"), std::string(100, 'a'));
  write_file(dir.file("past"), std::string(101, 'a'));
  QrxFileEnd end = QrxFileEnd::kFailed;
  EXPECT_TRUE(qrx_file_read(dir.file("at").c_str(), nullptr, 0, 100, &end));
  EXPECT_EQ(end, QrxFileEnd::kDone);
  EXPECT_FALSE(qrx_file_read(dir.file("past").c_str(), nullptr, 0, 100, &end));
  EXPECT_EQ(end, QrxFileEnd::kTooLong);

  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  const std::string stream(20000, 's');
  ASSERT_EQ(write(ends[1], stream.data(), stream.size()), 20000);
  close(ends[1]);
  const int saved = dup(0);
  dup2(ends[0], 0);
  close(ends[0]);
  EXPECT_FALSE(qrx_file_read(nullptr, nullptr, 0, 10000, &end));
  dup2(saved, 0);
  close(saved);
  EXPECT_EQ(end, QrxFileEnd::kTooLong);
}

// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <regex>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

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
  std::string head =
      R"(\[\d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d\] )";
  std::regex expected(head + R"(\[Err!\] Invalid Manager hostname syntax host:\n)" + //
                      head + R"(\[Warn\] Message only\n)" +                          //
                      head + R"(\[\?\?\?\?\] Null text\n)" +                         //
                      head + R"(\[Req \]  text only\n)" +                            //
                      head + R"(\[Rep \] reply 1_2\n)" +                             //
                      head + R"(\[Inf\+\] detail\n)" +                               //
                      head + R"(\[Inf \] info\n)");
  std::string content = read_file(path);
  EXPECT_TRUE(std::regex_match(content, expected)) << content;
  EXPECT_EQ(file_mode(path), 0600);
}

// A quoted text cannot write a line of its own: its control characters become escapes, in the
// text and in a message that quotes a name, and the rest of it is left as it was.
TEST(Log, ControlCharactersAreEscaped) {
  struct Case {
    const char *message;
    const char *text;
    const char *shown;
  };
  const Case cases[] = {
      {"Cannot open request file", "a\n[01 Jan 2030 00:00:00] [Err!] forged",
       "Cannot open request file a\\n[01 Jan 2030 00:00:00] [Err!] forged"},
      {"Host h\r\nx not responding", nullptr, "Host h\\r\\nx not responding"},
      {"m", "tab\tesc\x1b[2Jdel\x7f\x01", "m tab\\x09esc\\x1B[2Jdel\\x7F\\x01"},
      {"m", "caf\xe9 back\\slash", "m caf\xe9 back\\slash"},
  };
  for (const Case &each : cases) {
    TempDir dir;
    std::string path = dir.file("q.log");
    qrx_log(path.c_str(), 7, each.message, each.text, 1);
    std::string content = read_file(path);
    EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 1) << content;
    EXPECT_EQ(content.find('\r'), std::string::npos) << content;
    EXPECT_EQ(content.substr(content.find("[Err!] ") + 7), std::string(each.shown) + "\n");
  }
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
  QrxText text = qrx_time_text(mktime(&parts));
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text.get(), "05 Mar 2027 07:04:09");
}

void on_signal(int) {}

// Interrupts one thread every 100 microseconds with a handler installed without SA_RESTART, so
// that its blocking writes return early (EINTR, or a count short of what was asked).
class SignalStorm {
public:
  explicit SignalStorm(pthread_t target) {
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR1, &action, &saved_);
    thread_ = std::thread([this, target] {
      while (!stop_) {
        pthread_kill(target, SIGUSR1);
        usleep(100);
      }
    });
  }
  ~SignalStorm() {
    stop_ = true;
    thread_.join();
    sigaction(SIGUSR1, &saved_, nullptr);
  }

private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
  struct sigaction saved_ {};
};

// The lines of a log's content, each with its 30-character head taken off; a line whose head is
// malformed is kept whole, marked with "!".
std::vector<std::string> bodies(const std::string &content) {
  static const std::regex head(R"(\[\d\d \w{3} \d{4} \d\d:\d\d:\d\d\] \[Err!\] )");
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < content.size()) {
    size_t end = content.find('\n', at);
    std::string line = content.substr(at, end == std::string::npos ? end : end - at);
    at = end == std::string::npos ? content.size() : end + 1;
    bool headed = line.size() >= 30 && std::regex_match(line.substr(0, 30), head);
    lines.push_back(headed ? line.substr(30) : "!" + line);
  }
  return lines;
}

// Lines larger than the pipe, written while the reader takes 4 KiB at a time and the writer is
// interrupted again and again, all arrive whole and in order.
TEST(Log, ALineReachesASlowPipeWhole) {
  TempDir dir;
  std::string fifo = dir.file("log.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Read and write, so that the reader never sees the end between two lines.
  int reader = open(fifo.c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  std::atomic<bool> written{false};
  std::string received;
  std::thread slow([&] {
    char chunk[4096];
    for (;;) {
      struct pollfd one = {reader, POLLIN, 0};
      if (poll(&one, 1, 200) <= 0) {
        if (written)
          break;
        continue;
      }
      ssize_t n = read(reader, chunk, sizeof chunk);
      if (n > 0)
        received.append(chunk, static_cast<size_t>(n));
      usleep(200);
    }
  });
  std::vector<std::string> expected;
  {
    SignalStorm storm(pthread_self());
    for (int i = 0; i < 12; ++i) {
      std::string text = std::to_string(i) + std::string(150 * 1024 + i * 977, 'a' + i);
      qrx_log(fifo.c_str(), 1, "line", text.c_str(), 1);
      expected.push_back("line " + text);
    }
  }
  written = true;
  slow.join();
  close(reader);
  std::vector<std::string> got = bodies(received);
  EXPECT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < std::min(got.size(), expected.size()); ++i)
    EXPECT_TRUE(got[i] == expected[i]) << "line " << i << " is " << got[i].size() << " bytes";
}

// Processes that share one log file each append whole lines: none is lost, none is mixed with
// another.
TEST(Log, ProcessesSharingALogNeverMixLines) {
  TempDir dir;
  std::string path = dir.file("shared.log");
  const int processes = 6;
  const int lines = 300;
  std::vector<pid_t> children;
  for (int p = 0; p < processes; ++p) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int i = 0; i < lines; ++i) {
        std::string text = std::to_string(p) + "-" + std::to_string(i) + ":" +
                           std::string(static_cast<size_t>(100 + (i * 37 + p * 101) % 3900), 'x');
        qrx_log(path.c_str(), 1, "from", text.c_str(), 1);
      }
      _exit(0);
    }
    children.push_back(child);
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::set<std::string> seen;
  for (const std::string &body : bodies(read_file(path))) {
    std::smatch m;
    static const std::regex shape(R"(from (\d+)-(\d+):(x+))");
    ASSERT_TRUE(std::regex_match(body, m, shape)) << body.substr(0, 80);
    int p = std::stoi(m[1]), i = std::stoi(m[2]);
    EXPECT_EQ(m[3].length(), 100 + (i * 37 + p * 101) % 3900);
    EXPECT_TRUE(seen.insert(m[1].str() + "-" + m[2].str()).second);
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(processes * lines));
}

} // namespace

// A log that is a FIFO nobody reads costs the line, never the call: opening it must not wait for a
// reader.
TEST(Log, AFifoWithoutAReaderDoesNotHoldTheCall) {
  TempDir dir;
  const std::string fifo = dir.file("log");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  qrx_log(fifo.c_str(), 6, "Reply from Manager, id", "1_1", QRX_LOG_REPLY);
  struct stat info;
  ASSERT_EQ(lstat(fifo.c_str(), &info), 0);
  EXPECT_TRUE(S_ISFIFO(info.st_mode));
}

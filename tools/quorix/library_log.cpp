// SPDX-License-Identifier: MIT
#include "library_log.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "quorix.h"

namespace cli {

namespace {

// The level at which the library logs each step of a call.
const int kStepLevel = 7;
const char kErrorTag[] = "] [Err!] ";

long long now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

} // namespace

std::string last_error(const std::string &text) {
  const size_t at = text.rfind(kErrorTag);
  if (at == std::string::npos)
    return "";
  const size_t begin = at + sizeof kErrorTag - 1;
  const size_t end = text.find('\n', begin);
  return text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

bool LibraryLog::point(const std::string &path, int level) {
  if (session_)
    return quorixSessionSetLogFile(session_, path.c_str()) == 0 &&
           quorixSessionSetLogLevel(session_, level) == 0;
  return quorixSetLogFile(path.c_str()) == 0 && quorixSetLogLevel(level) == 0;
}

bool LibraryLog::open(const std::string &path, int level, bool verbose, QuorixSession *session) {
  began_ = now_us();
  verbose_ = verbose;
  session_ = session;
  if (!path.empty()) {
    struct stat st {};
    start_ = stat(path.c_str(), &st) == 0 ? st.st_size : 0;
    path_ = path;
    return point(path_, level);
  }
  const char *base = std::getenv("TMPDIR");
  dir_ = std::string(base && *base ? base : "/tmp") + "/quorix.XXXXXX";
  if (!mkdtemp(&dir_[0])) {
    dir_.clear();
    return false;
  }
  path_ = dir_ + "/log";
  if (verbose) {
    // Opened for reading and writing, the FIFO never blocks the library's open, and its lines
    // wait in it until they are read.
    if (mkfifo(path_.c_str(), 0600) != 0 ||
        (fifo_ = ::open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC)) < 0)
      return false;
    reader_ = std::thread([this] { follow(); });
  }
  return point(path_, verbose ? kStepLevel : 1);
}

// One line of the log: an error line is the reason so far; with verbose it is shown, stripped of
// its date and tag, after the time since the call began.
void LibraryLog::take(const std::string &line) {
  const size_t error = line.find(kErrorTag);
  if (error != std::string::npos)
    reason_ = line.substr(error + sizeof kErrorTag - 1);
  if (!verbose_)
    return;
  size_t text = line.find("] [");
  text = text == std::string::npos ? 0 : line.find("] ", text + 3);
  text = text == std::string::npos ? 0 : text + 2;
  const double seconds = static_cast<double>(now_us() - began_) / 1e6;
  std::fprintf(stderr, "* %.3f s %s\n", seconds, line.c_str() + text);
}

void LibraryLog::follow() {
  char buffer[4096];
  for (;;) {
    pollfd p{fifo_, POLLIN, 0};
    const int ready = poll(&p, 1, 50);
    ssize_t n = ready > 0 ? read(fifo_, buffer, sizeof buffer) : 0;
    if (n > 0) {
      partial_.append(buffer, static_cast<size_t>(n));
      size_t end;
      while ((end = partial_.find('\n')) != std::string::npos) {
        take(partial_.substr(0, end));
        partial_.erase(0, end + 1);
      }
      continue;
    }
    if (n < 0 && errno == EINTR)
      continue;
    // Nothing left to read: once the call is over, every line of it has been read.
    if (stop_.load())
      return;
  }
}

// The lines that the call added to a log file.
void LibraryLog::read_file() {
  int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return;
  if (lseek(fd, start_, SEEK_SET) == start_) {
    std::string text;
    char buffer[65536];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0)
      text.append(buffer, static_cast<size_t>(n));
    size_t begin = 0, end;
    while ((end = text.find('\n', begin)) != std::string::npos) {
      take(text.substr(begin, end - begin));
      begin = end + 1;
    }
  }
  ::close(fd);
}

void LibraryLog::close() {
  if (reader_.joinable()) {
    stop_.store(true);
    reader_.join();
  } else if (!path_.empty() && !verbose_) {
    read_file();
  }
  if (fifo_ >= 0)
    ::close(fifo_);
  fifo_ = -1;
  if (!dir_.empty()) {
    unlink(path_.c_str());
    rmdir(dir_.c_str());
    dir_.clear();
  }
  path_.clear();
}

LibraryLog::~LibraryLog() { close(); }

} // namespace cli

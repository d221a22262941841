// SPDX-License-Identifier: MIT
// The library's log as the command-line client reads it: for the reason of a failure (the host,
// the port and what the system said), and for --verbose, which shows each step of the call on
// standard error as it happens, with the time since the call began.
#pragma once
#include <sys/types.h>

#include <atomic>
#include <string>
#include <thread>

#include "quorix.h"

namespace cli {

// The text of the last error line among the log lines of text, or "".
std::string last_error(const std::string &text);

class LibraryLog {
public:
  // Points the library's log where the client can read it, before the call: the user's log file
  // (path, at the level given), or a file of a private folder at level 1, or with verbose a FIFO
  // at the level of every step, whose lines are shown as they come. Returns false when none of
  // these can be had (the call then goes on without a reason). With a session, that session's
  // log is pointed there instead of the process's.
  bool open(const std::string &path, int level, bool verbose, QuorixSession *session = nullptr);
  // Ends the reading after the call: every line written during the call has been read.
  void close();
  ~LibraryLog();

  // The last error line of the call ("connect to 127.0.0.1 port 1: Connection refused"), or "".
  const std::string &reason() const { return reason_; }

private:
  void take(const std::string &line);
  void read_file();
  void follow();
  bool point(const std::string &path, int level);

  std::string dir_;
  std::string path_;
  off_t start_ = 0;
  bool verbose_ = false;
  QuorixSession *session_ = nullptr;
  int fifo_ = -1;
  std::atomic<bool> stop_{false};
  std::thread reader_;
  std::string partial_;
  std::string reason_;
  long long began_ = 0;
};

} // namespace cli

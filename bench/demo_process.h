// SPDX-License-Identifier: MIT
// The demo Manager as a process of its own, for the benchmark's callers to load.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <string>

// A demo Manager started for the benchmark, answering after delay_ms; stopped when destroyed.
class DemoManagerProcess {
public:
  explicit DemoManagerProcess(int delay_ms);
  ~DemoManagerProcess();
  DemoManagerProcess(const DemoManagerProcess &) = delete;
  DemoManagerProcess &operator=(const DemoManagerProcess &) = delete;

  bool ok() const { return port_ != 0; }
  uint16_t port() const { return port_; }
  // Why it did not start, when not ok().
  const std::string &why() const { return why_; }

private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  std::string why_;
};

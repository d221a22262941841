// SPDX-License-Identifier: MIT
// A listening socket on 127.0.0.1 (or [::1]) with a port that the system picks, and a way to wake
// the thread that waits on it: what the test Managers and the benchmark's Manager all stand on.
#pragma once
#include <cstdint>

namespace wire {

class Listener {
public:
  enum Family { kIpv4, kIpv6 };
  // Listens on 127.0.0.1 (kIpv6: [::1]) with room for backlog waiting connections; ok() tells
  // whether it could.
  explicit Listener(int backlog = 128, Family family = kIpv4);
  ~Listener();
  Listener(const Listener &) = delete;
  Listener &operator=(const Listener &) = delete;

  bool ok() const { return fd_ >= 0 && wake_[0] >= 0; }
  // The errno of the step that failed, when not ok().
  int error() const { return error_; }
  uint16_t port() const { return port_; }
  int fd() const { return fd_; }

  // The next connection (close-on-exec): its descriptor; -1 once woken or when timeout_ms
  // (-1: none) passes first. Interrupted waits and failed accepts are retried.
  int accept(int timeout_ms = -1);
  // Makes every accept, waiting now or to come, return -1. Safe from any thread.
  void wake();

private:
  int fd_ = -1;
  int wake_[2] = {-1, -1};
  uint16_t port_ = 0;
  int error_ = 0;
};

} // namespace wire

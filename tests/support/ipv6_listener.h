// A listening socket on [::1] with a port that the system picks, with the same face as the
// listener on 127.0.0.1 that the test Managers stand on: for tests of Managers reached by IPv6.
#pragma once
#include <cstdint>

class Ipv6Listener {
public:
  explicit Ipv6Listener(int backlog = 128);
  ~Ipv6Listener();
  Ipv6Listener(const Ipv6Listener &) = delete;
  Ipv6Listener &operator=(const Ipv6Listener &) = delete;

  bool ok() const { return fd_ >= 0 && wake_[0] >= 0; }
  // The errno of the step that failed, when not ok().
  int error() const { return error_; }
  uint16_t port() const { return port_; }

  // The next connection (close-on-exec), or -1 once woken or when timeout_ms (-1: none) passes.
  int accept(int timeout_ms = -1);
  // Makes every accept, waiting now or to come, return -1. Safe from any thread.
  void wake();

private:
  int fd_ = -1;
  int wake_[2] = {-1, -1};
  uint16_t port_ = 0;
  int error_ = 0;
};

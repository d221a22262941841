// SPDX-License-Identifier: MIT
// A Manager for many callers at once: listening sockets on 127.0.0.1, each on a port of its own
// with a thread of its own that takes the next connection, reads its request and answers at once
// with one fixed answer. It does as little as a Manager can, so that the callers' own work is what
// the figures show. Callers spread over its ports: every connection to one port takes a local
// port that is not still in TIME_WAIT towards it, and the system's range of local ports (about
// 28,000, each reusable a second after its last use on loopback) would otherwise cap all callers
// together near 28,000 connections a second, whatever the number of threads.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "listener.h"

class InstantManager {
public:
  // answer: the whole HTTP answer to every request; ports: how many listening sockets.
  InstantManager(std::string answer, int ports);
  ~InstantManager();
  InstantManager(const InstantManager &) = delete;
  InstantManager &operator=(const InstantManager &) = delete;

  bool ok() const { return ok_; }
  int ports() const { return static_cast<int>(listeners_.size()); }
  uint16_t port(int i) const { return listeners_[static_cast<size_t>(i)]->port(); }

private:
  void serve(const wire::Listener &listener);

  const std::string answer_;
  std::vector<std::unique_ptr<wire::Listener>> listeners_;
  bool ok_ = true;
  std::vector<std::thread> threads_;
};

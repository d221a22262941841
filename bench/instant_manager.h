// SPDX-License-Identifier: MIT
// A Manager for many callers at once: threads on one listening socket on 127.0.0.1, each taking
// the next connection, reading its request and answering at once with one fixed answer. It does
// as little as a Manager can, so that the callers' own work is what the figures show.
#pragma once
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "listener.h"

class InstantManager {
public:
  // answer: the whole HTTP answer to every request.
  InstantManager(std::string answer, int threads);
  ~InstantManager();
  InstantManager(const InstantManager &) = delete;
  InstantManager &operator=(const InstantManager &) = delete;

  bool ok() const { return listener_.ok(); }
  uint16_t port() const { return listener_.port(); }

private:
  void serve();

  const std::string answer_;
  wire::Listener listener_;
  std::vector<std::thread> threads_;
};

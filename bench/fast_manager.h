// SPDX-License-Identifier: MIT
// A Manager for the benchmark: one thread on 127.0.0.1 that reads each request with plain blocking
// calls and answers it at once with the answer it was last given, then closes. It keeps the bytes
// of the last request, so that the bare exchange can send exactly what the library sent.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "listener.h"

class FastManager {
public:
  FastManager();
  ~FastManager();
  FastManager(const FastManager &) = delete;
  FastManager &operator=(const FastManager &) = delete;

  uint16_t port() const { return listener_.port(); }
  // The whole HTTP answer for the connections to come; the string must outlive them.
  void answer_with(const std::string *answer) { answer_.store(answer); }
  // The exact bytes of the last request read.
  std::string last_request() const;

private:
  void serve();

  wire::Listener listener_;
  std::atomic<const std::string *> answer_{nullptr};
  mutable std::mutex mutex_;
  std::string last_;
  std::thread thread_;
};

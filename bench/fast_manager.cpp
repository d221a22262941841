// SPDX-License-Identifier: MIT
#include "fast_manager.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "wire.h"

FastManager::FastManager() {
  if (!listener_.ok()) {
    errno = listener_.error();
    std::perror("bench manager");
    std::exit(2);
  }
  thread_ = std::thread([this] { serve(); });
}

FastManager::~FastManager() {
  listener_.wake();
  thread_.join();
}

std::string FastManager::last_request() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return last_;
}

void FastManager::serve() {
  for (;;) {
    int fd = listener_.accept();
    if (fd < 0)
      return;
    wire::Request request;
    wire::Read outcome = wire::read_request(fd, &request, 10000);
    const std::string *answer = answer_.load();
    if (outcome == wire::Read::Complete && answer)
      wire::send_all(fd, *answer);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      last_.swap(request.raw);
    }
    close(fd);
  }
}

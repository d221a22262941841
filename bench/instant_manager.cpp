// SPDX-License-Identifier: MIT
#include "instant_manager.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "wire.h"

InstantManager::InstantManager(std::string answer, int threads)
    : answer_(std::move(answer)), listener_(SOMAXCONN) {
  if (!listener_.ok())
    return;
  for (int i = 0; i < threads; ++i)
    threads_.emplace_back([this] { serve(); });
}

InstantManager::~InstantManager() {
  // Every accept waiting on the socket returns once it is shut down.
  shutdown(listener_.fd(), SHUT_RDWR);
  for (std::thread &t : threads_)
    t.join();
}

void InstantManager::serve() {
  for (;;) {
    // A blocking accept in each thread: the kernel hands each connection to one of them.
    int fd = accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE)
        continue;
      return; // shut down
    }
    wire::Request request;
    if (wire::read_request(fd, &request, 10000) == wire::Read::Complete)
      wire::send_all(fd, answer_);
    close(fd);
  }
}

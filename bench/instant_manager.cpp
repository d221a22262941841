// SPDX-License-Identifier: MIT
#include "instant_manager.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "wire.h"

// Opening stops at the first listener that fails; that one stays in the list, so ports() counts
// it.
InstantManager::InstantManager(std::string answer, int ports) : answer_(std::move(answer)) {
  for (int i = 0; i < ports && ok_; ++i) {
    listeners_.push_back(std::make_unique<wire::Listener>(SOMAXCONN));
    ok_ = listeners_.back()->ok();
  }
  if (!ok_)
    return;
  // Threads start only once the list is complete, because each lambda holds a reference to an
  // element that a later push_back could move.
  for (const auto &listener : listeners_)
    threads_.emplace_back([this, &listener] { serve(*listener); });
}

InstantManager::~InstantManager() {
  // A blocking accept returns once its socket is shut down.
  for (const auto &listener : listeners_)
    if (listener->ok())
      shutdown(listener->fd(), SHUT_RDWR);
  for (std::thread &t : threads_)
    t.join();
}

void InstantManager::serve(const wire::Listener &listener) {
  for (;;) {
    int fd = accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // These errors concern one connection or a passing shortage, so the thread goes on
      // accepting; any other ends it.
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

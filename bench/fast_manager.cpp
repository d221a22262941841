// SPDX-License-Identifier: MIT
#include "fast_manager.h"

#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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
  // The blocking accept returns once the socket is shut down.
  shutdown(listener_.fd(), SHUT_RDWR);
  thread_.join();
}

std::string FastManager::last_request() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return last_;
}

namespace {

// Where the request in bytes ends by its header block (lines ended by LF or CR LF) and its
// Content-Length; 0 while it is not whole.
size_t request_end(const std::string &bytes) {
  size_t length = 0;
  for (size_t line = 0;;) {
    const size_t end = bytes.find('\n', line);
    if (end == std::string::npos)
      return 0;
    if (end == line || (end == line + 1 && bytes[line] == '\r'))
      return bytes.size() >= end + 1 + length ? end + 1 + length : 0;
    if (strncasecmp(bytes.c_str() + line, "Content-Length:", 15) == 0)
      length = std::strtoul(bytes.c_str() + line + 15, nullptr, 10);
    line = end + 1;
  }
}

} // namespace

void FastManager::serve() {
  std::string request;
  request.reserve(1 << 16);
  char chunk[1 << 16];
  for (;;) {
    // Plain blocking calls and no options, so that the Manager adds as little as loopback allows
    // to every exchange; the answer is the caller's, built beforehand.
    int fd = accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED)
        continue;
      return; // shut down
    }
    request.clear();
    bool whole = false;
    for (;;) {
      ssize_t n = recv(fd, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        break;
      request.append(chunk, static_cast<size_t>(n));
      if ((whole = request_end(request) != 0))
        break;
    }
    const std::string *answer = answer_.load();
    if (whole && answer)
      wire::send_all(fd, *answer);
    close(fd);
    std::lock_guard<std::mutex> lock(mutex_);
    last_.assign(request);
  }
}

// SPDX-License-Identifier: MIT
#include "listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <initializer_list>

namespace wire {

Listener::Listener(int backlog, Family family) {
  int on = 1;
  sockaddr_storage address{};
  socklen_t size;
  if (family == kIpv6) {
    auto *six = reinterpret_cast<sockaddr_in6 *>(&address);
    six->sin6_family = AF_INET6;
    six->sin6_addr = in6addr_loopback;
    size = sizeof *six;
  } else {
    auto *four = reinterpret_cast<sockaddr_in *>(&address);
    four->sin_family = AF_INET;
    four->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    size = sizeof *four;
  }
  int fd = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // An IPv6 listener takes IPv6 alone, so that it never stands in for the IPv4 one.
  const bool options =
      fd >= 0 && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
      (family == kIpv4 || setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) == 0);
  // The address was zeroed, so bind asks for port 0 and the system picks one; getsockname then
  // writes the chosen port back into address, where port_ is read from.
  if (!options || bind(fd, reinterpret_cast<sockaddr *>(&address), size) != 0 ||
      listen(fd, backlog) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size) != 0 ||
      pipe2(wake_, O_CLOEXEC) != 0) {
    // Saved before close, which may set errno itself.
    error_ = errno;
    if (fd >= 0)
      close(fd);
    return;
  }
  fd_ = fd;
  port_ = ntohs(family == kIpv6 ? reinterpret_cast<sockaddr_in6 *>(&address)->sin6_port
                                : reinterpret_cast<sockaddr_in *>(&address)->sin_port);
}

Listener::~Listener() {
  for (int fd : {fd_, wake_[0], wake_[1]})
    if (fd >= 0)
      close(fd);
}

int Listener::accept(int timeout_ms) {
  if (!ok())
    return -1;
  using Clock = std::chrono::steady_clock;
  const Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int wait = -1;
    if (timeout_ms >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      // A remainder below one millisecond counts down to 0, which makes poll look once without
      // waiting.
      wait = left.count() > 0 ? static_cast<int>(left.count()) : 0;
    }
    pollfd entries[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int ready = poll(entries, 2, wait);
    if (ready < 0 && errno == EINTR)
      continue;
    // The pipe is checked before the socket, so a wake-up wins over a connection that is ready at
    // the same moment.
    if (ready <= 0 || entries[1].revents)
      return -1;
    int connection = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection >= 0)
      return connection;
  }
}

void Listener::wake() {
  char byte = 0;
  // The pipe holds the byte until the listener goes, so every later wait sees it too.
  ssize_t ignored = write(wake_[1], &byte, 1);
  (void)ignored;
}

} // namespace wire

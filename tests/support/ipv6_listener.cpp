/*
 * The constructor opens a loopback socket and a pipe, and accept polls both, so that wake can end
 * a wait from another thread by writing to the pipe. The byte is never read, which keeps the pipe
 * readable and makes later accepts return -1 too.
 */
#include "ipv6_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <initializer_list>

Ipv6Listener::Ipv6Listener(int backlog) {
  int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  socklen_t size = sizeof address;
  // IPv6 only, so that the same port on 127.0.0.1 stays free: a client that reaches this
  // listener has come by IPv6.
  if (fd < 0 || setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0 ||
      bind(fd, reinterpret_cast<sockaddr *>(&address), size) != 0 || listen(fd, backlog) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size) != 0 ||
      pipe2(wake_, O_CLOEXEC) != 0) {
    // Saved before close can change errno; fd_ stays -1, so ok() is false.
    error_ = errno;
    if (fd >= 0)
      close(fd);
    return;
  }
  fd_ = fd;
  port_ = ntohs(address.sin6_port);
}

Ipv6Listener::~Ipv6Listener() {
  for (int fd : {fd_, wake_[0], wake_[1]})
    if (fd >= 0)
      close(fd);
}

int Ipv6Listener::accept(int timeout_ms) {
  if (!ok())
    return -1;
  using Clock = std::chrono::steady_clock;
  const Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int wait = -1;
    if (timeout_ms >= 0) {
      // Recomputed each round, so interruptions do not extend the limit: with 1000 ms given and
      // 400 spent, poll gets at most 600.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      wait = left.count() > 0 ? static_cast<int>(left.count()) : 0;
    }
    pollfd entries[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int ready = poll(entries, 2, wait);
    if (ready < 0 && errno == EINTR)
      continue;
    // A wake wins over a connection that is ready at the same moment.
    if (ready <= 0 || entries[1].revents)
      return -1;
    // If the accept fails, the loop waits again within the same limit.
    int connection = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection >= 0)
      return connection;
  }
}

void Ipv6Listener::wake() {
  char byte = 0;
  ssize_t ignored = write(wake_[1], &byte, 1);
  (void)ignored;
}

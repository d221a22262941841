#include "fast_manager.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "wire.h"

FastManager::FastManager() {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr *>(&address), size) != 0 ||
      listen(listen_fd_, 128) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&address), &size) != 0 ||
      pipe(wake_) != 0) {
    std::perror("bench manager");
    std::exit(2);
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { serve(); });
}

FastManager::~FastManager() {
  char byte = 0;
  if (write(wake_[1], &byte, 1) != 1)
    std::perror("bench manager stop");
  thread_.join();
  close(listen_fd_);
  close(wake_[0]);
  close(wake_[1]);
}

std::string FastManager::last_request() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return last_;
}

void FastManager::serve() {
  for (;;) {
    pollfd entries[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(entries, 2, -1) < 0)
      continue;
    if (entries[1].revents)
      return;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
      continue;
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

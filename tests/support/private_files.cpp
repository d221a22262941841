// SPDX-License-Identifier: MIT
#include "private_files.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "under_valgrind.h"

int in_child_with_files(const std::vector<PrivateFile> &files, const TempDir &dir,
                        const std::function<void()> &body) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer cannot follow a child of a threaded process that starts threads of its own.
  return -1;
#endif
  // Under valgrind the child, which ends without running the parent's destructors, would count
  // what they release as lost.
  if (under_valgrind())
    return -1;
  if (geteuid() != 0)
    return -1;
  std::vector<std::string> written;
  for (size_t i = 0; i < files.size(); ++i) {
    written.push_back(dir.file("private-" + std::to_string(i)));
    if (!write_file(written.back(), files[i].content))
      return -1;
  }
  pid_t child = fork();
  if (child < 0)
    return -1;
  if (child == 0) {
    // The child has one thread, as a new mount namespace needs.
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      _exit(77);
    for (size_t i = 0; i < files.size(); ++i) {
      if (mount(written[i].c_str(), files[i].path.c_str(), nullptr, MS_BIND, nullptr) != 0)
        _exit(77);
    }
    body();
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status))
    return 2;
  return WEXITSTATUS(status) == 77 ? -1 : WEXITSTATUS(status);
}

SilentDnsServer::SilentDnsServer() {
  // The resolver configuration cannot name a port, so the server takes port 53 of a loopback
  // address that test programs running at the same time are unlikely to share.
  const unsigned pid = static_cast<unsigned>(getpid());
  for (unsigned attempt = 0; attempt < 16 && fd_ < 0; ++attempt) {
    const unsigned n = pid + attempt * 7919u;
    address_ = "127.53." + std::to_string((n >> 8) & 0xFF) + "." + std::to_string((n & 0xFF) | 1);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(53);
    if (inet_pton(AF_INET, address_.c_str(), &where.sin_addr) != 1)
      continue;
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr *>(&where), sizeof where) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
}

SilentDnsServer::~SilentDnsServer() {
  if (fd_ >= 0)
    close(fd_);
}

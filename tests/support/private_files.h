// SPDX-License-Identifier: MIT
// A child process that sees files of its own in place of the system's (/etc/hosts,
// /etc/resolv.conf), bind-mounted in a mount namespace of its own, which only root can make; and
// a DNS server that never answers, for a resolver configuration of such a child.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "tempdir.h"

struct PrivateFile {
  std::string path;    // the system's file that the child sees in its own version
  std::string content; // what the child sees there
};

// Runs body in such a child: its exit status (0 when body ran without a failure), or -1 when no
// such child could be had (not root, no namespace, ThreadSanitizer or valgrind). The files are
// written in dir.
int in_child_with_files(const std::vector<PrivateFile> &files, const TempDir &dir,
                        const std::function<void()> &body);

// A UDP socket on port 53 of a loopback address of its own that reads nothing and answers
// nothing; binding it needs root. ok() is false where it cannot be had.
class SilentDnsServer {
public:
  SilentDnsServer();
  ~SilentDnsServer();
  SilentDnsServer(const SilentDnsServer &) = delete;
  SilentDnsServer &operator=(const SilentDnsServer &) = delete;

  bool ok() const { return fd_ >= 0; }
  // A resolver configuration whose only server is this one.
  std::string resolv_conf() const { return "nameserver " + address_ + "\n"; }

private:
  int fd_ = -1;
  std::string address_;
};

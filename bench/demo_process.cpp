// SPDX-License-Identifier: MIT
#include "demo_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

const char *demo_manager_path() {
  if (const char *path = std::getenv("QUORIX_DEMO_MANAGER"))
    return path;
#if defined(QUORIX_BENCH_DEMO_MANAGER)
  return QUORIX_BENCH_DEMO_MANAGER;
#else
  return "quorix-demo-manager";
#endif
}

} // namespace

DemoManagerProcess::DemoManagerProcess(int delay_ms) {
  const char *path = demo_manager_path();
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    why_ = std::strerror(errno);
    return;
  }
  const std::string delay = std::to_string(delay_ms);
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    // Only calls that are safe after fork in a process with threads, up to the exec. The
    // Manager ends with the benchmark, even when the benchmark is killed.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent)
      _exit(127);
    int quiet = open("/dev/null", O_WRONLY | O_CLOEXEC);
    dup2(out[1], 1);
    if (quiet >= 0)
      dup2(quiet, 2); // one log line a call: not wanted here
    execl(path, path, "--listen", "127.0.0.1:0", "--delay", delay.c_str(),
          static_cast<char *>(nullptr));
    _exit(127);
  }
  close(out[1]);
  if (pid < 0) {
    why_ = std::strerror(errno);
    close(out[0]);
    return;
  }
  pid_ = pid;
  // The first line of its output is its port.
  std::string line;
  pollfd p{out[0], POLLIN, 0};
  char c;
  while (line.size() < 8 && poll(&p, 1, 10000) > 0 && read(out[0], &c, 1) == 1 && c != '\n')
    line += c;
  close(out[0]);
  const long port = std::strtol(line.c_str(), nullptr, 10);
  if (port > 0 && port < 65536)
    port_ = static_cast<uint16_t>(port);
  else
    why_ = std::string(path) + " printed no port";
}

DemoManagerProcess::~DemoManagerProcess() {
  if (pid_ <= 0)
    return;
  kill(pid_, SIGTERM);
  int status;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR)
    ;
}

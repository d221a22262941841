// SPDX-License-Identifier: MIT
#include "tls_manager.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

// Makes a throwaway authority and a server certificate signed by it through shell commands, then
// forks the given program to serve TLS with them. The child reports its port through a pipe on its
// standard output, and the object counts as usable only once that number has been read. The
// destructor ends the child.
bool run(const std::string &command) {
  return std::system((command + " 2>/dev/null").c_str()) == 0;
}

} // namespace

TlsManager::TlsManager(const char *program, const std::string &folder, const std::string &names) {
  const std::string ca = folder + "/ca", server = folder + "/server";
  ok_ = run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
            "-subj /CN=test-ca -keyout " +
            ca + ".key -out " + ca + ".pem") &&
        run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost "
            "-keyout " +
            server + ".key -out " + server + ".csr") &&
        run("printf 'subjectAltName=" + names + "\\n' > " + server + ".ext") &&
        run("openssl x509 -req -days 2 -set_serial 7 -in " + server + ".csr -CA " + ca +
            ".pem -CAkey " + ca + ".key -extfile " + server + ".ext -out " + server + ".pem");
  caFile = ca + ".pem";
  if (!ok_)
    return;
  int out[2];
  if (pipe(out) != 0)
    return;
  pid_ = fork();
  if (pid_ == 0) {
    dup2(out[1], 1);
    const std::string log = folder + "/manager.log";
    if (!freopen(log.c_str(), "w", stderr))
      _exit(126);
    const std::string cert = server + ".pem", key = server + ".key";
    execl(program, program, "--listen", "127.0.0.1:0", "--tls-cert", cert.c_str(), "--tls-key",
          key.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  // With the parent's copy closed, a child that dies early ends the pipe, so the poll below
  // returns instead of waiting its full 10 seconds.
  close(out[1]);
  char line[16] = {};
  pollfd wait{out[0], POLLIN, 0};
  if (poll(&wait, 1, 10000) == 1 && read(out[0], line, sizeof line - 1) > 0)
    port = std::atoi(line);
  close(out[0]);
}

TlsManager::~TlsManager() {
  // pid_ stays -1 when nothing was started, and kill with -1 would signal every process it may
  // reach.
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

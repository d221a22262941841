// fork() while other threads are inside calls: every child starts with the library's locks free
// and its state whole, and its own calls work. A child that hangs is killed by the watchdog and
// counted, so a deadlock fails the test instead of holding it up.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "client_support.h"
#include "tempdir.h"
#include "test_manager.h"

namespace {

const int kCallers = 4;
const int kChildren = 20;
// How long every child together may take before the ones still running count as hung.
const int kWatchdogSeconds = 30;

// The child's part: two calls of its own, each answered with its own marker (the Manager echoes
// the request). Exit status 0 when both worked; never returns.
[[noreturn]] void child_calls(const std::string &address, const std::string &dir, int number) {
  // A second watchdog, should the parent be gone.
  alarm(kWatchdogSeconds + 10);
  int status = 0;
  for (int call = 0; call < 2 && status == 0; ++call) {
    const std::string marker = "child-" + std::to_string(number) + "-" + std::to_string(call);
    std::string req = request_doc(address, "plain", "<m>" + marker + "</m>");
    if (quorixMemRequest(c(req), 10) != 0) {
      status = 10 + call;
      break;
    }
    std::string path = dir + "/child-" + std::to_string(number) + ".xml";
    if (quorixWriteLastReply(c(path)) != 0 || read_file(path).find(marker) == std::string::npos)
      status = 20 + call;
  }
  _exit(status);
}

TEST(Fork, ChildOfABusyProcessCallsOnItsOwn) {
  start_library_once();
  quorixSetLogLevel(0);
  quorixSetFileDump(0);
  TempDir dir;
  TestManager manager;
  // Each answer takes a while, so that nearly always some thread is inside a call.
  manager.set_default(Script::echo().after(20));

  std::atomic<bool> stop{false};
  std::atomic<int> parentCalls{0}, parentFailures{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i)
    callers.emplace_back([&] {
      std::string req = request_doc(manager.address(), "plain", "<m>parent</m>");
      while (!stop) {
        if (quorixMemRequest(c(req), 10) != 0)
          ++parentFailures;
        ++parentCalls;
      }
    });
  // Let every caller get inside a call.
  while (parentCalls < kCallers)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));

  std::vector<pid_t> children;
  double longestFork = 0;
  for (int i = 0; i < kChildren; ++i) {
    const auto before = std::chrono::steady_clock::now();
    pid_t pid = fork();
    ASSERT_GE(pid, 0) << "fork: errno " << errno;
    if (pid == 0)
      child_calls(manager.address(), dir.path(), i);
    longestFork =
        std::max(longestFork,
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count());
    children.push_back(pid);
    std::this_thread::sleep_for(std::chrono::milliseconds(7));
  }

  int hung = 0, failed = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kWatchdogSeconds);
  for (pid_t pid : children) {
    int status = 0;
    pid_t done = 0;
    while ((done = waitpid(pid, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (done == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      ++hung;
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      ++failed;
      ADD_FAILURE() << "child " << pid << ": status " << status;
    }
  }
  stop = true;
  for (auto &caller : callers)
    caller.join();
  std::printf("[ figure   ] %d children forked during %d parent calls: %d hung, %d failed; the "
              "longest fork waited %.3f s\n",
              kChildren, parentCalls.load(), hung, failed, longestFork);
  EXPECT_EQ(hung, 0) << hung << " of " << kChildren << " children hung";
  EXPECT_EQ(parentFailures, 0);
  // The parent goes on as before.
  std::string req = request_doc(manager.address(), "plain", "<m>after</m>");
  EXPECT_EQ(quorixMemRequest(c(req), 10), 0);
  EXPECT_NE(take_last_reply().find("after"), std::string::npos);
}

} // namespace

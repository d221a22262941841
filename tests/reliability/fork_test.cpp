// SPDX-License-Identifier: MIT
// fork() while other threads are inside calls: every child starts with the library's locks free
// and its state whole, and its own calls work. Every wait of the test has a bound and says what
// it waited for: a fork still waiting, or a child still running, fails the test instead of
// holding it up. The test Manager runs in a process of its own, so that at each fork the
// process's other threads are the callers, inside the library or waiting for it, and none of
// them is inside an allocator that a sanitizer's runtime does not make safe across fork().
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client_support.h"
#include "tempdir.h"
#include "test_manager.h"

namespace {

using Clock = std::chrono::steady_clock;

const int kCallers = 4;
const int kChildren = 20;
// Each answer takes this long, so that nearly always some thread is inside a call.
const int kAnswerMs = 20;
// How long the callers may take to finish a first call each, one after another.
const int kFirstCallsSeconds = 10;
// How long one fork may wait for the call in progress before the test gives up on it.
const int kForkSeconds = 20;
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

// Ends the test program when one fork waits past its bound: the forking thread cannot be freed
// from inside the fork handlers, and a test that hangs until the runner's limit says nothing.
class ForkWatchdog {
public:
  ForkWatchdog()
      : thread_([this] {
          std::unique_lock<std::mutex> lock(mutex_);
          running_ = true;
          cond_.notify_one();
          while (!done_) {
            const int waiting = forking_;
            if (cond_.wait_for(lock, std::chrono::seconds(kForkSeconds)) ==
                    std::cv_status::timeout &&
                waiting >= 0 && waiting == forking_ && !done_) {
              std::fprintf(stderr,
                           "fork %d still waits for the client lock after %d s: calls that began "
                           "after it went first\n",
                           waiting, kForkSeconds);
              std::_Exit(3);
            }
          }
        }) {
    // Its thread is wholly started before the first fork.
    std::unique_lock<std::mutex> lock(mutex_);
    cond_.wait(lock, [this] { return running_; });
  }
  ~ForkWatchdog() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    cond_.notify_one();
    thread_.join();
  }
  // Fork `number` begins (-1: none is under way).
  void forking(int number) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      forking_ = number;
    }
    cond_.notify_one();
  }

private:
  std::mutex mutex_;
  std::condition_variable cond_;
  int forking_ = -1;
  bool running_ = false;
  bool done_ = false;
  std::thread thread_;
};

// The test Manager, echoing every request after kAnswerMs, in a child forked while the test
// program has one thread; it ends when the test closes its end of the pipe.
class ManagerProcess {
public:
  ManagerProcess() {
    int addressPipe[2], stopPipe[2];
    if (pipe(addressPipe) != 0 || pipe(stopPipe) != 0)
      return;
    pid_ = fork();
    if (pid_ == 0) {
      close(addressPipe[0]);
      close(stopPipe[1]);
      {
        TestManager manager;
        manager.set_default(Script::echo().after(kAnswerMs));
        const std::string address = manager.address() + "\n";
        if (write(addressPipe[1], address.data(), address.size()) ==
            static_cast<ssize_t>(address.size())) {
          char byte;
          ssize_t n;
          do
            n = read(stopPipe[0], &byte, 1);
          while (n > 0 || (n < 0 && errno == EINTR));
        }
      }
      _exit(0);
    }
    close(addressPipe[1]);
    close(stopPipe[0]);
    stop_ = stopPipe[1];
    char c;
    while (pid_ > 0 && read(addressPipe[0], &c, 1) == 1 && c != '\n')
      address_ += c;
    close(addressPipe[0]);
  }
  ~ManagerProcess() {
    if (stop_ >= 0)
      close(stop_);
    if (pid_ > 0)
      waitpid(pid_, nullptr, 0);
  }
  // "127.0.0.1:port", or "" when the Manager did not start.
  const std::string &address() const { return address_; }

private:
  pid_t pid_ = -1;
  int stop_ = -1;
  std::string address_;
};

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

TEST(Fork, ChildOfABusyProcessCallsOnItsOwn) {
  start_library_once();
  quorixSetLogLevel(0);
  quorixSetFileDump(0);
  TempDir dir;
  ManagerProcess manager;
  ASSERT_NE(manager.address(), "") << "the test Manager's process did not start";

  std::atomic<bool> stop{false};
  std::atomic<int> parentFailures{0};
  std::atomic<int> calls[kCallers] = {};
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i)
    callers.emplace_back([&, i] {
      std::string req = request_doc(manager.address(), "plain", "<m>parent</m>");
      while (!stop) {
        if (quorixMemRequest(c(req), 10) != 0)
          ++parentFailures;
        ++calls[i];
      }
    });
  // The callers take the client lock in turn, so each one finishes a first call within a few
  // answers' time.
  const auto firstCallsBy = Clock::now() + std::chrono::seconds(kFirstCallsSeconds);
  auto allCalled = [&] {
    return std::all_of(std::begin(calls), std::end(calls), [](auto &n) { return n > 0; });
  };
  while (!allCalled() && Clock::now() < firstCallsBy)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const bool everyCallerCalled = allCalled();
  EXPECT_TRUE(everyCallerCalled) << "some caller had no call of its own after "
                                 << kFirstCallsSeconds << " s";

  std::vector<pid_t> children;
  double longestFork = 0, totalFork = 0;
  {
    ForkWatchdog watchdog;
    for (int i = 0; i < kChildren && everyCallerCalled; ++i) {
      watchdog.forking(i);
      const auto before = Clock::now();
      pid_t pid = fork();
      if (pid == 0)
        child_calls(manager.address(), dir.path(), i);
      const double waited = seconds_since(before);
      watchdog.forking(-1);
      if (pid < 0) {
        ADD_FAILURE() << "fork: errno " << errno;
        break;
      }
      longestFork = std::max(longestFork, waited);
      totalFork += waited;
      children.push_back(pid);
      std::this_thread::sleep_for(std::chrono::milliseconds(7));
    }
  }

  int hung = 0, failed = 0;
  const auto deadline = Clock::now() + std::chrono::seconds(kWatchdogSeconds);
  for (pid_t pid : children) {
    int status = 0;
    pid_t done = 0;
    while ((done = waitpid(pid, &status, WNOHANG)) == 0 && Clock::now() < deadline)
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
  int parentCalls = 0;
  for (int i = 0; i < kCallers; ++i) {
    callers[i].join();
    parentCalls += calls[i];
  }
  std::printf("[ figure   ] %zu children forked during %d parent calls of %d ms: %d hung, %d "
              "failed; fork waited %.3f s at most, %.3f s on average\n",
              children.size(), parentCalls, kAnswerMs, hung, failed, longestFork,
              children.empty() ? 0.0 : totalFork / children.size());
  EXPECT_EQ(hung, 0) << hung << " of " << kChildren << " children still ran after "
                     << kWatchdogSeconds << " s";
  EXPECT_EQ(parentFailures, 0);
  // The parent goes on as before.
  std::string req = request_doc(manager.address(), "plain", "<m>after</m>");
  EXPECT_EQ(quorixMemRequest(c(req), 10), 0);
  EXPECT_NE(take_last_reply().find("after"), std::string::npos);
}

} // namespace

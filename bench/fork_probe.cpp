// SPDX-License-Identifier: MIT
// How long fork() waits while other threads call the library back to back: four threads send
// ordinary requests to the benchmark's Manager without a pause, and the main thread forks twenty
// times. It prints the longest and the mean wait of fork() beside the longest single call (alone,
// and among the callers with its wait for its turn) and beside fork() in an idle process; it fails
// only when a call fails, never on a figure.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fast_manager.h"
#include "quorix.h"
#include "wire.h"

namespace {

using Clock = std::chrono::steady_clock;

const int kCallers = 4;
const int kForks = 20;
const int kAloneCalls = 500;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Waits {
  double longest = 0;
  double total = 0;
  int count = 0;

  void add(double ms) {
    longest = std::max(longest, ms);
    total += ms;
    ++count;
  }
  double mean() const { return count ? total / count : 0; }
};

// Forks kForks times, a few milliseconds apart; each child leaves at once.
Waits fork_waits() {
  Waits waits;
  for (int i = 0; i < kForks; ++i) {
    const auto before = Clock::now();
    pid_t pid = fork();
    if (pid == 0)
      _exit(0);
    waits.add(ms_since(before));
    if (pid < 0) {
      std::perror("fork");
      break;
    }
    waitpid(pid, nullptr, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return waits;
}

} // namespace

int main() {
  if (quorixStartup() != 0) {
    std::fprintf(stderr, "fork probe: start-up failed\n");
    return 1;
  }
  FastManager manager;
  const std::string answer = wire::soap_answer(
      wire::reply_document("xml", "<result count=\"1\"><row>open</row></result>"));
  manager.answer_with(&answer);
  const std::string request =
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><vorel version=\"1.0\"><quorixrequest>"
      "<client origin=\"bench\"/><server host=\"127.0.0.1:" +
      std::to_string(manager.port()) +
      "\"/><service name=\"orders\" entrypoint=\"query\"/><requestdata format=\"xml\">"
      "<item code=\"A1000\"/></requestdata></quorixrequest></vorel>";

  const Waits idle = fork_waits();
  // A call's own length, with no other caller to wait for.
  Waits alone;
  std::string req = request;
  for (int i = 0; i < kAloneCalls; ++i) {
    const auto before = Clock::now();
    if (quorixMemRequest(&req[0], 10) != 0) {
      std::fprintf(stderr, "fork probe: a call failed\n");
      return 1;
    }
    alone.add(ms_since(before));
  }

  std::atomic<bool> stop{false};
  std::atomic<int> failures{0}, started{0};
  std::vector<Waits> calls(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i)
    callers.emplace_back([&, i] {
      std::string req = request;
      while (!stop) {
        const auto before = Clock::now();
        if (quorixMemRequest(&req[0], 10) != 0)
          ++failures;
        calls[i].add(ms_since(before));
        if (calls[i].count == 1)
          ++started;
      }
    });
  // Every caller inside its loop before the first fork; the library serves them in turn.
  const auto by = Clock::now() + std::chrono::seconds(10);
  while (started < kCallers && Clock::now() < by)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const Waits busy = fork_waits();
  stop = true;
  Waits all;
  for (int i = 0; i < kCallers; ++i) {
    callers[i].join();
    all.longest = std::max(all.longest, calls[i].longest);
    all.total += calls[i].total;
    all.count += calls[i].count;
  }
  quorixCleanup();

  std::printf("fork while %d threads call back to back (%d forks during %d calls): fork waited "
              "%.3f ms at most, %.3f ms on average; fork in the idle process %.3f ms at most, "
              "%.3f ms on average\n",
              kCallers, busy.count, all.count, busy.longest, busy.mean(), idle.longest,
              idle.mean());
  std::printf("  a call alone: %.3f ms at most, %.3f ms on average (%d calls); a call among %d "
              "callers, its turn included: %.3f ms at most, %.3f ms on average\n",
              alone.longest, alone.mean(), alone.count, kCallers, all.longest, all.mean());
  if (failures > 0) {
    std::fprintf(stderr, "fork probe: %d of %d calls failed\n", failures.load(), all.count);
    return 1;
  }
  return 0;
}

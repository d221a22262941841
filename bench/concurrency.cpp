// SPDX-License-Identifier: MIT
#include "concurrency.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

double us_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::micro>(to - from).count();
}

// The CPU time of the whole process so far, user and system, in seconds.
double process_cpu() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The value at fraction q of the sorted times (0.5: the median).
double quantile(const std::vector<double> &sorted, double q) {
  // An empty list must be caught here, since size() - 1 below would wrap around to a huge index.
  if (sorted.empty())
    return 0;
  // The nearest rank, with no interpolation: of 4 times the median is at 0.5 * 3 + 0.5 = 2, the
  // third; of 101 times the 0.99 quantile is at 99.5, cut to index 99.
  size_t at = static_cast<size_t>(q * (sorted.size() - 1) + 0.5);
  return sorted[std::min(at, sorted.size() - 1)];
}

// Runs one cell once: threads threads, each making contender's calls until seconds have passed
// since the common start. The threads make their calls before the start and drop them after
// their last call ends, both outside the time.
void run_once(const Contender &contender, int threads, double seconds, Cell *cell) {
  std::mutex mutex;
  std::condition_variable changed;
  // Counts up to threads as the callers arrive and down to 0 as they finish, so one counter marks
  // both ends of the CPU time.
  int ready = 0;
  bool go = false;
  // Written under the mutex before go is set; a thread that has seen go under the same mutex can
  // then read them without a lock.
  Clock::time_point start, deadline;
  // One slot per thread, here and in ends, so that nobody locks between calls; they are read only
  // after the joins.
  std::vector<std::vector<double>> times(threads);
  std::vector<Clock::time_point> ends(threads);
  std::atomic<long> failures{0};
  std::vector<std::thread> pool;
  double cpu_start = 0;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      Call call = contender.make();
      {
        std::unique_lock<std::mutex> lock(mutex);
        ++ready;
        // The main thread and the waiting callers share this condition, so all are woken: waking
        // just one could pick another caller and leave the main thread asleep.
        changed.notify_all();
        changed.wait(lock, [&] { return go; });
      }
      // Taken from start and not from the clock, so a thread that the system wakes late still
      // makes at least one call when seconds is above 0.
      Clock::time_point now = start;
      while (now < deadline) {
        // The deadline is looked at only between calls: a call begun just before it runs to its
        // end and is counted whole.
        Clock::time_point before = Clock::now();
        if (!call())
          failures++;
        now = Clock::now();
        times[t].push_back(us_between(before, now));
      }
      ends[t] = now;
      // Counted before the call is dropped, so that freeing a handle is not in the figure.
      std::lock_guard<std::mutex> lock(mutex);
      // Nobody counts down before all have arrived, so 0 is reached once, by the last thread to
      // finish.
      if (--ready == 0)
        cell->cpu_seconds += process_cpu() - cpu_start;
    });
  {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return ready == threads; });
    cpu_start = process_cpu();
    start = Clock::now();
    deadline =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    go = true;
  }
  changed.notify_all();
  for (std::thread &t : pool)
    t.join();
  // The cell is charged up to the end of its last call: with seconds at 1 and a last call ending
  // at 1.2 s, the calls are divided by 1.2.
  Clock::time_point last = start;
  for (int t = 0; t < threads; ++t) {
    last = std::max(last, ends[t]);
    // Added and not assigned, since each round comes back to the same cell.
    cell->calls += static_cast<long>(times[t].size());
    cell->times_us.insert(cell->times_us.end(), times[t].begin(), times[t].end());
  }
  cell->seconds += us_between(start, last) / 1e6;
  cell->failures += failures;
}

} // namespace

long run_table(const std::string &title, const std::vector<Contender> &contenders,
               const std::vector<int> &threads, int rounds, double seconds,
               std::vector<std::vector<double>> *rates) {
  if (rates)
    rates->assign(threads.size(), std::vector<double>(contenders.size(), 0));
  // cells[c][n]: contender c from threads[n] threads.
  std::vector<std::vector<Cell>> cells(contenders.size(), std::vector<Cell>(threads.size()));
  for (int r = 0; r < rounds; ++r)
    for (size_t n = 0; n < threads.size(); ++n)
      for (size_t c = 0; c < contenders.size(); ++c)
        if (contenders[c].make)
          run_once(contenders[c], threads[n], seconds, &cells[c][n]);

  long failures = 0;
  std::printf("\n%s\n%-8s", title.c_str(), "threads");
  // The name is cut or padded to 49 characters, the width of the five columns under it: 11 + 6 +
  // 10 + 10 + 8 and four spaces.
  for (const Contender &c : contenders)
    if (c.make)
      std::printf(" | %-49.49s", c.name.c_str());
  std::printf("\n%-8s", "");
  for (const Contender &c : contenders)
    if (c.make)
      std::printf(" | %11s %6s %10s %10s %8s", "calls/s", "vs 1", "median ms", "p99 ms", "cpu us");
  std::printf("\n");
  for (size_t n = 0; n < threads.size(); ++n) {
    std::printf("%8d", threads[n]);
    for (size_t c = 0; c < contenders.size(); ++c) {
      if (!contenders[c].make)
        continue;
      Cell &cell = cells[c][n];
      // quantile needs sorted times, and these come thread by thread and round by round.
      std::sort(cell.times_us.begin(), cell.times_us.end());
      const double rate = cell.seconds > 0 ? cell.calls / cell.seconds : 0;
      if (rates)
        (*rates)[n][c] = rate;
      // The base is the contender's own rate at the first entry of threads, so the column compares
      // with one thread when that entry is 1.
      const Cell &first = cells[c][0];
      const double base = first.seconds > 0 ? first.calls / first.seconds : 0;
      // Times go from microseconds to milliseconds; CPU seconds become microseconds a call: 2 s
      // over 100000 calls print as 20.0.
      std::printf(" | %11.0f %5.2fx %10.3f %10.3f %8.1f", rate, base > 0 ? rate / base : 0,
                  quantile(cell.times_us, 0.5) / 1000, quantile(cell.times_us, 0.99) / 1000,
                  cell.calls > 0 ? cell.cpu_seconds * 1e6 / cell.calls : 0);
      failures += cell.failures;
    }
    std::printf("\n");
  }
  for (const Contender &c : contenders)
    if (!c.make)
      std::printf("(%s: %s)\n", c.name.c_str(), c.missing.c_str());
  return failures;
}

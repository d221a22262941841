// SPDX-License-Identifier: MIT
#include "session_memory.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "quorix.h"

namespace {

// Bytes that the heap has handed out, from every arena, mapped blocks included.
double heap_in_use() {
  struct mallinfo2 info = mallinfo2();
  return static_cast<double>(info.uordblks + info.hblkhd);
}

double rss_bytes() {
  std::ifstream in("/proc/self/statm");
  // The first two fields of statm are the total and resident sizes in pages, counted here as 4096
  // bytes each. Resident stays 0 if the file can't be read.
  long pages = 0, resident = 0;
  in >> pages >> resident;
  return static_cast<double>(resident) * 4096;
}

bool call(QuorixSession *session, const std::string &request, const std::string &reply) {
  const char *text = nullptr;
  size_t length = 0;
  return quorixSessionMemRequest(session, request.c_str(), 30) == 0 &&
         quorixSessionLastReply(session, &text, &length) == 0 &&
         reply.compare(0, std::string::npos, text, length) == 0;
}

} // namespace

SessionMemory measure_session_memory(const std::string &request, const std::string &reply,
                                     int sessions, int callers) {
  SessionMemory m;
  m.sessions = sessions;
  m.callers = callers;
  bool ok = true;

  // Idle sessions: made one after another in this thread, then each given one call.
  {
    // Allocated before the baseline is read, so the array of pointers isn't charged to the
    // sessions.
    std::vector<QuorixSession *> made(sessions, nullptr);
    // Gives free heap pages back to the system; sessions reusing pages still resident would hardly
    // raise the resident set.
    malloc_trim(0);
    const double before = heap_in_use(), rssBefore = rss_bytes();
    // The call stands before "&& ok", so one failure doesn't stop the remaining sessions from
    // being made.
    for (QuorixSession *&s : made)
      ok = quorixSessionCreate(&s) == 0 && ok;
    const double fresh = heap_in_use();
    for (QuorixSession *s : made)
      ok = s && call(s, request, reply) && ok;
    // Both figures share one baseline, so warm includes fresh: 1,000 sessions that add 5,000,000
    // bytes give 5,000 each.
    m.fresh = (fresh - before) / sessions;
    m.warm = (heap_in_use() - before) / sessions;
    m.rssWarm = (rss_bytes() - rssBefore) / sessions;
    for (QuorixSession *s : made)
      quorixSessionFree(s);
  }

  // Calls in flight: every thread's session warmed by a call first, then the heap sampled while
  // the threads call back to back, against its level with every thread idle.
  std::mutex mutex;
  std::condition_variable changed;
  int ready = 0;
  bool go = false;
  std::atomic<bool> stop{false};
  std::atomic<bool> failed{false};
  std::vector<std::thread> pool;
  for (int t = 0; t < callers; ++t)
    pool.emplace_back([&] {
      QuorixSession *s = nullptr;
      bool mine = quorixSessionCreate(&s) == 0 && call(s, request, reply);
      {
        std::unique_lock<std::mutex> lock(mutex);
        // A thread whose first call failed is counted too; otherwise the wait for ready == callers
        // would never end.
        ++ready;
        changed.notify_all();
        changed.wait(lock, [&] { return go; });
      }
      while (mine && !stop)
        mine = call(s, request, reply);
      if (!mine)
        failed = true;
      quorixSessionFree(s);
    });
  double idle = 0;
  {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return ready == callers; });
    idle = heap_in_use();
    // Set under the mutex, so no thread can test go and then miss the notification.
    go = true;
  }
  changed.notify_all();
  std::vector<double> samples;
  // Lets the calls get under way before the first sample.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (int i = 0; i < 100; ++i) {
    samples.push_back(heap_in_use() - idle);
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  stop = true;
  // The threads use this function's locals by reference, and failed is final only once they have
  // ended.
  for (std::thread &t : pool)
    t.join();
  std::sort(samples.begin(), samples.end());
  // The median, element 50 of the 100 sorted samples, keeps brief peaks out; 1,000,000 bytes over
  // 50 callers gives 20,000 per call.
  m.inFlight = samples[samples.size() / 2] / callers;
  m.ok = ok && !failed;
  return m;
}

// SPDX-License-Identifier: MIT
#include "in_flight.h"

#include <malloc.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "demo_process.h"
#include "quorix.h"
#include "wire.h"
#ifdef QUORIX_BENCH_CURL
#include <curl/curl.h>
#endif

namespace {

const int kDelayMs = 100;

double now_us() {
  return std::chrono::duration<double, std::micro>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Bytes that the heap has handed out, from every arena, mapped blocks included.
double heap_in_use() {
  struct mallinfo2 info = mallinfo2();
  return static_cast<double>(info.uordblks + info.hblkhd);
}

// What one round of one way gave.
struct Round {
  double seconds = 0;
  double heapPerCall = 0; // the most heap held while no call had ended, per call
  std::vector<double> times_us;
  long failures = 0;
};

// The heap while every call is in flight: sampled at each turn of the loop until a call ends.
struct HeapWatch {
  // most starts equal to base, so per_call gives 0 and not a negative figure when no sample lies
  // higher. From 10 MiB to 42 MiB with 1024 calls is 32 KiB a call.
  double base = 0, most = 0;
  void start() {
    malloc_trim(0);
    base = most = heap_in_use();
  }
  void sample() { most = std::max(most, heap_in_use()); }
  double per_call(int calls) const { return (most - base) / calls; }
};

// Milliseconds an epoll wait may take while nothing happens: the calls are then asked to look at
// their time (none is near its limit of 30 s in a healthy run).
const int kIdleMs = 1000;

// One session and its call. result stays QUORIXINPROGRESS while the call is in flight and then
// holds its final code, 0 for success; start is in microseconds.
struct Flight {
  QuorixSession *session = nullptr;
  int fd = -1;
  int result = QUORIXINPROGRESS;
  double start = 0;
};

// Asks the call what it waits for and arms its descriptor, once, in the epoll set.
void arm(int ep, Flight &f, uint32_t index) {
  int events = 0, ms = 0;
  // A call that names no descriptor is left unarmed; it moves on when a wait in quorix_round
  // returns without events and every call is asked.
  if (quorixSessionWaitFor(f.session, &f.fd, &events, &ms) != 0 || f.fd < 0)
    return;
  epoll_event e{};
  // One shot: after one event the descriptor stays silent until go_on arms it again, with whatever
  // the call then waits for.
  e.events = ((events & QUORIXWAITREAD) ? EPOLLIN : 0u) |
             ((events & QUORIXWAITWRITE) ? EPOLLOUT : 0u) | EPOLLONESHOT;
  // The index leads from an event straight back to its Flight.
  e.data.u32 = index;
  // Changing comes first because a call is usually armed several times on one descriptor. It fails
  // for a descriptor not yet in the set, which is then added.
  if (epoll_ctl(ep, EPOLL_CTL_MOD, f.fd, &e) != 0)
    epoll_ctl(ep, EPOLL_CTL_ADD, f.fd, &e);
}

// calls sessions, each with one call in flight, on this thread's epoll loop; every reply is
// checked against reply.
Round quorix_round(int calls, const std::string &request, const std::string &reply) {
  Round r;
  HeapWatch heap;
  // Taken before the flights and sessions are made, so both count towards the heap per call.
  heap.start();
  // Sized once and never grown, so references to its elements stay valid throughout the round.
  std::vector<Flight> flights(calls);
  for (Flight &f : flights)
    if (quorixSessionCreate(&f.session) != 0)
      ++r.failures;
  int ep = epoll_create1(EPOLL_CLOEXEC);
  // The sessions exist by now; making them is outside the measured time.
  const double begin = now_us();
  int left = 0;
  for (int i = 0; i < calls; ++i) {
    Flight &f = flights[i];
    f.start = now_us();
    // A session that could not be made gets an error code here, so the library is not called with
    // a null one.
    const int started = f.session ? quorixSessionStartMemRequest(f.session, request.c_str(), 30)
                                  : QUORIXSYSNOTREADY;
    // Only a call that really is in flight counts in left. One that ends at its start is recorded
    // at once, as the loop below would never hear of it.
    if (started == 0) {
      ++left;
      arm(ep, f, static_cast<uint32_t>(i));
    } else {
      f.result = started;
      r.times_us.push_back(now_us() - f.start);
    }
  }
  // False already when a call ended at its start: no sample is then taken and the round's heap per
  // call is 0.
  bool noneEnded = r.times_us.empty();
  std::vector<epoll_event> got(512);
  // Moves one call on by one step: it either waits again, and is armed anew, or has ended, and its
  // time is recorded.
  auto go_on = [&](uint32_t i, int events) {
    Flight &f = flights[i];
    // The pass after an idle wait hands in every index, ended calls included; without this check
    // they would be counted down twice.
    if (f.result != QUORIXINPROGRESS)
      return;
    f.result = quorixSessionReady(f.session, f.fd, events);
    if (f.result == QUORIXINPROGRESS) {
      arm(ep, f, i);
      return;
    }
    r.times_us.push_back(now_us() - f.start);
    --left;
    noneEnded = false;
  };
  while (left > 0) {
    if (noneEnded)
      heap.sample();
    const int k = epoll_wait(ep, got.data(), static_cast<int>(got.size()), kIdleMs);
    // Either nothing happened for kIdleMs or a signal broke the wait. Passing no events lets each
    // call check its own time limit, so that a silent Manager cannot hold the loop for ever.
    if (k <= 0) {
      for (int i = 0; i < calls; ++i)
        go_on(static_cast<uint32_t>(i), 0);
      continue;
    }
    for (int j = 0; j < k; ++j) {
      // An error or hang-up is reported as both readable and writable, so the call is told
      // whichever of the two it was waiting for.
      const uint32_t ev = got[j].events;
      go_on(got[j].data.u32, ((ev & (EPOLLIN | EPOLLERR | EPOLLHUP)) ? QUORIXWAITREAD : 0) |
                                 ((ev & (EPOLLOUT | EPOLLERR | EPOLLHUP)) ? QUORIXWAITWRITE : 0));
    }
  }
  r.seconds = (now_us() - begin) / 1e6;
  r.heapPerCall = heap.per_call(calls);
  close(ep);
  // Replies are compared after the clock has stopped, so the checking is in no figure. Each
  // session is freed only once its reply has been read.
  for (Flight &f : flights) {
    const char *text = nullptr;
    size_t length = 0;
    // The comparison goes by length and not by a closing zero, so a reply that is cut short or has
    // bytes added counts as failed.
    if (f.result != 0 || quorixSessionLastReply(f.session, &text, &length) != 0 ||
        reply.compare(0, std::string::npos, text, length) != 0)
      ++r.failures;
    quorixSessionFree(f.session);
  }
  return r;
}

#ifdef QUORIX_BENCH_CURL
// What libcurl's callbacks leave for the loop in curl_round: the epoll set they keep up to date
// and the latest timer in milliseconds, -1 when none is set.
struct CurlLoop {
  int ep = -1;
  long timeoutMs = -1;
};

// libcurl calls this whenever its interest in a socket changes. The socket therefore stays armed
// between events, without the one-shot flag that arm uses.
int on_socket(CURL *, curl_socket_t s, int what, void *userp, void *) {
  auto *loop = static_cast<CurlLoop *>(userp);
  if (what == CURL_POLL_REMOVE) {
    epoll_ctl(loop->ep, EPOLL_CTL_DEL, s, nullptr);
    return 0;
  }
  epoll_event e{};
  e.events = ((what & CURL_POLL_IN) ? EPOLLIN : 0u) | ((what & CURL_POLL_OUT) ? EPOLLOUT : 0u);
  // The socket itself, since curl_multi_socket_action wants it back with the event.
  e.data.fd = s;
  if (epoll_ctl(loop->ep, EPOLL_CTL_MOD, s, &e) != 0)
    epoll_ctl(loop->ep, EPOLL_CTL_ADD, s, &e);
  return 0;
}

// Only notes the wait that libcurl asks for; the loop acts on it. A new value replaces the old
// one, and -1 removes the timer.
int on_timer(CURLM *, long ms, void *userp) {
  static_cast<CurlLoop *>(userp)->timeoutMs = ms;
  return 0;
}

// A body may come in several pieces, hence the append. Returning anything but the full size would
// make libcurl abort the transfer.
size_t collect(char *data, size_t size, size_t count, void *userp) {
  static_cast<std::string *>(userp)->append(data, size * count);
  return size * count;
}

// The same load through libcurl's multi interface, driven by curl_multi_socket_action on this
// thread's epoll loop: one easy handle and one connection per call, posting the envelope the
// library posts; every answer's status and body are checked against body (empty: the first
// body is taken as the one to match, into *body).
Round curl_round(int calls, uint16_t port, const std::string &envelope, std::string *body) {
  Round r;
  HeapWatch heap;
  heap.start();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/quorix/manager/soap/";
  curl_slist *headers =
      curl_slist_append(nullptr, "Content-Type: text/xml; charset=\"iso-8859-1\"");
  headers = curl_slist_append(headers, "SOAPAction: \"\"");
  // A header with nothing after the colon is one libcurl leaves out: no larger post then waits for
  // a "100 Continue" first.
  headers = curl_slist_append(headers, "Expect:");
  CurlLoop loop;
  loop.ep = epoll_create1(EPOLL_CLOEXEC);
  CURLM *multi = curl_multi_init();
  curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, on_socket);
  curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, &loop);
  curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, on_timer);
  curl_multi_setopt(multi, CURLMOPT_TIMERDATA, &loop);
  std::vector<CURL *> easies(calls);
  // Sized before the handles are set up, because each handle keeps the address of its own string.
  std::vector<std::string> answers(calls);
  std::vector<double> starts(calls);
  for (int i = 0; i < calls; ++i) {
    CURL *e = easies[i] = curl_easy_init();
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
    // libcurl keeps only the pointer, so envelope must stay unchanged until the transfers end; all
    // handles share the one copy.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, envelope.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(envelope.size()));
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &answers[i]);
    // The index travels as a pointer value and is turned back into a number when the transfer
    // ends.
    curl_easy_setopt(e, CURLOPT_PRIVATE, reinterpret_cast<char *>(static_cast<intptr_t>(i)));
  }
  const double begin = now_us();
  for (int i = 0; i < calls; ++i) {
    starts[i] = now_us();
    // Adding a handle makes libcurl set a timer, and the timeout action in the loop's first turn
    // gets the transfers going.
    curl_multi_add_handle(multi, easies[i]);
  }
  int running = 0, ended = 0;
  std::vector<epoll_event> got(512);
  while (ended < calls) {
    if (ended == 0)
      heap.sample();
    // With no timer the wait is kIdleMs; a timer of 200 waits 200 ms at most; a timer of 0 skips
    // epoll_wait and goes straight to the timeout action.
    const int wait = loop.timeoutMs < 0 ? kIdleMs : static_cast<int>(loop.timeoutMs);
    const int k = loop.timeoutMs == 0 ? 0 : epoll_wait(loop.ep, got.data(), 512, wait);
    if (k <= 0) {
      // Cleared before the action, because libcurl may set the next timer through on_timer during
      // it; clearing afterwards would lose that one.
      loop.timeoutMs = -1;
      curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
    }
    for (int j = 0; j < k; ++j) {
      const uint32_t ev = got[j].events;
      curl_multi_socket_action(multi, got[j].data.fd,
                               ((ev & EPOLLIN) ? CURL_CSELECT_IN : 0) |
                                   ((ev & EPOLLOUT) ? CURL_CSELECT_OUT : 0) |
                                   ((ev & (EPOLLERR | EPOLLHUP)) ? CURL_CSELECT_ERR : 0),
                               &running);
    }
    int queued = 0;
    // One action can end several transfers, so the queue is emptied each time.
    while (CURLMsg *m = curl_multi_info_read(multi, &queued)) {
      if (m->msg != CURLMSG_DONE)
        continue;
      char *index = nullptr;
      curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &index);
      const int i = static_cast<int>(reinterpret_cast<intptr_t>(index));
      r.times_us.push_back(now_us() - starts[i]);
      long status = 0;
      curl_easy_getinfo(m->easy_handle, CURLINFO_RESPONSE_CODE, &status);
      // Set before the comparison below, so the answer taken as the model matches itself. The
      // caller keeps the string, and later rounds are held to the same body.
      if (body->empty() && m->data.result == CURLE_OK)
        *body = answers[i];
      if (m->data.result != CURLE_OK || status != 200 || answers[i] != *body) {
        if (!r.failures) // the first one says what went wrong
          std::fprintf(stderr, "bench: libcurl multi: %s, status %ld: %.200s\n",
                       curl_easy_strerror(m->data.result), status, answers[i].c_str());
        ++r.failures;
      }
      // Failed transfers count as ended too; otherwise the loop would wait for them without end.
      ++ended;
    }
  }
  r.seconds = (now_us() - begin) / 1e6;
  r.heapPerCall = heap.per_call(calls);
  // Handles leave the multi handle before they are freed, and the header list goes after the
  // handles that point to it. The epoll set is closed last, as the clean-up may still call
  // on_socket.
  for (CURL *e : easies) {
    curl_multi_remove_handle(multi, e);
    curl_easy_cleanup(e);
  }
  curl_multi_cleanup(multi);
  curl_slist_free_all(headers);
  close(loop.ep);
  return r;
}
#endif

// Takes a copy, as it sorts. The index is p times the size, cut down: of 3 rounds the median is
// 1.5, so index 1, the middle one; of 100 times the 0.99 point is index 99, the largest. The min
// keeps p = 1 in range.
double percentile(std::vector<double> v, double p) {
  if (v.empty())
    return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// One row of the table: the measured rounds of one way at one number of calls.
struct Way {
  const char *name;
  std::vector<Round> rounds;
  double rate() const { // calls a second, the median round
    std::vector<double> rates;
    for (const Round &r : rounds)
      rates.push_back(static_cast<double>(r.times_us.size()) / r.seconds);
    return percentile(rates, 0.5);
  }
  // The highest rate of the rounds with most, else the lowest; the starting values lie beyond any
  // real rate, so the first round replaces them.
  double spread(bool most) const {
    double at = most ? 0 : 1e300;
    for (const Round &r : rounds) {
      const double rate = static_cast<double>(r.times_us.size()) / r.seconds;
      at = most ? std::max(at, rate) : std::min(at, rate);
    }
    return at;
  }
  // Times are pooled over the rounds, while the heap is one figure a round: 3 rounds of 1000 calls
  // give percentiles over 3000 times but a median of 3 heaps.
  void print(int calls) const {
    std::vector<double> times, heaps;
    long failures = 0;
    for (const Round &r : rounds) {
      times.insert(times.end(), r.times_us.begin(), r.times_us.end());
      heaps.push_back(r.heapPerCall);
      failures += r.failures;
    }
    std::printf("%6d  %-34s %8.0f (%6.0f-%6.0f) %9.1f %9.1f %10.1f%s\n", calls, name, rate(),
                spread(false), spread(true), percentile(times, 0.5) / 1000,
                percentile(times, 0.99) / 1000, percentile(heaps, 0.5) / 1024,
                failures ? "  FAILED CALLS" : "");
  }
};

// As many descriptors as the hard limit allows: each call in flight holds a socket here and one in
// the demo Manager, which inherits the limit.
void raise_descriptor_limit() {
  rlimit limit{};
  // Only the soft limit is raised, up to the hard one, which needs no privilege. On failure the
  // old limit stays, and run_in_flight skips the counts that do not fit.
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

} // namespace

// Starts the demo Manager, fetches the reply to compare with, then measures and prints each count
// in turn. Returns the failed calls, those of the unmeasured rounds included.
long run_in_flight(const std::vector<int> &counts, int rounds,
                   std::string (*request)(unsigned short port)) {
  // Must come before the Manager is started: a child takes the limits in force when it is forked.
  raise_descriptor_limit();
  DemoManagerProcess manager(kDelayMs);
  // Having no demo Manager skips this table and is not a failure, hence 0.
  if (!manager.ok()) {
    std::printf("\ncalls in flight skipped: no demo Manager (%s)\n", manager.why().c_str());
    return 0;
  }
  // The document can be built only now, since the Manager listens on a port that the system
  // chooses.
  const std::string document = request(manager.port());
  std::string reply;
  {
    QuorixSession *session = nullptr;
    const char *text = nullptr;
    size_t length = 0;
    // The reply that every call must give (the demo Manager echoes the request's data); this
    // first session call also makes the thread's parsers, which every later one borrows.
    if (quorixSessionCreate(&session) != 0 ||
        quorixSessionMemRequest(session, document.c_str(), 30) != 0 ||
        quorixSessionLastReply(session, &text, &length) != 0) {
      std::fprintf(stderr, "bench: the demo Manager gave no reply\n");
      quorixSessionFree(session);
      return 1;
    }
    // Copied out while the session still exists, as the copy is needed for every later round.
    reply.assign(text, length);
    quorixSessionFree(session);
  }
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  std::printf("\nCalls in flight from one thread against the demo Manager answering after %d ms\n"
              "(%d round%s each, interleaved; descriptors allowed: %lu)\n",
              kDelayMs, rounds, rounds == 1 ? "" : "s", static_cast<unsigned long>(limit.rlim_cur));
  std::printf("%6s  %-34s %8s %15s %9s %9s %10s\n", "calls", "way", "calls/s", "(min-max)",
              "median ms", "p99 ms", "KiB/call");
  long failures = 0;
#ifdef QUORIX_BENCH_CURL
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const std::string envelope = wire::envelope(document);
  // Empty until the first good answer fills it, then kept for all rounds and counts.
  std::string body;
#endif
  for (int calls : counts) {
    // Leaves 64 descriptors to spare: with a limit of 1024, 960 calls run and 961 are skipped.
    if (static_cast<rlim_t>(calls) + 64 > limit.rlim_cur) {
      std::printf("%6d  skipped: %lu descriptors are not enough\n", calls,
                  static_cast<unsigned long>(limit.rlim_cur));
      continue;
    }
    Way quorix{"quorix sessions, epoll loop", {}};
    // A first round unmeasured, so that the demo Manager has made its threads for this many.
    failures += quorix_round(calls, document, reply).failures;
#ifdef QUORIX_BENCH_CURL
    Way curl{"libcurl multi, socket_action+epoll", {}};
#endif
    // The two ways take turns within each round, so a slow spell of the machine is less likely to
    // hit just one.
    for (int round = 0; round < rounds; ++round) {
      quorix.rounds.push_back(quorix_round(calls, document, reply));
#ifdef QUORIX_BENCH_CURL
      curl.rounds.push_back(curl_round(calls, manager.port(), envelope, &body));
#endif
    }
    quorix.print(calls);
    for (const Round &r : quorix.rounds)
      failures += r.failures;
#ifdef QUORIX_BENCH_CURL
    curl.print(calls);
    for (const Round &r : curl.rounds)
      failures += r.failures;
    // Compares the median rounds. A target that is not met is only printed; it adds nothing to
    // failures.
    const double ratio = quorix.rate() / curl.rate();
    std::vector<double> heaps;
    for (const Round &r : quorix.rounds)
      heaps.push_back(r.heapPerCall);
    const double kib = percentile(heaps, 0.5) / 1024;
    std::printf("%6s  quorix / libcurl multi: %.2fx calls a second (target >= 0.9x: %s); %.1f "
                "KiB a call in flight (target <= 32 KiB: %s)\n",
                "", ratio, ratio >= 0.9 ? "met" : "NOT MET", kib, kib <= 32 ? "met" : "NOT MET");
#endif
  }
#ifdef QUORIX_BENCH_CURL
  curl_global_cleanup();
#else
  std::printf("(libcurl multi left out: the benchmark was built without libcurl)\n");
#endif
  std::printf("(calls/s: the calls over the time from the first start to the last end, the median\n"
              "round; median, p99: each call from its start to its end, over every round;\n"
              "KiB/call: the most heap in use, mallinfo2, while no call had ended, minus the heap\n"
              "before the sessions or handles were made, per call: a session and its call, or an\n"
              "easy handle and its transfer; kernel socket buffers not counted)\n");
  return failures;
}

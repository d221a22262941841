// SPDX-License-Identifier: MIT
// The benchmark of the library against the physical limit on loopback. One process, one fast
// Manager thread, every case measured interleaved with the others in the same run:
//   (a) the bare exchange: connect, send the bytes the library sent, half-close, read until close;
//   (a2) the same in the library's own shape: a connect that does not block, the bytes sent right
//       after it, waits with poll;
//   (b) quorixMemRequest with an ordinary reply; (c) quorixMemRequestRaw with an HTML reply;
//   (d) quorixStatusRequest;
//   (e) quorixMemRequest with answers of about 1, 10 and 100 KB and 1, 10 and 50 MB, with the
//       peak memory of one call and the cost of releasing its reply, which the next call pays
//       when it empties the slot;
//   (f) one SAX2 parse of the same large envelopes with a reader that does nothing, the floor of
//       the XML work;
//   (g), (h) what a user would write instead (peers.h), for the ordinary answer and the large
//       ones, each checked to give the library's reply byte for byte;
//   and many callers at once (concurrency.h): 1 to 256 threads against a Manager that answers
//   after 20 ms, and 1 to 15 against one that answers at once, for the fifteen functions and for
//   libcurl with a handle per thread; and thousands of calls in flight from one thread
//   (in_flight.h) beside libcurl's multi interface.
// It prints medians and ratios and never fails on a figure; it fails only when a call does not
// give what the Manager sent.
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/sax2/DefaultHandler.hpp>
#include <xercesc/sax2/SAX2XMLReader.hpp>
#include <xercesc/sax2/XMLReaderFactory.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/XMLUni.hpp>

#include "concurrency.h"
#include "demo_process.h"
#include "fast_manager.h"
#include "in_flight.h"
#include "instant_manager.h"
#include "peers.h"
#include "quorix.h"
#include "session_memory.h"
#include "wire.h"

using namespace xercesc;

namespace {

double now_us() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

double median(std::vector<double> v) {
  if (v.empty())
    return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Case {
  Case() = default;
  Case(std::string n, std::function<bool()> r) : name(std::move(n)), run(std::move(r)) {}

  std::string name;
  std::function<bool()> run; // false: the call did not give what was expected
  std::vector<double> samples;
  int failures = 0;

  void once() {
    double start = now_us();
    bool ok = run();
    samples.push_back(now_us() - start);
    if (!ok)
      ++failures;
  }
};

// An ordinary request naming the Manager and asking for format; about 1.2 KB on the wire.
std::string request_document(uint16_t port, const char *format) {
  std::string doc =
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><vorel version=\"1.0\">"
      "<quorixrequest><user sid=\"4f2a9c1e-77b0-4d5e-9a1b-0c3d2e1f6a7b\"/>"
      "<client origin=\"bench\" host=\"bench-host.example\"/><server host=\"127.0.0.1:" +
      std::to_string(port) +
      "\"/><service name=\"orders\" entrypoint=\"query\"/><requestdata format=\"" + format + "\">";
  for (int i = 0; wire::envelope(doc).size() < 900; ++i)
    doc += "<item code=\"A" + std::to_string(1000 + i) + "\" qty=\"" + std::to_string(i % 7 + 1) +
           "\">widget &amp; part " + std::to_string(i) + "</item>";
  return doc + "</requestdata></quorixrequest></vorel>";
}

// The reply data of an ordinary reply of about 1 KB on the wire.
std::string reply_content() {
  std::string content = "<result count=\"12\">";
  for (int i = 0; wire::soap_answer(wire::reply_document("xml", content)).size() < 900; ++i)
    content += "<row id=\"" + std::to_string(i) + "\" state=\"open\">Order " +
               std::to_string(40000 + i) + " &amp; lines</row>";
  return content + "</result>";
}

// Rows of about 100 bytes each until the whole HTTP answer is about size bytes.
std::string large_document(size_t size, std::string *answer) {
  std::string row = "<row n=\"00000000\">";
  const std::string text =
      "The quick brown fox jumps over the lazy dog; 0123456789 &amp; more text here.";
  auto build = [&](size_t rows) {
    std::string content;
    content.reserve(rows * 110);
    char number[24];
    for (size_t i = 0; i < rows; ++i) {
      std::snprintf(number, sizeof number, "%08zu", i);
      content += "<row n=\"";
      content += number;
      content += "\">";
      content += text;
      content += "</row>\n";
    }
    return wire::reply_document("xml", "<table>" + content + "</table>");
  };
  // What the answer holds besides its rows, so that a small answer comes out near its size too.
  const size_t bare = wire::soap_answer(build(0)).size();
  const size_t row_bytes = (wire::soap_answer(build(1000)).size() - bare) / 1000;
  size_t rows = size > bare ? (size - bare + row_bytes / 2) / row_bytes : 0;
  std::string doc = build(rows);
  *answer = wire::soap_answer(doc);
  return doc;
}

// An answer's size for the tables: "  1.0 KB" below about a megabyte, "  1.0 MB" from there on.
std::string size_label(double bytes) {
  char text[24];
  if (bytes < 1000 * 1024.0)
    std::snprintf(text, sizeof text, "%6.1f KB", bytes / 1024.0);
  else
    std::snprintf(text, sizeof text, "%6.1f MB", bytes / 1048576.0);
  return text;
}

// A peak for the tables, in KB below about a megabyte and in MB from there on.
std::string peak_label(long bytes) {
  char text[24];
  if (bytes < 1000 * 1024)
    std::snprintf(text, sizeof text, "%5.0f KB", bytes / 1024.0);
  else
    std::snprintf(text, sizeof text, "%5.1f MB", bytes / 1048576.0);
  return text;
}

// The bytes of the body of an HTTP answer (after the empty line).
std::string http_body(const std::string &answer) {
  size_t at = answer.find("\n\n");
  return at == std::string::npos ? std::string() : answer.substr(at + 2);
}

sockaddr_in loopback(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Reads from fd into buffer (grown as it fills) until the peer closes; with wait, polls before each
// read, for a socket that does not block. The number of bytes read.
size_t read_to_close(int fd, std::vector<char> &buffer, bool wait) {
  size_t held = 0;
  for (;;) {
    if (buffer.size() - held < 65536)
      buffer.resize(buffer.size() * 2);
    pollfd readable{fd, POLLIN, 0};
    if (wait && poll(&readable, 1, 30000) <= 0)
      break;
    ssize_t n = recv(fd, buffer.data() + held, 65536, 0);
    if (n < 0 && (errno == EINTR || (wait && errno == EAGAIN)))
      continue;
    if (n <= 0)
      break;
    held += static_cast<size_t>(n);
  }
  return held;
}

// The bare exchange of bytes with plain blocking syscalls; the number of bytes read back.
size_t bare_exchange(uint16_t port, const std::string &bytes, std::vector<char> &buffer) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in address = loopback(port);
  size_t held = 0;
  if (connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0 &&
      wire::send_all(fd, bytes)) {
    shutdown(fd, SHUT_WR);
    held = read_to_close(fd, buffer, false);
  }
  close(fd);
  return held;
}

// The bare exchange in the shape the library's own takes: a connect that does not block, the
// bytes sent on its attempt at once (a wait for the connect only when the socket takes nothing
// yet), half-close, then waits and reads until close. The number of bytes read back.
size_t bare_exchange_at_once(uint16_t port, const std::string &bytes, std::vector<char> &buffer) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  const sockaddr_in address = loopback(port);
  size_t held = 0, sent = 0;
  if (connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0 ||
      errno == EINPROGRESS) {
    while (sent < bytes.size()) {
      ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<size_t>(n);
        continue;
      }
      pollfd writable{fd, POLLOUT, 0};
      if (n < 0 && (errno == EAGAIN || errno == EINTR) && poll(&writable, 1, 30000) > 0)
        continue;
      break;
    }
    shutdown(fd, SHUT_WR);
    held = read_to_close(fd, buffer, true);
  }
  close(fd);
  return held;
}

long status_kb(const char *field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  size_t n = std::strlen(field);
  while (std::getline(in, line))
    if (line.compare(0, n, field) == 0)
      return std::atol(line.c_str() + n + 1);
  return -1;
}

// The growth of the resident set's high-water mark over one run of call, in bytes: free heap
// pages go back to the system first, the mark is reset to the current resident set, and the
// mark after the call is compared with the resident set before it. -1 when the mark cannot be
// reset.
long peak_growth(const std::function<void()> &call) {
  malloc_trim(0);
  FILE *refs = std::fopen("/proc/self/clear_refs", "w");
  if (!refs)
    return -1;
  bool reset = std::fputs("5", refs) >= 0;
  if (std::fclose(refs) != 0 || !reset)
    return -1;
  long base = status_kb("VmRSS:");
  call();
  long peak = status_kb("VmHWM:");
  return (peak - base) * 1024;
}

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class NullHandler : public DefaultHandler {};

// The reply that a call of the fifteen functions leaves in the slot; "" when there is none.
std::string last_reply() {
  char path[] = "/tmp/quorix-bench-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0)
    return "";
  close(fd);
  std::string reply = quorixWriteLastReply(path) == 0 ? read_file(path) : "";
  unlink(path);
  return reply;
}

// The tables of many callers at once: against the demo Manager answering after 20 ms, as a
// Manager doing real work, in a process of its own; and against a Manager in this process that
// answers at once with answer, where the callers' own work is what counts. sentBytes is a request
// as the library sends it, for the bare exchange; reply, the document answer carries. The number
// of calls that did not give what the Manager sent.
// --row TEXT keeps only the rows of the tables of many callers whose name holds TEXT.
const char *only_row = nullptr;
// --callers-data FILE: calls a second against callers for the Manager after 20 ms, for a plot.
const char *callers_data = nullptr;

std::vector<Contender> rows(std::vector<Contender> all) {
  if (only_row)
    for (Contender &c : all)
      if (c.make && c.name.find(only_row) == std::string::npos) {
        c.make = nullptr;
        c.missing = "left out by --row";
      }
  return all;
}

long many_callers(bool brief, const std::vector<int> &only, const std::string &sentBytes,
                  const std::string &answer, const std::string &reply) {
  DemoManagerProcess slow(20);
  if (!slow.ok()) {
    std::printf("\nmany callers skipped: no demo Manager (%s)\n", slow.why().c_str());
    return 0;
  }
  // A port and a serving thread for each caller of the largest row, so that no call waits for
  // another's connection and the local ports are not what caps the callers (instant_manager.h).
  InstantManager instant(answer, 15);
  if (!instant.ok()) {
    std::fprintf(stderr, "bench: no listener for the instant Manager\n");
    return 1;
  }
  // A Manager's ports, each with the request that names it, and the reply every call must give.
  // pick() hands the threads of a cell the ports in turn.
  struct Target {
    std::vector<uint16_t> ports;
    std::vector<std::string> requests;
    std::string reply;
    mutable std::atomic<unsigned> next{0};
    size_t pick() const { return next++ % ports.size(); }
  };
  Target s, i;
  s.ports = {slow.port()};
  for (int k = 0; k < instant.ports(); ++k)
    i.ports.push_back(instant.port(k));
  for (Target *t : {&s, &i})
    for (uint16_t port : t->ports)
      t->requests.push_back(request_document(port, "xml"));
  i.reply = reply;
  // The demo Manager's reply (an echo of the request) for every later one to match.
  if (quorixMemRequest(&s.requests[0][0], 30) != 0 || (s.reply = last_reply()).empty()) {
    std::fprintf(stderr, "bench: the demo Manager gave no reply\n");
    return 1;
  }

  auto fifteen = [](const Target &t) -> Contender {
    return {"the fifteen functions (process lock)",
            [&t] {
              auto request = std::make_shared<std::string>(t.requests[t.pick()]);
              return Call([request] { return quorixMemRequest(&(*request)[0], 30) == 0; });
            },
            ""};
  };
  // One session per thread, every reply taken from the session's slot and checked.
  auto sessions = [](const Target &t) -> Contender {
    return {"sessions, one per thread",
            [&t] {
              QuorixSession *made = nullptr;
              if (quorixSessionCreate(&made) != 0)
                return Call([] { return false; });
              std::shared_ptr<QuorixSession> session(made, quorixSessionFree);
              const std::string *request = &t.requests[t.pick()];
              return Call([&t, session, request] {
                const char *text = nullptr;
                size_t length = 0;
                return quorixSessionMemRequest(session.get(), request->c_str(), 30) == 0 &&
                       quorixSessionLastReply(session.get(), &text, &length) == 0 &&
                       t.reply.compare(0, std::string::npos, text, length) == 0;
              });
            },
            ""};
  };
  auto curl = [](const Target &t) -> Contender {
    std::unique_ptr<Peer> probe = make_thread_peer(t.ports[0]);
    if (!probe)
      return {"libcurl", nullptr, "built without libcurl"};
    return {std::string(probe->name()) + ", handle per thread",
            [&t] {
              const size_t k = t.pick();
              std::shared_ptr<Peer> peer = make_thread_peer(t.ports[k]);
              const std::string *request = &t.requests[k];
              auto reply = std::make_shared<std::string>();
              return Call([&t, peer, request, reply] {
                return peer->call(*request, reply.get()) && *reply == t.reply;
              });
            },
            ""};
  };
  Contender bare{"bare exchange",
                 [&] {
                   auto own = std::make_shared<std::vector<char>>(1 << 17);
                   const uint16_t port = i.ports[i.pick()];
                   return Call([&, own, port] {
                     return bare_exchange(port, sentBytes, *own) == answer.size() &&
                            std::memcmp(own->data(), answer.data(), answer.size()) == 0;
                   });
                 },
                 ""};

  const int rounds = brief ? 1 : 3;
  std::vector<int> slowThreads = {1, 8, 64, 256}, instantThreads;
  if (brief)
    slowThreads.pop_back();
  for (int n = 1; n <= 15; ++n)
    if (!brief || n == 1 || n == 2 || n == 4 || n == 8 || n == 15)
      instantThreads.push_back(n);
  // --threads keeps only the numbers of threads it names (for profiling one cell).
  auto named = [&](std::vector<int> &list) {
    if (!only.empty())
      list.erase(std::remove_if(
                     list.begin(), list.end(),
                     [&](int n) { return std::find(only.begin(), only.end(), n) == only.end(); }),
                 list.end());
  };
  named(slowThreads);
  named(instantThreads);
  const double slowSeconds = brief ? 0.3 : 1.5, instantSeconds = brief ? 0.2 : 0.5;
  char title[160];
  std::snprintf(title, sizeof title,
                "many callers, a Manager answering after 20 ms (%d round%s of %.1f s a cell, "
                "interleaved)",
                rounds, rounds > 1 ? "s" : "", slowSeconds);
  const std::vector<Contender> slowRows = rows({fifteen(s), sessions(s), curl(s)});
  std::vector<std::vector<double>> slowRates;
  long failures = run_table(title, slowRows, slowThreads, rounds, slowSeconds, &slowRates);
  if (FILE *out = callers_data ? std::fopen(callers_data, "w") : nullptr) {
    std::fprintf(out, "# callers");
    for (const Contender &c : slowRows)
      std::fprintf(out, " \"%s\"", c.name.c_str());
    for (size_t n = 0; n < slowThreads.size(); ++n) {
      std::fprintf(out, "\n%d", slowThreads[n]);
      for (double rate : slowRates[n])
        std::fprintf(out, " %.1f", rate);
    }
    std::fprintf(out, "\n");
    std::fclose(out);
  }
  std::snprintf(title, sizeof title,
                "many callers, a Manager answering at once (%d round%s of %.1f s a cell, "
                "interleaved)",
                rounds, rounds > 1 ? "s" : "", instantSeconds);
  std::vector<std::vector<double>> instantRates;
  failures += run_table(title, rows({bare, fifteen(i), sessions(i), curl(i)}), instantThreads,
                        rounds, instantSeconds, &instantRates);
  // The targets, each a ratio of two cells of this run (left out when a cell was not run).
  auto rate = [](const std::vector<int> &threads, const std::vector<std::vector<double>> &rates,
                 int n, size_t row) {
    for (size_t k = 0; k < threads.size(); ++k)
      if (threads[k] == n)
        return rates[k][row];
    return 0.0;
  };
  std::printf("\ntargets\n");
  for (int n : {64, 256}) {
    const double own = rate(slowThreads, slowRates, n, 1),
                 peer = rate(slowThreads, slowRates, n, 2);
    if (own > 0 && peer > 0)
      std::printf("%d callers: sessions/libcurl = %.2f (target 0.9)\n", n, own / peer);
  }
  const double one = rate(instantThreads, instantRates, 1, 2),
               bareOne = rate(instantThreads, instantRates, 1, 0);
  for (const auto &[n, target] : {std::pair<int, int>{8, 5}, {15, 10}}) {
    const double many = rate(instantThreads, instantRates, n, 2),
                 bareMany = rate(instantThreads, instantRates, n, 0);
    char bareRatio[64] = "";
    if (bareOne > 0 && bareMany > 0)
      std::snprintf(bareRatio, sizeof bareRatio, "; the bare exchange %d/1 = %.2f", n,
                    bareMany / bareOne);
    if (one > 0 && many > 0)
      std::printf("%d threads against the instant Manager: sessions %d/1 = %.2f (target %d)%s\n", n,
                  n, many / one, target, bareRatio);
  }
  std::printf(
      "\nmany callers: each thread calls in a loop until the cell's time is up; calls/s: all\n"
      "calls over the time to the end of the last one, rounds summed; vs 1: over the same row's\n"
      "rate with one thread; median, p99: the time of one call, waits for the process lock\n"
      "included. Every bare answer and libcurl reply is checked byte for byte; each call of\n"
      "the fifteen functions must give a reply. The Manager after 20 ms: the demo Manager, a\n"
      "process of its own; the one at once: 15 ports of this process with a fixed answer and a\n"
      "thread each, the threads of a cell spread over them (one port caps all callers together\n"
      "near 28,000 calls a second: its local ports wait out TIME_WAIT), where the bare exchange\n"
      "(the library's request bytes, plain blocking syscalls) shows what the kernel allows.\n"
      "cpu us: this process's CPU time (user and system) over the cell per call: the callers\n"
      "and the Manager at once, the callers alone against the demo Manager.\n");

  const SessionMemory m =
      measure_session_memory(s.requests[0], s.reply, brief ? 200 : 1000, brief ? 64 : 256);
  std::printf("\nsessions' memory: an idle session %.1f KB of heap when made, %.1f KB after a call"
              "\n(%.1f KB resident), over %d sessions; a call in flight %.1f KB of heap, over %d"
              "\ncallers against the Manager after 20 ms\n",
              m.fresh / 1024, m.warm / 1024, m.rssWarm / 1024, m.sessions, m.inFlight / 1024,
              m.callers);
  std::printf("(heap: mallinfo2's bytes in use, every arena and mapped blocks, before and after;\n"
              "resident: VmRSS, free pages trimmed first; in flight: the median of 100 samples\n"
              "while every thread calls back to back, minus the heap with each thread's session\n"
              "idle after one call; thread stacks and the kernel's socket buffers not counted)\n");
  if (!m.ok)
    ++failures;
  return failures;
}

} // namespace

int main(int argc, char **argv) {
  bool brief = std::getenv("QUORIX_BENCH_BRIEF") != nullptr;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--brief") == 0)
      brief = true;
  // --small or --large runs only that half (for profiling).
  bool smallOnly = false, largeOnly = false;
  for (int i = 1; i < argc; ++i) {
    smallOnly = smallOnly || std::strcmp(argv[i], "--small") == 0;
    largeOnly = largeOnly || std::strcmp(argv[i], "--large") == 0;
  }
  // --profile MB [N] makes one answer of about MB megabytes, runs quorixMemRequest with it N times
  // (once by default), prints the median and stops: a short run for a profiler or a heap tracer.
  // MB 0 is the ordinary answer of about 1 KB.
  size_t profileSize = 0;
  int profileCalls = 1;
  bool profiling = false;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--profile") == 0) {
      profiling = true;
      profileSize = std::strtoul(argv[i + 1], nullptr, 10) << 20;
      if (i + 2 < argc && std::atoi(argv[i + 2]) > 0)
        profileCalls = std::atoi(argv[i + 2]);
    }
  // --callers runs only the tables of many callers at once; --small and --large leave them out.
  // --in-flight runs only the calls in flight from one thread.
  bool callersOnly = false, inFlightOnly = false;
  for (int i = 1; i < argc; ++i) {
    callersOnly = callersOnly || std::strcmp(argv[i], "--callers") == 0;
    inFlightOnly = inFlightOnly || std::strcmp(argv[i], "--in-flight") == 0;
  }
  const std::vector<int> inFlightCounts =
      brief ? std::vector<int>{200, 1000} : std::vector<int>{1000, 10000};
  auto in_flight = [&] {
    return run_in_flight(inFlightCounts, brief ? 1 : 3,
                         [](unsigned short port) { return request_document(port, "xml"); });
  };
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--row") == 0)
      only_row = argv[i + 1];
    else if (std::strcmp(argv[i], "--callers-data") == 0)
      callers_data = argv[i + 1];
  // --threads N,M,... keeps only those rows of the tables of many callers.
  std::vector<int> onlyThreads;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--threads") == 0)
      for (const char *at = argv[i + 1]; *at;) {
        char *end = nullptr;
        onlyThreads.push_back(static_cast<int>(std::strtol(at, &end, 10)));
        at = *end ? end + 1 : end;
      }
  // --plot-data FILE writes time per call against answer size, for bench/run's plot.
  const char *plotData = nullptr;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--plot-data") == 0)
      plotData = argv[i + 1];
  const int smallRounds = largeOnly ? 1 : brief ? 500 : 3000;
  // Answers below a megabyte take far less time a call, and more rounds to steady their medians.
  const int largeRounds = brief ? 2 : 11, smallerRounds = brief ? 21 : 301;

  if (quorixStartup() != 0) {
    std::fprintf(stderr, "bench: quorixStartup failed\n");
    return 1;
  }
  quorixSetLogLevel(0);
  quorixSetFileDump(0);
  XMLPlatformUtils::Initialize();

  FastManager manager;
  const uint16_t port = manager.port();
  const std::string host = "127.0.0.1:" + std::to_string(port);

  std::string xmlRequest = request_document(port, "xml");
  std::string htmlRequest = request_document(port, "html");
  const std::string replyAnswer = wire::soap_answer(wire::reply_document("xml", reply_content()));
  std::vector<std::string> pieces = {
      "<html><head><title>Orders</title></head><body><h1>Open orders</h1><table>"};
  for (int i = 0; i < 1; ++i)
    pieces.push_back("<tr><td>Order " + std::to_string(40000 + i) +
                     "</td><td>open</td><td>12 &amp; lines</td></tr>");
  pieces.push_back("</table></body></html>");
  const std::string htmlAnswer = wire::soap_answer(wire::html_reply_document("html", pieces));

  // What the library sends for the ordinary request, for the bare exchange to send as it is.
  manager.answer_with(&replyAnswer);
  if (quorixMemRequest(&xmlRequest[0], 30) != 0) {
    std::fprintf(stderr, "bench: the ordinary request failed\n");
    return 1;
  }
  const std::string sentBytes = manager.last_request();
  const std::string replyDocument = wire::reply_document("xml", reply_content());
  if (inFlightOnly) {
    const long failed = in_flight();
    XMLPlatformUtils::Terminate();
    quorixCleanup();
    if (failed)
      std::fprintf(stderr, "bench: %ld calls in flight did not give what the Manager sent\n",
                   failed);
    return failed ? 1 : 0;
  }
  if (callersOnly) {
    long failed = many_callers(brief, onlyThreads, sentBytes, replyAnswer, replyDocument);
    XMLPlatformUtils::Terminate();
    quorixCleanup();
    if (failed)
      std::fprintf(stderr, "bench: %ld calls did not give what the Manager sent\n", failed);
    return failed ? 1 : 0;
  }
  if (profiling) {
    std::string answer = replyAnswer;
    const std::string document = profileSize ? large_document(profileSize, &answer) : replyDocument;
    manager.answer_with(&answer);
    Case call{"", [&] { return quorixMemRequest(&xmlRequest[0], 60) == 0; }};
    for (int i = 0; i < profileCalls; ++i)
      call.once();
    int code = call.failures == 0 ? 0 : -1;
    char replyPath[] = "/tmp/quorix-bench-XXXXXX";
    int replyFd = mkstemp(replyPath);
    if (replyFd >= 0)
      close(replyFd);
    bool same =
        code == 0 && quorixWriteLastReply(replyPath) == 0 && read_file(replyPath) == document;
    unlink(replyPath);
    std::printf("%d calls with an answer of %zu bytes: median %.2f ms, %s\n", profileCalls,
                answer.size(), median(call.samples) / 1000, same ? "reply as sent" : "WRONG REPLY");
    XMLPlatformUtils::Terminate();
    quorixCleanup();
    return same ? 0 : 1;
  }
  std::vector<char> buffer(1 << 17);

  std::printf("request %zu bytes on the wire, ordinary answer %zu bytes, HTML answer %zu bytes\n",
              sentBytes.size(), replyAnswer.size(), htmlAnswer.size());

  Case bare{"(a) bare exchange", [&] {
              manager.answer_with(&replyAnswer);
              return bare_exchange(port, sentBytes, buffer) == replyAnswer.size();
            }};
  Case atOnce{"(a2) bare, sent at once", [&] {
                manager.answer_with(&replyAnswer);
                return bare_exchange_at_once(port, sentBytes, buffer) == replyAnswer.size();
              }};
  Case mem{"(b) quorixMemRequest", [&] {
             manager.answer_with(&replyAnswer);
             return quorixMemRequest(&xmlRequest[0], 30) == 0;
           }};
  Case raw{"(c) quorixMemRequestRaw, HTML", [&] {
             manager.answer_with(&htmlAnswer);
             return quorixMemRequestRaw(&htmlRequest[0], 30) == 0;
           }};
  Case status{"(d) quorixStatusRequest", [&] {
                manager.answer_with(&replyAnswer);
                return quorixStatusRequest(&const_cast<std::string &>(host)[0], 30) == 0;
              }};
  std::vector<Case *> small = {&bare, &atOnce, &mem, &raw, &status};
  std::vector<std::unique_ptr<Peer>> peers = make_peers(port);
  std::vector<std::string> peerReplies(peers.size());
  std::vector<Case> peerSmall;
  for (size_t i = 0; i < peers.size(); ++i)
    peerSmall.emplace_back(std::string("(") + static_cast<char>('g' + i) + ") " + peers[i]->name(),
                           [&, i] {
                             manager.answer_with(&replyAnswer);
                             return peers[i]->call(xmlRequest, &peerReplies[i]);
                           });
  for (Case &c : peerSmall)
    small.push_back(&c);
  const int warmup = brief ? 50 : 100;
  for (int r = 0; r < warmup + smallRounds; ++r) {
    for (Case *c : small) {
      c->once();
      if (r < warmup)
        c->samples.clear();
    }
  }

  // Large answers, each with the floor of one SAX2 parse of the same envelope and the bare
  // exchange of the same answer.
  struct Large {
    size_t nominal;
    int rounds;
    std::string answer, document, envelope;
    Case call, floor, wire, release;
    long peak = -1;
    long firstPeak = -1; // the first call with an answer of this size in the process
    long floorPeak = -1;
    std::vector<Case> peerCalls;
    std::vector<long> peerPeaks;
  };
  // A size in every decade from 1 KB, so that the plot has no empty one.
  std::vector<size_t> sizes = {1u << 10, 10u << 10, 100u << 10, 1u << 20, 10u << 20, 50u << 20};
  if (smallOnly)
    sizes.clear();
  if (const char *limit = std::getenv("QUORIX_BENCH_MAX_MB")) // for profiling: smaller sizes only
    sizes.erase(
        std::remove_if(sizes.begin(), sizes.end(),
                       [&](size_t s) { return s > (std::strtoul(limit, nullptr, 10) << 20); }),
        sizes.end());
  std::vector<std::unique_ptr<Large>> large;
  std::unique_ptr<SAX2XMLReader> reader(XMLReaderFactory::createXMLReader());
  reader->setFeature(XMLUni::fgSAX2CoreNameSpaces, true);
  reader->setFeature(XMLUni::fgSAX2CoreValidation, false);
  NullHandler nothing;
  reader->setContentHandler(&nothing);
  reader->setErrorHandler(&nothing);
  for (size_t size : sizes) {
    auto l = std::make_unique<Large>();
    Large *p = l.get();
    p->nominal = size;
    p->rounds = size < (1u << 20) ? smallerRounds : largeRounds;
    p->document = large_document(size, &p->answer);
    p->envelope = http_body(p->answer);
    p->call = Case{"", [p, &manager, &xmlRequest] {
                     manager.answer_with(&p->answer);
                     return quorixMemRequest(&xmlRequest[0], 60) == 0;
                   }};
    p->floor =
        Case{"", [p, &reader] {
               MemBufInputSource source(reinterpret_cast<const XMLByte *>(p->envelope.data()),
                                        p->envelope.size(), "bench", false);
               // Read in place, as the library reads an answer.
               source.setCopyBufToStream(false);
               source.setEncoding(XMLUni::fgISO88591EncodingString2);
               reader->parse(source);
               return true;
             }};
    p->wire = Case{"", [p, &manager, &sentBytes, port, &buffer] {
                     manager.answer_with(&p->answer);
                     return bare_exchange(port, sentBytes, buffer) == p->answer.size();
                   }};
    // An ordinary call right after (e): it empties the slot, so that it pays for releasing the
    // large reply, and no later call pays for it.
    p->release = Case{"", [&mem] { return mem.run(); }};
    for (size_t i = 0; i < peers.size(); ++i)
      p->peerCalls.emplace_back("", [p, i, &manager, &xmlRequest, &peers, &peerReplies] {
        manager.answer_with(&p->answer);
        return peers[i]->call(xmlRequest, &peerReplies[i]);
      });
    large.push_back(std::move(l));
  }
  // The first large calls of the process, before any other: no megabytes beyond what later calls
  // of the same size take.
  for (auto &l : large) {
    mem.run();
    Large *p = l.get();
    p->firstPeak = peak_growth([&] { p->call.run(); });
  }
  for (int r = 0; r < 1 + std::max(largeRounds, smallerRounds); ++r) {
    for (auto &l : large) {
      if (r > l->rounds)
        continue;
      l->wire.once();
      l->call.once();
      l->release.once();
      l->floor.once();
      for (Case &c : l->peerCalls)
        c.once();
      if (r == 0) {
        l->wire.samples.clear();
        l->call.samples.clear();
        l->release.samples.clear();
        l->floor.samples.clear();
        for (Case &c : l->peerCalls)
          c.samples.clear();
      }
    }
  }

  // Peak memory and the reply itself, one call per size; a small call first leaves only a small
  // last reply behind. Below a megabyte a peak is a few pages, which one page more or less moves:
  // those sizes take the median of five calls.
  char replyPath[] = "/tmp/quorix-bench-XXXXXX";
  int replyFd = mkstemp(replyPath);
  if (replyFd >= 0)
    close(replyFd);
  int wrong = 0;
  for (auto &l : large) {
    Large *p = l.get();
    const int times = p->nominal < (1u << 20) ? 5 : 1;
    std::vector<double> peaks, floorPeaks;
    std::vector<std::vector<double>> peerPeaks(peers.size());
    for (int t = 0; t < times; ++t) {
      mem.run();
      int code = -1;
      peaks.push_back(peak_growth([&] {
        manager.answer_with(&p->answer);
        code = quorixMemRequest(&xmlRequest[0], 60);
      }));
      if (code != 0 || quorixWriteLastReply(replyPath) != 0 || read_file(replyPath) != p->document)
        ++wrong;
      floorPeaks.push_back(peak_growth([&] { p->floor.run(); }));
      for (size_t i = 0; i < peers.size(); ++i) {
        mem.run();
        bool same = false;
        peerPeaks[i].push_back(
            peak_growth([&] { same = p->peerCalls[i].run() && peerReplies[i] == p->document; }));
        peerReplies[i].clear();
        peerReplies[i].shrink_to_fit();
        if (!same) {
          std::fprintf(stderr, "bench: %s gave another reply at %zu bytes\n", peers[i]->name(),
                       p->answer.size());
          ++wrong;
        }
      }
    }
    p->peak = static_cast<long>(median(peaks));
    p->floorPeak = static_cast<long>(median(floorPeaks));
    for (auto &peaksOfPeer : peerPeaks)
      p->peerPeaks.push_back(static_cast<long>(median(peaksOfPeer)));
  }
  unlink(replyPath);
  // The peers' ordinary replies, and the library's, are the document the Manager sent.
  for (size_t i = 0; i < peers.size(); ++i) {
    if (!peerSmall[i].run() || peerReplies[i] != replyDocument) {
      std::fprintf(stderr, "bench: %s gave another ordinary reply\n", peers[i]->name());
      ++wrong;
    }
  }
  {
    char path[] = "/tmp/quorix-bench-XXXXXX";
    int fd = mkstemp(path);
    if (fd >= 0)
      close(fd);
    if (!mem.run() || quorixWriteLastReply(path) != 0 || read_file(path) != replyDocument)
      ++wrong;
    unlink(path);
  }

  const double a = median(bare.samples);
  const std::string title = "ordinary calls (median of " + std::to_string(smallRounds) + ")";
  const double a2 = median(atOnce.samples);
  std::printf("\n%-34s %12s %10s %10s\n", title.c_str(), "median us", "vs (a)", "vs (a2)");
  std::printf("%s\n", std::string(69, '-').c_str());
  for (Case *c : small)
    std::printf("%-34s %12.1f %9.2fx %9.2fx\n", c->name.c_str(), median(c->samples),
                median(c->samples) / a, median(c->samples) / a2);

  const double b = median(mem.samples) / 1000;
  std::printf("\n%-9s %10s %8s %8s %8s %10s %9s %9s %8s %11s %8s %10s\n", "answer", "(e) ms",
              "ms/MB", "own/MB", "free ms", "(f) ms", "(e)/(f)", "bare ms", "(e)/bare", "(e) peak",
              "peak/ans", "(f) peak");
  std::printf("%s\n", std::string(121, '-').c_str());
  for (auto &l : large) {
    double mb = l->answer.size() / 1048576.0;
    double e = median(l->call.samples) / 1000;
    double f = median(l->floor.samples) / 1000;
    double w = median(l->wire.samples) / 1000;
    double freed = std::max(0.0, median(l->release.samples) / 1000 - b);
    std::printf("%s %10.2f %8.2f %8.2f %8.2f %10.2f %8.2fx %9.2f %7.2fx %11s %7.2fx %10s\n",
                size_label(l->answer.size()).c_str(), e, e / mb, (e - w) / mb, freed, f, e / f, w,
                e / w, peak_label(l->peak).c_str(), l->peak / 1048576.0 / mb,
                peak_label(l->floorPeak).c_str());
  }
  if (!peers.empty()) {
    std::printf("\n%-9s %10s %11s", "answer", "(e) ms", "(e) peak");
    for (size_t i = 0; i < peers.size(); ++i)
      std::printf("   (%c) ms %6s %8s", static_cast<char>('g' + i), "/(e)", "peak");
    std::printf(" %10s\n", "1st peak");
    std::printf("%s\n", std::string(31 + 29 * peers.size() + 11, '-').c_str());
    for (auto &l : large) {
      double e = median(l->call.samples) / 1000;
      std::printf("%s %10.2f %11s", size_label(l->answer.size()).c_str(), e,
                  peak_label(l->peak).c_str());
      for (size_t i = 0; i < peers.size(); ++i) {
        double g = median(l->peerCalls[i].samples) / 1000;
        std::printf(" %10.2f %5.2fx %8s", g, g / e, peak_label(l->peerPeaks[i]).c_str());
      }
      std::printf(" %10s\n", peak_label(l->firstPeak).c_str());
    }
  }
  if (*peers_missing())
    std::printf("\n%s\n", peers_missing());
  if (!peers.empty())
    std::printf(
        "\n(g), (h): what a user would write instead, a reused libcurl handle with a fresh\n"
        "connection per call, then a DOM parse of the envelope for the body's text and one\n"
        "of that text for the fault test, each reply checked byte for byte; 1st peak: (e)\n"
        "peak of the first call of that size in the process, before any other large call.\n");
  std::printf(
      "\n(e) quorixMemRequest with the large answer; own/MB: its time beyond the bare\n"
      "exchange of the same answer, per MB; free: what the ordinary call after\n"
      "it costs beyond (b), the release of the large reply when that call empties the\n"
      "slot (not in (e)); (f) one SAX2 parse of its envelope, read in place;\n"
      "bare: the bare exchange of the same answer; peak: growth of the resident set's\n"
      "high-water mark over one call (VmHWM after it minus VmRSS before it, the mark reset\n"
      "through /proc/self/clear_refs and free heap pages trimmed first); (f) peak: the\n"
      "same for one floor parse.\n");

  // The marks that one call and large answers are held to, each beside what this run measured.
  std::printf("\n%-44s %9s %9s\n", "mark", "measured", "at most");
  std::printf("%s\n", std::string(70, '-').c_str());
  auto mark = [](const std::string &what, double measured, double most) {
    std::printf("%-44s %8.2fx %8.2fx  %s\n", what.c_str(), measured, most,
                measured <= most ? "met" : "missed");
  };
  if (!largeOnly) {
    mark("(b) ordinary call / (a) bare exchange", median(mem.samples) / a, 1.10);
    mark("(c) raw HTML / (a) bare exchange", median(raw.samples) / a, 1.20);
    // The same against the bare exchange in the library's own shape, beside the marks.
    std::printf("%-44s %9.2fx %9s\n", "(b) ordinary call / (a2) bare, sent at once",
                median(mem.samples) / a2, "");
    std::printf("%-44s %9.2fx %9s\n", "(c) raw HTML / (a2) bare, sent at once",
                median(raw.samples) / a2, "");
  }
  const struct {
    size_t nominal;
    double most;
  } largeMarks[] = {{1u << 20, 1.5}, {10u << 20, 2.0}, {50u << 20, 1.5}};
  for (const auto &m : largeMarks)
    for (auto &l : large)
      if (l->nominal == m.nominal) {
        const std::string size = size_label(l->answer.size());
        mark("(e) / bare exchange at" + size, median(l->call.samples) / median(l->wire.samples),
             m.most);
        mark("(e) peak / answer at" + size, l->peak / static_cast<double>(l->answer.size()), 1.2);
      }

  const long manyFailed = smallOnly || largeOnly ? 0
                                                 : many_callers(brief, onlyThreads, sentBytes,
                                                                replyAnswer, replyDocument);
  const long inFlightFailed = smallOnly || largeOnly ? 0 : in_flight();

  // One line per answer size: its MB, the medians in ms of the bare exchange, the library and each
  // peer, then the peaks in MB of the library and each peer (NaN where none could be taken).
  // Without large answers there is nothing to plot, and no older file is left to look current.
  if (plotData && large.empty())
    std::remove(plotData);
  else if (plotData) {
    FILE *out = std::fopen(plotData, "w");
    if (out) {
      std::fprintf(out, "# MB bare library");
      for (auto &peer : peers)
        std::fprintf(out, " \"%s\"", peer->name());
      std::fprintf(out, ", then the peaks of the library and of each\n");
      auto peak_mb = [out](long bytes) {
        if (bytes < 0)
          std::fprintf(out, " NaN");
        else
          std::fprintf(out, " %.6f", bytes / 1048576.0);
      };
      for (auto &l : large) {
        std::fprintf(out, "%.6f %.4f %.4f", l->answer.size() / 1048576.0,
                     median(l->wire.samples) / 1000, median(l->call.samples) / 1000);
        for (Case &c : l->peerCalls)
          std::fprintf(out, " %.4f", median(c.samples) / 1000);
        peak_mb(l->peak);
        for (long peak : l->peerPeaks)
          peak_mb(peak);
        std::fprintf(out, "\n");
      }
      std::fclose(out);
    }
  }

  long failures = wrong + manyFailed + inFlightFailed;
  for (Case *c : small)
    failures += c->failures;
  for (auto &l : large) {
    failures += l->call.failures + l->wire.failures + l->release.failures;
    for (Case &c : l->peerCalls)
      failures += c.failures;
  }
  peers.clear();
  reader.reset();
  XMLPlatformUtils::Terminate();
  quorixCleanup();
  if (failures) {
    std::fprintf(stderr, "bench: %ld calls did not give what the Manager sent\n", failures);
    return 1;
  }
  return 0;
}

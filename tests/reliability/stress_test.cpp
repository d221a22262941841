// SPDX-License-Identifier: MIT
// Many threads calling the library at once: 16 threads of 200 calls each, mixing memory, raw and
// status requests, against a Manager that answers every request with a token of its own. Each
// call must get its own answer, and the library's counters and slots must add up afterwards.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <dirent.h>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "client/state.h"
#include "client_support.h"
#include "tempdir.h"
#include "test_manager.h"

namespace {

const int kThreads = 16;
const int kCalls = 200;

// The token a request carries: in its request data, or, for a status request (whose data the
// library makes), none.
std::string token_of(const std::string &document) {
  size_t a = document.find("<token>");
  size_t b = document.find("</token>");
  if (a == std::string::npos || b == std::string::npos)
    return "";
  return document.substr(a + 7, b - a - 7);
}

class Stress : public ::testing::Test {
protected:
  void SetUp() override {
    start_library_once();
    quorixSetLogLevel(0);
    quorixSetFileDump(0);
  }
};

TEST_F(Stress, EveryCallGetsItsOwnAnswer) {
  // The Manager answers each connection with the request's token and the connection's own
  // number, so that an answer handed to the wrong call, or to two calls, shows.
  TestManager manager;
  std::atomic<int> served{0};
  manager.set_default(Script::respond_with([&](const Connection &c) {
    int number = served++;
    std::string token = token_of(c.document);
    std::string answer = "<answer connection=\"" + std::to_string(number) + "\">" +
                         (token.empty() ? "status" : token) + "</answer>";
    return wire::soap_answer(wire::reply_document("xml", answer));
  }));

  const unsigned long countBefore = qrx_client_state->requestCount;
  std::mutex mutex;
  std::set<std::string> connectionsSeen; // each connection's answer reaches exactly one call
  std::map<std::string, int> failures;   // what went wrong, by kind
  std::atomic<int> memory{0}, raw{0}, status{0};

  auto note = [&](const std::string &kind) {
    std::lock_guard<std::mutex> lock(mutex);
    ++failures[kind];
  };

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      TempDir dir;
      std::string reqPath = dir.file("request.xml");
      std::string repPath = dir.file("reply.xml");
      std::string host = manager.address();
      for (int i = 0; i < kCalls; ++i) {
        std::string token = "t" + std::to_string(t) + "c" + std::to_string(i);
        std::string request = request_doc(manager.address(), "xml", "<token>" + token + "</token>");
        std::string text;
        int code;
        if (i % 3 == 1) {
          // A raw request whose outcome the library writes within the call's own lock.
          write_file(reqPath, request);
          code = quorixFileRequestReplyRaw(c(reqPath), c(repPath), 30);
          text = read_file(repPath);
          ++raw;
        } else {
          // The reply of a memory or status request is read by a second call, which another
          // thread could run before; holding the client lock (recursive) across both makes the
          // pair one step, as a caller sharing the library between threads would.
          QrxLock lock(qrx_client_state->mutex);
          if (i % 3 == 0) {
            code = quorixMemRequest(c(request), 30);
            ++memory;
          } else {
            code = quorixStatusRequest(c(host), 30);
            ++status;
            token = "status";
          }
          text = take_last_reply();
        }
        if (code != 0) {
          note("code " + std::to_string(code));
          continue;
        }
        if (text.find(">" + token + "</answer>") == std::string::npos)
          note("the answer of another call: " + text);
        size_t at = text.find("connection=\"");
        std::string number =
            at == std::string::npos ? "" : text.substr(at + 12, text.find('"', at + 12) - at - 12);
        std::lock_guard<std::mutex> lock(mutex);
        if (number.empty() || !connectionsSeen.insert(number).second)
          ++failures["an answer reached no call or two: " + text];
      }
    });
  }
  for (auto &thread : threads)
    thread.join();

  const int total = kThreads * kCalls;
  for (const auto &failure : failures)
    ADD_FAILURE() << failure.second << " x " << failure.first;
  EXPECT_EQ(memory + raw + status, total);
  // One pipeline run, one request number and one connection per call; nothing lost.
  EXPECT_EQ(qrx_client_state->requestCount - countBefore, static_cast<unsigned long>(total));
  ASSERT_TRUE(manager.wait_for(total, 30000));
  EXPECT_EQ(manager.count(), static_cast<size_t>(total));
  EXPECT_EQ(served.load(), total);

  // Every request reached the Manager whole and exactly once: the tokens of the memory and raw
  // calls, each once, and the status requests.
  std::map<std::string, int> tokens;
  int statusRequests = 0;
  for (size_t i = 0; i < manager.count(); ++i) {
    Connection connection = manager.connection(i);
    EXPECT_TRUE(connection.complete && connection.enveloped) << connection.received;
    std::string token = token_of(connection.document);
    if (token.empty())
      ++statusRequests;
    else
      ++tokens[token];
  }
  EXPECT_EQ(statusRequests, status.load());
  EXPECT_EQ(connectionsSeen.size(), static_cast<size_t>(total));
  EXPECT_EQ(tokens.size(), static_cast<size_t>(memory + raw));
  for (const auto &entry : tokens)
    EXPECT_EQ(entry.second, 1) << entry.first;

  // The slots hold at most the outcome of the last call; the settings are back as they were.
  ClientState *state = qrx_client_state;
  EXPECT_EQ(state->lastFault, nullptr);
  EXPECT_STREQ(state->settings->names.managerHost.get(), "localhost");
  EXPECT_EQ(state->settings->managerPort, 3380);
  std::printf("[ stress   ] %d threads x %d calls: %d memory, %d raw, %d status requests; "
              "%lu pipeline runs, %zu connections\n",
              kThreads, kCalls, memory.load(), raw.load(), status.load(),
              static_cast<unsigned long>(state->requestCount - countBefore), manager.count());
  take_last_reply();
  take_last_fault();
}

// 64 sessions in 64 threads, each mixing every kind of call with its setters and slot writers,
// beside threads calling the fifteen functions: every call gets its own answer, and the log that
// they all share holds whole lines only.
TEST_F(Stress, SessionsInManyThreads) {
  const int kSessions = 64, kSessionCalls = 24;
  TestManager manager;
  manager.set_default(Script::respond_with([](const Connection &c) {
    std::string token = token_of(c.document);
    return wire::soap_answer(wire::reply_document("xml", "<answer>" + token + "</answer>"));
  }));
  TempDir shared;
  const std::string log = shared.file("sessions.log");
  std::mutex mutex;
  std::map<std::string, int> failures;
  auto note = [&](const std::string &kind) {
    std::lock_guard<std::mutex> lock(mutex);
    ++failures[kind];
  };
  std::atomic<int> calls{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kSessions; ++t) {
    threads.emplace_back([&, t] {
      QuorixSession *session = nullptr;
      if (quorixSessionCreate(&session) != 0) {
        note("no session");
        return;
      }
      TempDir dir;
      const std::string reqPath = dir.file("request.xml"), repPath = dir.file("reply.xml");
      quorixSessionSetLogFile(session, log.c_str());
      quorixSessionSetRequestPath(session, dir.path().c_str());
      quorixSessionSetManager(session, manager.address().c_str());
      for (int i = 0; i < kSessionCalls; ++i) {
        quorixSessionSetLogLevel(session, i % 7);
        quorixSessionSetFileDump(session, i % 5 == 0);
        const std::string token = "s" + std::to_string(t) + "c" + std::to_string(i);
        // Every other request names no Manager and goes to the session's.
        const std::string request =
            request_doc(i % 2 ? manager.address() : "", "xml", "<token>" + token + "</token>");
        write_file(reqPath, request);
        std::string expect = "<answer>" + token + "</answer>";
        int code = -1;
        std::string text;
        switch (i % 8) {
        case 0:
          code = quorixSessionMemRequest(session, request.c_str(), 30);
          text = session_reply(session);
          break;
        case 1:
          code = quorixSessionMemRequestRaw(session, request.c_str(), 30);
          text = session_reply(session);
          break;
        case 2:
          code = quorixSessionFileRequest(session, reqPath.c_str(), 30);
          if (quorixSessionWriteLastReply(session, repPath.c_str()) == 0)
            text = read_file(repPath);
          break;
        case 3:
          code = quorixSessionFileRequestRaw(session, reqPath.c_str(), 30);
          text = session_reply(session);
          break;
        case 4:
          code = quorixSessionFileRequestReply(session, reqPath.c_str(), repPath.c_str(), 30);
          text = read_file(repPath);
          break;
        case 5:
          code = quorixSessionFileRequestReplyRaw(session, reqPath.c_str(), repPath.c_str(), 30);
          text = read_file(repPath);
          break;
        case 6:
          code =
              quorixSessionStatusRequest(session, i % 3 ? nullptr : manager.address().c_str(), 30);
          text = session_reply(session);
          expect = "<answer></answer>";
          break;
        default: {
          // The fifteen functions, one call at a time beside the sessions.
          std::string path = reqPath, out = repPath;
          code = quorixFileRequestReply(c(path), c(out), 30);
          text = read_file(repPath);
          break;
        }
        }
        ++calls;
        if (code != 0)
          note("code " + std::to_string(code));
        else if (text.find(expect) == std::string::npos)
          note("the answer of another call: " + text.substr(0, 200));
        if (session_fault(session) != "<none>")
          quorixSessionWriteLastFault(session, repPath.c_str());
      }
      quorixSessionFree(session);
    });
  }
  for (auto &thread : threads)
    thread.join();
  for (const auto &failure : failures)
    ADD_FAILURE() << failure.second << " x " << failure.first;
  EXPECT_EQ(calls.load(), kSessions * kSessionCalls);
  // Each line is one line of one call: its head once, at its start, and its end.
  const std::regex head(
      R"(\[\d\d \w{3} \d{4} \d\d:\d\d:\d\d\] \[(Err!|Warn|Inf |Req |Rep |Inf\+)\] )");
  std::string text = read_file(log);
  ASSERT_FALSE(text.empty());
  ASSERT_EQ(text.back(), '\n');
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(line, m, head) && m.position(0) == 0) << line;
    ASSERT_FALSE(std::regex_search(line.substr(m.length(0)), head)) << line;
  }
}

// Many sessions made, used and freed: the process's descriptors and memory stay as they were.
TEST_F(Stress, SessionsMadeAndFreedLeaveNothing) {
  // Each batch has a Manager of its own, which keeps a record of every connection until it stops.
  auto cycle = [&](int n) {
    TestManager manager;
    manager.set_default(Script::reply(wire::reply_document("xml", "<ok/>")));
    const std::string request = request_doc(manager.address());
    for (int i = 0; i < n; ++i) {
      QuorixSession *session = nullptr;
      ASSERT_EQ(quorixSessionCreate(&session), 0);
      ASSERT_EQ(quorixSessionMemRequest(session, request.c_str(), 10), 0);
      ASSERT_EQ(quorixSessionFree(session), 0);
    }
  };
  auto descriptors = [] {
    size_t n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
      while (readdir(d))
        ++n;
      closedir(d);
    }
    return n;
  };
  auto resident_kb = [] {
    long pages = 0, resident = 0;
    FILE *f = std::fopen("/proc/self/statm", "r");
    if (f) {
      if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
        resident = 0;
      std::fclose(f);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
  };
  for (int batch = 0; batch < 2; ++batch)
    cycle(250);
  const size_t fdsBefore = descriptors();
  const long kbBefore = resident_kb();
  for (int batch = 0; batch < 8; ++batch)
    cycle(250);
  const long grown = resident_kb() - kbBefore;
  EXPECT_EQ(descriptors(), fdsBefore);
  std::printf("[ stress   ] 2000 sessions made, used and freed: resident set %+ld KiB\n", grown);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // A session that left its settings or parsers behind would cost hundreds of KiB each time.
  EXPECT_LT(grown, 2048);
#endif
}

} // namespace

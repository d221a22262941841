// SPDX-License-Identifier: MIT
// Calls started without waiting, end to end: a call driven by a loop sends and keeps exactly what
// the blocking call of the same request does, many calls go on at once on one thread, and a
// session with a call in flight refuses what would change it.
#include <gtest/gtest.h>

#include <dirent.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "call_loop.h"
#include "client_support.h"
#include "private_files.h"
#include "session_handle.h"
#include "tempdir.h"
#include "test_manager.h"
#include "under_valgrind.h"
#include "util/test_hooks.h"

namespace {

// A folder's files (dumps and the log) and their contents, with the request ids (pid_number)
// and the log's times made alike.
std::string files_in(const TempDir &dir) {
  std::string all;
  for (const std::string &name : dir.names()) {
    std::string content = read_file(dir.path() + "/" + name);
    // A large request's dump holds no id: its size and hash stand for it.
    if (content.size() > 65536)
      content = std::to_string(content.size()) + " bytes, hash " +
                std::to_string(std::hash<std::string>()(content));
    all += name + ":\n" + content + "\n";
  }
  all = std::regex_replace(all, std::regex("[0-9]+_[0-9]+"), "ID");
  return std::regex_replace(all, std::regex("\\[[0-9]{2} [A-Za-z]{3} [0-9]{4} [0-9:]{8}\\]"),
                            "[T]");
}

// One kind of call: its blocking form and the one started without waiting.
struct Kind {
  const char *name;
  std::function<int(QuorixSession *, const std::string &argument, int timeout)> blocking;
  std::function<int(QuorixSession *, const std::string &argument, int timeout)> start;
  bool file;
};

// An answer of the Manager, and what the call is given.
struct Case {
  const char *name;
  std::function<Script()> script; // null: the call never reaches the manager
  std::string data;               // the request data of a request to the manager
  int timeout;
  std::string request = ""; // a call that never reaches the manager: its request
};

class Events : public ::testing::Test {
protected:
  void SetUp() override {
    start_library_once();
    qrx_test_forget_reply_format();
  }
  TestManager manager_;
};

// Every kind of call, against every answer of the table, both ways: the same bytes on the wire,
// code, slots, dumps and log lines.
TEST_F(Events, EveryCaseGivesWhatTheBlockingCallGives) {
  const Kind kinds[] = {
      {"memory",
       [](QuorixSession *s, const std::string &a, int t) {
         return quorixSessionMemRequest(s, a.c_str(), t);
       },
       [](QuorixSession *s, const std::string &a, int t) {
         return quorixSessionStartMemRequest(s, a.c_str(), t);
       },
       false},
      {"memory raw",
       [](QuorixSession *s, const std::string &a, int t) {
         return quorixSessionMemRequestRaw(s, a.c_str(), t);
       },
       [](QuorixSession *s, const std::string &a, int t) {
         return quorixSessionStartMemRequestRaw(s, a.c_str(), t);
       },
       false},
      {"file",
       [](QuorixSession *s, const std::string &a, int t) {
         return quorixSessionFileRequest(s, a.c_str(), t);
       },
       [](QuorixSession *s, const std::string &a, int t) {
         return quorixSessionStartFileRequest(s, a.c_str(), t);
       },
       true},
      {"file raw",
       [](QuorixSession *s, const std::string &a, int t) {
         return quorixSessionFileRequestRaw(s, a.c_str(), t);
       },
       [](QuorixSession *s, const std::string &a, int t) {
         return quorixSessionStartFileRequestRaw(s, a.c_str(), t);
       },
       true},
  };
  const std::string reply = wire::soap_answer(wire::reply_document("html", "<b>hello</b>"));
  const Case cases[] = {
      {"reply", [] { return Script::reply_data("html", "<b>hello</b>"); }, "<q/>", 5},
      {"reply after a while", [] { return Script::reply_data("xml", "<a/>").after(150); }, "<q/>",
       5},
      {"fault", [] { return Script::fault("No such entrypoint", 4711); }, "<q/>", 5},
      {"not a document", [] { return Script::raw("HTTP/1.0 200 OK\r\n\r\n<oops"); }, "<q/>", 5},
      {"error status", [] { return Script::status(500, "Oops", "<html/>", "text/html"); }, "<q/>",
       5},
      {"stall", [] { return Script::stall(); }, "<q/>", 1},
      {"trickle", [reply] { return Script::trickle(reply, 1); }, "<q/>", 10},
      {"close at once", [] { return Script::close_at_once(); }, "<q/>", 5},
      {"reset", [reply] { return Script::reset_after(reply.substr(0, 40)); }, "<q/>", 5},
      {"partial then stall", [reply] { return Script::partial_then_stall(reply.substr(0, 60)); },
       "<q/>", 1},
      {"early answer", [reply] { return Script::answer_unread(reply); },
       "<big>" + std::string(8u << 20, 'x') + "</big>", 10},
      {"bad request", nullptr, "", 5, "<not closed"},
      {"bad Manager port", nullptr, "", 5, request_doc("localhost:x")},
      {"unreachable", nullptr, "", 5, request_doc("127.0.0.1:1")},
  };
  for (const Kind &kind : kinds) {
    for (const Case &test : cases) {
      SCOPED_TRACE(std::string(kind.name) + ", " + test.name);
      TempDir blockingDir, eventDir;
      Session blocking = new_session(), event = new_session();
      for (auto [session, dir] :
           {std::pair{blocking.get(), &blockingDir}, std::pair{event.get(), &eventDir}}) {
        quorixSessionSetLogFile(session, (dir->path() + "/log").c_str());
        quorixSessionSetLogLevel(session, 6);
        quorixSessionSetRequestPath(session, dir->path().c_str());
        quorixSessionSetFileDump(session, 1);
        // A request without a Manager of its own goes to one that refuses: no look-up of a name.
        quorixSessionSetManager(session, "127.0.0.1:1");
      }
      const std::string request =
          test.script ? request_doc(manager_.address(), "html", test.data) : test.request;
      TempDir input;
      const std::string path = input.file("request.xml");
      write_file(path, request);
      const std::string &argument = kind.file ? path : request;
      const size_t before = manager_.count();
      if (test.script) {
        manager_.push(test.script());
        manager_.push(test.script());
      }
      // The two calls at once, so that the slow cases take their time once.
      int blockingCode = -1;
      std::thread other(
          [&] { blockingCode = kind.blocking(blocking.get(), argument, test.timeout); });
      int eventCode = kind.start(event.get(), argument, test.timeout);
      if (eventCode == 0)
        eventCode = drive(event.get());
      other.join();
      EXPECT_EQ(eventCode, blockingCode);
      EXPECT_EQ(session_reply(event.get()), session_reply(blocking.get()));
      EXPECT_EQ(session_fault(event.get()), session_fault(blocking.get()));
      EXPECT_EQ(files_in(eventDir), files_in(blockingDir));
      if (test.script) {
        ASSERT_TRUE(manager_.wait_for(before + 2));
        EXPECT_EQ(manager_.connection(before + 1).received, manager_.connection(before).received);
      }
    }
  }
}

// A status request, to the session's Manager and to one named for the call, both ways.
TEST_F(Events, StatusRequestsGiveWhatTheBlockingCallGives) {
  Session session = new_session();
  const std::string host = manager_.address();
  for (const char *named : {static_cast<const char *>(nullptr), host.c_str()}) {
    SCOPED_TRACE(named ? "named" : "the session's");
    ASSERT_EQ(quorixSessionSetManager(session.get(), host.c_str()), 0);
    const size_t before = manager_.count();
    ASSERT_EQ(quorixSessionStatusRequest(session.get(), named, 5), 0);
    const std::string reply = session_reply(session.get());
    ASSERT_EQ(quorixSessionStartStatusRequest(session.get(), named, 5), 0);
    EXPECT_EQ(drive(session.get()), 0);
    EXPECT_EQ(session_reply(session.get()), reply);
    ASSERT_TRUE(manager_.wait_for(before + 2));
    EXPECT_EQ(manager_.connection(before + 1).received, manager_.connection(before).received);
  }
}

// At the detail level both ways log the same steps of a status request, and the same reason for
// a failure: a Manager named for the call without a canonical name is named as it was asked.
TEST_F(Events, BothWaysLogTheStepsAndTheReason) {
  const std::string port = std::to_string(manager_.port());
  const struct {
    const char *name;
    std::string manager;
    int code;
    std::vector<std::string> lines; // in the order logged
  } cases[] = {
      {"reply",
       manager_.address(),
       0,
       {"\\[Inf\\+\\] resolving 127\\.0\\.0\\.1, connecting to port " + port + "\n",
        "\\[Inf\\+\\] connected to 127\\.0\\.0\\.1 port " + port + "; sending [0-9]+ bytes\n",
        "\\[Inf\\+\\] sent [0-9]+ bytes; waiting for the answer\n",
        "\\[Inf\\+\\] received [0-9]+ bytes: HTTP/1\\.[01] 200 OK\n"}},
      {"refused",
       "127.0.0.1:1",
       QUORIXCONNREFUSED,
       {"\\[Inf\\+\\] resolving 127\\.0\\.0\\.1, connecting to port 1\n",
        "\\[Err!\\] connect to 127\\.0\\.0\\.1 port 1: Connection refused\n"}},
      // A name that the resolver refuses without asking anyone.
      {"no such name",
       "quorix-nowhere.onion:3380",
       QUORIXCONNREFUSED,
       {"\\[Inf\\+\\] resolving quorix-nowhere\\.onion, connecting to port 3380\n",
        "\\[Err!\\] name lookup for quorix-nowhere\\.onion failed: Name or service not "
        "known\n"}},
  };
  for (const auto &test : cases) {
    SCOPED_TRACE(test.name);
    TempDir blockingDir, eventDir;
    Session blocking = new_session(), event = new_session();
    for (auto [session, dir] :
         {std::pair{blocking.get(), &blockingDir}, std::pair{event.get(), &eventDir}}) {
      quorixSessionSetLogFile(session, (dir->path() + "/log").c_str());
      quorixSessionSetLogLevel(session, 7);
    }
    EXPECT_EQ(quorixSessionStatusRequest(blocking.get(), test.manager.c_str(), 5), test.code);
    int code = quorixSessionStartStatusRequest(event.get(), test.manager.c_str(), 5);
    if (code == 0)
      code = drive(event.get());
    EXPECT_EQ(code, test.code);
    EXPECT_EQ(files_in(eventDir), files_in(blockingDir));
    std::string pattern;
    for (const std::string &line : test.lines)
      pattern += "\\[T\\] " + line + "(.*\n)*";
    EXPECT_TRUE(std::regex_search(files_in(eventDir), std::regex(pattern))) << files_in(eventDir);
  }
}

// 64 calls in flight on one thread against a Manager that answers each after 100 ms end about as
// soon as one does, and each session gets its own answer.
TEST_F(Events, ManyCallsInFlightOnOneThread) {
  const int calls = 64;
  manager_.set_default(Script::respond_with([](const Connection &c) {
                         return wire::soap_answer(wire::reply_document("xml", c.document));
                       }).after(100));
  std::vector<Session> sessions;
  QuorixMulti *multi = nullptr;
  ASSERT_EQ(quorixMultiCreate(&multi), 0);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i) {
    sessions.push_back(new_session());
    const std::string request =
        request_doc(manager_.address(), "xml", "<n>" + std::to_string(i) + "</n>");
    ASSERT_EQ(quorixSessionStartMemRequest(sessions.back().get(), request.c_str(), 10), 0);
    ASSERT_EQ(quorixMultiAdd(multi, sessions.back().get()), 0);
  }
  int running = calls, ended = 0;
  while (running > 0 || ended < calls) {
    ASSERT_EQ(quorixMultiWait(multi, 1000, &running), 0);
    QuorixSession *session = nullptr;
    int result = -1;
    while (quorixMultiNext(multi, &session, &result) == 0) {
      EXPECT_EQ(result, 0);
      ++ended;
    }
    ASSERT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  }
  const auto took = std::chrono::steady_clock::now() - start;
  if (!under_valgrind()) {
    EXPECT_LT(took, std::chrono::milliseconds(calls * 100 / 4));
  }
  for (int i = 0; i < calls; ++i)
    EXPECT_NE(session_reply(sessions[i].get()).find("<n>" + std::to_string(i) + "</n>"),
              std::string::npos);
  quorixMultiFree(multi);
}

// A name asked of a DNS server that never answers is waited for in the loop: no turn blocks, and
// the call ends at its limit as the blocking call does.
TEST_F(Events, LookUpWaitsInTheLoop) {
  SilentDnsServer dns;
  if (!dns.ok())
    GTEST_SKIP() << "no DNS port of its own on loopback (needs root)";
  TempDir dir;
  const int status = in_child_with_files(
      {{"/etc/hosts", "127.0.0.1 localhost\n"}, {"/etc/resolv.conf", dns.resolv_conf()}}, dir, [&] {
        Session session = new_session();
        const std::string request = request_doc("quorix-silent.example:3380");
        const auto start = std::chrono::steady_clock::now();
        auto longest = std::chrono::steady_clock::duration::zero();
        auto timed = [&](const std::function<int()> &step) {
          const auto before = std::chrono::steady_clock::now();
          const int rc = step();
          longest = std::max(longest, std::chrono::steady_clock::now() - before);
          return rc;
        };
        ASSERT_EQ(
            timed([&] { return quorixSessionStartMemRequest(session.get(), request.c_str(), 2); }),
            0);
        int rc = QUORIXINPROGRESS, turns = 0;
        while (rc == QUORIXINPROGRESS) {
          int fd = -1, events = 0, timeout = -1;
          ASSERT_EQ(quorixSessionWaitFor(session.get(), &fd, &events, &timeout), 0);
          if (turns++ == 0) {
            EXPECT_GE(fd, 0) << "the look-up's socket";
            EXPECT_LE(timeout, 2000);
          }
          pollfd entry{fd, POLLIN, 0};
          const int found = poll(&entry, fd >= 0 ? 1 : 0, std::min(timeout, 20)) > 0 ? events : 0;
          rc = timed([&] { return quorixSessionReady(session.get(), fd, found); });
        }
        EXPECT_EQ(rc, QUORIXCONNREFUSED);
        const double took =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_GT(took, 1.8);
        EXPECT_LT(took, 2.6);
        EXPECT_LT(longest, std::chrono::milliseconds(50));
        EXPECT_EQ(fault_text(session_fault(session.get())), "Manager unavailable.");
      });
  if (status < 0)
    GTEST_SKIP() << "no mount namespace of its own";
  EXPECT_EQ(status, 0) << "the child's checks failed (see above)";
}

// While a call is in flight its session refuses another call and its setters; without one, the
// wait and the ready have nothing to say; a session freed with a call in flight drops it.
TEST_F(Events, OneCallInFlightPerSession) {
  manager_.set_default(Script::stall());
  Session session = new_session();
  const std::string request = request_doc(manager_.address());
  int fd = 0, events = 0, timeout = 0;
  EXPECT_EQ(quorixSessionWaitFor(session.get(), &fd, &events, &timeout), QUORIXTRY_AGAIN);
  EXPECT_EQ(quorixSessionReady(session.get(), -1, 0), QUORIXTRY_AGAIN);
  ASSERT_EQ(quorixSessionStartMemRequest(session.get(), request.c_str(), 30), 0);
  EXPECT_EQ(quorixSessionWaitFor(session.get(), &fd, &events, &timeout), 0);
  EXPECT_GE(fd, 0);
  EXPECT_GT(timeout, 0);
  EXPECT_EQ(quorixSessionWaitFor(session.get(), nullptr, &events, &timeout), QUORIXEFAULT);
  EXPECT_EQ(quorixSessionStartMemRequest(session.get(), request.c_str(), 30), QUORIXEFAULT);
  EXPECT_EQ(quorixSessionMemRequest(session.get(), request.c_str(), 30), QUORIXEFAULT);
  EXPECT_EQ(quorixSessionSetManager(session.get(), "elsewhere"), QUORIXEFAULT);
  EXPECT_EQ(quorixSessionSetProfile(session.get(), QUORIX_PROFILE_STANDARD), QUORIXEFAULT);
  EXPECT_EQ(quorixSessionSetProxy(session.get(), "http://proxy.example:3128"), QUORIXEFAULT);
  EXPECT_EQ(quorixSessionSetLogLevel(session.get(), 1), QUORIXEFAULT);
  EXPECT_EQ(quorixSessionStartMemRequest(nullptr, request.c_str(), 30), QUORIXEFAULT);
  QuorixMulti *multi = nullptr;
  ASSERT_EQ(quorixMultiCreate(&multi), 0);
  Session idle = new_session();
  EXPECT_EQ(quorixMultiAdd(multi, idle.get()), QUORIXTRY_AGAIN);
  QuorixSession *next = nullptr;
  int result = 0;
  EXPECT_EQ(quorixMultiNext(multi, &next, &result), QUORIXTRY_AGAIN);
  quorixMultiFree(multi);
  // Freed with its call in flight, once its request has gone out.
  for (int i = 0; i < 20 && manager_.count() == 0; ++i)
    EXPECT_EQ(turn(session.get(), 100), QUORIXINPROGRESS);
  ASSERT_TRUE(manager_.wait_for(1));
  session.reset();
}

} // namespace

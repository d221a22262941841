// SPDX-License-Identifier: MIT
// Allocation-failure torture: each representative call of the public functions runs once for
// every allocation it makes, with exactly that allocation failing (the library's heap functions,
// Xerces-C's memory manager and the global operator new, all counted on the calling thread
// only). Every run must end without a crash or a leak, must never report success with a missing
// or cut reply, and must leave the library as it was: the same call with memory restored works.
// Only built to any purpose with QUORIX_TORTURE; the suite skips itself otherwise.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "client/state.h"
#include "client_support.h"
#include "tempdir.h"
#include "test_manager.h"
#include "tls_manager.h"
#include "util/test_hooks.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#include <sanitizer/lsan_interface.h>
#define QRX_LEAK_CHECK 1
#endif

#ifdef QUORIX_TORTURE
// The replacements below pair std::malloc with std::free on purpose.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// The global operator new of this program: what the library (and Xerces-C) allocate with new is
// counted and failed like everything else. std::malloc keeps the sanitizer's leak tracking.
void *operator new(std::size_t size) {
  if (qrx_torture_refuse(QRX_TORTURE_NEW))
    throw std::bad_alloc();
  void *block = std::malloc(size == 0 ? 1 : size);
  if (!block)
    throw std::bad_alloc();
  return block;
}
void *operator new[](std::size_t size) { return operator new(size); }
void *operator new(std::size_t size, const std::nothrow_t &) noexcept {
  if (qrx_torture_refuse(QRX_TORTURE_NEW))
    return nullptr;
  return std::malloc(size == 0 ? 1 : size);
}
void *operator new[](std::size_t size, const std::nothrow_t &tag) noexcept {
  return operator new(size, tag);
}
void operator delete(void *block) noexcept { std::free(block); }
void operator delete[](void *block) noexcept { std::free(block); }
void operator delete(void *block, std::size_t) noexcept { std::free(block); }
void operator delete[](void *block, std::size_t) noexcept { std::free(block); }
void operator delete(void *block, const std::nothrow_t &) noexcept { std::free(block); }
void operator delete[](void *block, const std::nothrow_t &) noexcept { std::free(block); }
#endif

#ifdef QRX_LEAK_CHECK
// Full stacks for every allocation, without which the frames inside Xerces-C that the
// suppressions name are missing.
// Seen by the sanitizer runtime only with default visibility (the build hides symbols).
#define QRX_SANITIZER_HOOK extern "C" __attribute__((visibility("default"), used))
QRX_SANITIZER_HOOK const char *__asan_default_options() { return "fast_unwind_on_malloc=0"; }

// Xerces-C is not exception-safe when its own allocations fail: a constructor or a scan step that
// has made some objects and then meets a failing allocation throws without releasing them. These
// are the places the torture meets; each names a function inside Xerces-C, never one of ours, so
// an object that the library itself fails to release is still reported (its children, made inside
// Xerces-C, are then suppressed as they should be: the report names the parent).
QRX_SANITIZER_HOOK const char *__lsan_default_suppressions() {
  return "leak:xercesc_3_2::XMLFormatter::XMLFormatter\n"    // the transcoder, when the name copy
                                                             // fails
         "leak:xercesc_3_2::DTDGrammar::DTDGrammar\n"        // its pools, when a later one fails
         "leak:xercesc_3_2::IGXMLScanner::scanReset\n"       // the DTD grammar not yet registered
         "leak:xercesc_3_2::XMLReader::XMLReader\n"          // its buffers, when a later one fails
         "leak:xercesc_3_2::MemBufInputSource::makeStream\n" // the stream, when its reader fails
         "leak:xercesc_3_2::QName::\n"                       // a name being parsed
         "leak:xercesc_3_2::IGXMLScanner::scanStartTag\n"    // the element being read
         "leak:xercesc_3_2::XMLStringPool::addNewEntry\n";
}
#endif

namespace {

const std::string kDecl = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>";

// Failure points covered by all suites of this run, printed at the end.
unsigned long total_points = 0;

class Report : public ::testing::Environment {
public:
  void TearDown() override {
    if (qrx_test_torture_available())
      std::printf("[ torture  ] %lu failure points covered in all\n", total_points);
  }
};
[[maybe_unused]] const auto *report = ::testing::AddGlobalTestEnvironment(new Report);

bool known_code(int code) {
  switch (code) {
  case 0:
  case QUORIXEFAULT:
  case QUORIXTIMEDOUT:
  case QUORIXCONNREFUSED:
  case QUORIXSYSNOTREADY:
  case QUORIXTRY_AGAIN:
    return true;
  default:
    return false;
  }
}

bool ends_with(const std::string &text, const std::string &tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// A document the library made or passed on is whole: from its declaration to its last element.
bool whole_document(const std::string &text) {
  return text.compare(0, kDecl.size(), kDecl) == 0 && ends_with(text, "</vorel>");
}

// An error page of raw HTML mode, whole.
bool whole_html_page(const std::string &text) {
  return text.compare(0, 14, "<!DOCTYPE HTML") == 0 && text.find("<P>") != std::string::npos &&
         ends_with(text, "</BODY>\n</HTML>");
}

// The judge of a session's call: a success has the reply good_reply accepts; a failure leaves no
// reply and at most a whole fault document. Frees the session.
void judge_session(QuorixSession *&session, int code,
                   const std::function<void(const std::string &)> &good_reply) {
  std::string reply = session_reply(session);
  if (code == 0) {
    good_reply(reply);
  } else {
    EXPECT_EQ(reply, "<none>");
    std::string fault = session_fault(session);
    if (fault != "<none>") {
      EXPECT_TRUE(whole_document(fault)) << fault;
    }
  }
  EXPECT_EQ(quorixSessionFree(session), 0);
  session = nullptr;
}

void remove_files(const std::string &dir) {
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *entry = readdir(d)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..")
        std::remove((dir + "/" + name).c_str());
    }
    closedir(d);
  }
}

// QRX_TORTURE_TRACE=n prints where the n-th allocation of each attempt fails ("all": every one).
void trace_failure(unsigned long n) {
  static const char *wanted = std::getenv("QRX_TORTURE_TRACE");
  if (wanted && (std::strcmp(wanted, "all") == 0 || std::strtoul(wanted, nullptr, 10) == n)) {
    std::fprintf(stderr, "[ torture  ] allocation %lu fails here:\n", n);
#ifdef QRX_LEAK_CHECK
    __sanitizer_print_stack_trace();
#endif
  }
}

bool leak_free() {
#ifdef QRX_LEAK_CHECK
  return __lsan_do_recoverable_leak_check() == 0;
#else
  return true;
#endif
}

// One call under torture. prepare runs before each attempt with memory intact (a fresh Manager
// and its script); call makes the attempt; judge checks one attempt's outcome (code, and whether
// an allocation failed in it) and adds failures to the test.
struct Scenario {
  std::function<void()> prepare;
  std::function<int()> call;
  std::function<void(int code, bool failed)> judge;
  int expected = 0; // the code of the call with memory intact
};

// The two passes over every call: the library's own allocations (its heap functions and operator
// new), then Xerces-C's.
struct Pass {
  const char *name;
  unsigned mask;
};
const Pass kPasses[] = {{"library", QRX_TORTURE_HEAP | QRX_TORTURE_NEW},
                        {"Xerces-C", QRX_TORTURE_XML}};

// Runs the scenario with its first, second, ... allocation failing, until a run makes no more
// allocations than n; after each, the same call with memory intact must succeed. Returns the
// failure points covered.
unsigned long torture_pass(const std::string &name, const Scenario &scenario, unsigned mask) {
  // QRX_TORTURE_LEAK_EACH=1 checks for leaks after every failure point, to find the one that
  // leaks (slow); otherwise once per call.
  const char *each = std::getenv("QRX_TORTURE_LEAK_EACH");
  const bool each_leak_check = each && *each == '1';
  // QRX_TORTURE_ALL=1 goes on past the first failure point that breaks.
  const char *all = std::getenv("QRX_TORTURE_ALL");
  const bool keep_going = all && *all == '1';
  qrx_test_torture_on_failure(trace_failure);
  unsigned long points = 0;
  unsigned long baseline = 0;
  for (unsigned long n = 1;; ++n) {
    scenario.prepare();
    qrx_test_torture_arm(n, mask);
    int code = scenario.call();
    bool failed = qrx_test_torture_tripped();
    if (!failed)
      baseline = qrx_test_torture_count();
    qrx_test_torture_disarm();
    {
      SCOPED_TRACE(name + ": allocation " + std::to_string(n) + " failing");
      EXPECT_TRUE(known_code(code)) << code;
      scenario.judge(code, failed);
    }
    {
      SCOPED_TRACE(name + ": memory restored after allocation " + std::to_string(n) + " failed");
      scenario.prepare();
      int again = scenario.call();
      EXPECT_EQ(again, scenario.expected);
      scenario.judge(again, false);
    }
    if (each_leak_check && !leak_free())
      ADD_FAILURE() << name << ": leaks after allocation " << n << " failed";
    if (!failed)
      break;
    ++points;
    if (::testing::Test::HasFailure() && !keep_going)
      break; // the first failure point that breaks is the one worth reading
  }
  EXPECT_TRUE(leak_free()) << name << ": leaks (see the report above)";
  std::printf("[ torture  ] %s: %lu failure points, %lu allocations in a clean run\n", name.c_str(),
              points, baseline);
  total_points += points;
  return points;
}

// Both passes over one call; the failure points covered.
unsigned long torture(const char *name, const Scenario &scenario) {
  if (!qrx_test_torture_available())
    return 0;
  unsigned long points = 0;
  for (const Pass &pass : kPasses) {
    points += torture_pass(std::string(name) + " (" + pass.name + ")", scenario, pass.mask);
    if (::testing::Test::HasFailure())
      break;
  }
  return points;
}

void ensure_started() {
  if (!qrx_client_state) {
    qrx_test_allow_restart();
    ASSERT_EQ(quorixStartup(), 0);
  }
}

const std::string kReply = wire::reply_document("xml", "<ok n=\"1\">all &amp; well</ok>");

class Torture : public ::testing::Test {
protected:
  void SetUp() override {
    if (!qrx_test_torture_available())
      GTEST_SKIP() << "built without QUORIX_TORTURE";
    ensure_started();
    quorixSetLogLevel(0);
    quorixSetFileDump(0);
    take_last_reply();
    take_last_fault();
  }

  // A fresh Manager for every attempt: its records and threads then never pile up.
  void fresh_manager(Script script) {
    manager_.reset();
    manager_.reset(new TestManager());
    manager_->push(std::move(script));
    request_ = request_doc(manager_->address(), format_);
  }

  // The reply slot after a call: the expected text when the call succeeded, nothing otherwise;
  // the fault slot holds a whole document or nothing.
  // In raw HTML mode (raw) a fault comes as an error page, and a failure on the way may make the
  // reply one (pageAllowed).
  void judge_slots(int code, const std::string &expected, bool pageAllowed = false,
                   bool raw = false) {
    std::string reply = take_last_reply();
    std::string fault = take_last_fault();
    if (code == 0) {
      if (!(pageAllowed && whole_html_page(reply))) {
        EXPECT_EQ(reply, expected);
      }
    } else {
      EXPECT_EQ(reply, "<none>");
    }
    // A reply that could not be judged for want of memory is no success, and moves to the fault
    // slot whole.
    if (fault != "<none>") {
      EXPECT_TRUE(whole_document(fault) || (raw && whole_html_page(fault)) || fault == expected)
          << fault;
    }
  }

  // The frame of a session's calls (the call is the test's): each attempt's session is set to a
  // fresh Manager and has made its parsers in a first call; the judge looks at its own slots and
  // frees it.
  Scenario session_scenario(QuorixSession *&session) {
    Scenario s;
    s.prepare = [this, &session] {
      fresh_manager(Script::reply(kReply));
      manager_->push(Script::reply(kReply));
      ASSERT_EQ(quorixSessionCreate(&session), 0);
      ASSERT_EQ(quorixSessionSetManager(session, manager_->address().c_str()), 0);
      ASSERT_EQ(quorixSessionMemRequest(session, request_doc("").c_str(), 10), 0);
    };
    s.judge = [&session](int code, bool) {
      judge_session(session, code, [](const std::string &reply) { EXPECT_EQ(reply, kReply); });
    };
    return s;
  }

  std::unique_ptr<TestManager> manager_;
  std::string format_ = "xml";
  std::string request_;
  TempDir dir_;
};

TEST_F(Torture, Reply) {
  Scenario s;
  s.prepare = [&] { fresh_manager(Script::reply(kReply)); };
  s.call = [&] { return quorixMemRequest(c(request_), 10); };
  s.judge = [&](int code, bool) { judge_slots(code, kReply); };
  EXPECT_GT(torture("reply", s), 0u);
}

TEST_F(Torture, Fault) {
  Scenario s;
  s.prepare = [&] { fresh_manager(Script::fault("Denied & gone", 42)); };
  s.call = [&] { return quorixMemRequest(c(request_), 10); };
  s.judge = [&](int code, bool failed) {
    // A fault is never a success, whatever ran out on the way.
    EXPECT_NE(code, 0);
    std::string fault = take_last_fault();
    EXPECT_EQ(take_last_reply(), "<none>");
    if (fault != "<none>") {
      EXPECT_TRUE(whole_document(fault)) << fault;
    }
    if (!failed) {
      EXPECT_EQ(fault_text(fault), "Denied &amp; gone");
    }
  };
  s.expected = QUORIXTRY_AGAIN;
  EXPECT_GT(torture("fault", s), 0u);
}

TEST_F(Torture, RawHtmlReply) {
  format_ = "html";
  const Script script = Script::reply(wire::html_reply_document("html", {"<p>one</p>", "two"}));
  Scenario s;
  s.prepare = [&] { fresh_manager(script); };
  s.call = [&] { return quorixMemRequestRaw(c(request_), 10); };
  // In raw HTML mode a failure on the way comes back as an error page, which is a success.
  s.judge = [&](int code, bool failed) { judge_slots(code, "<p>one</p>two", failed, true); };
  EXPECT_GT(torture("raw html reply", s), 0u);
}

TEST_F(Torture, FileRequestWithDumpsAndLog) {
  std::string dumps = dir_.file("dumps");
  ASSERT_EQ(mkdir(dumps.c_str(), 0700), 0);
  std::string log = dir_.file("quorix.log");
  std::string path = dir_.file("request.xml");
  quorixSetRequestPath(c(dumps));
  quorixSetFileDump(1);
  quorixSetLogFile(c(log));
  quorixSetLogLevel(6);
  Scenario s;
  s.prepare = [&] {
    fresh_manager(Script::reply(kReply));
    remove_files(dumps);
    std::remove(log.c_str());
    write_file(path, request_);
  };
  s.call = [&] { return quorixFileRequest(c(path), 10); };
  s.judge = [&](int code, bool failed) {
    std::string id =
        std::to_string(getpid()) + "_" + std::to_string(qrx_client_state->requestCount);
    bool exists = false;
    std::string dumped = read_file(dumps + "/req_client_" + id + ".xml", &exists);
    if (exists || !failed) {
      EXPECT_EQ(dumped, request_);
    }
    dumped = read_file(dumps + "/rep_client_" + id + ".xml", &exists);
    if (exists && code == 0) {
      EXPECT_EQ(dumped, kReply);
    }
    if (!failed) {
      EXPECT_TRUE(exists);
    }
    // The log holds whole lines only.
    std::string text = read_file(log);
    for (size_t at = 0; at < text.size();) {
      size_t end = text.find('\n', at);
      ASSERT_NE(end, std::string::npos) << text;
      EXPECT_EQ(text[at], '[') << text;
      at = end + 1;
    }
    if (!failed) {
      EXPECT_NE(text.find("[Rep ] Reply from Manager, id " + id + "\n"), std::string::npos) << text;
    }
    judge_slots(code, kReply);
  };
  EXPECT_GT(torture("file request with dumps and log", s), 0u);
  quorixSetFileDump(0);
  quorixSetLogLevel(0);
}

TEST_F(Torture, StatusRequestWithHostOverride) {
  std::string host;
  Scenario s;
  s.prepare = [&] {
    fresh_manager(Script::reply(kReply));
    host = manager_->address();
  };
  s.call = [&] { return quorixStatusRequest(c(host), 10); };
  s.judge = [&](int code, bool) {
    judge_slots(code, kReply);
    // The override lasts for the call only, whatever failed in it.
    const ClientSettings *settings = qrx_client_state->settings;
    ASSERT_NE(settings->names.managerHost, nullptr);
    EXPECT_STREQ(settings->names.managerHost.get(), "localhost");
    EXPECT_EQ(settings->managerPort, 3380);
  };
  EXPECT_GT(torture("status request with host override", s), 0u);
}

// A session made, set and freed: running out of memory fails the step with a documented result
// and leaves nothing behind.
TEST_F(Torture, SessionMadeSetAndFreed) {
  std::string log = dir_.file("session.log");
  QuorixSession *session = nullptr;
  Scenario s;
  s.prepare = [&] { fresh_manager(Script::reply(kReply)); };
  s.call = [&] {
    session = nullptr;
    int code = quorixSessionCreate(&session);
    if (code == 0)
      code = quorixSessionSetLogFile(session, log.c_str());
    if (code == 0)
      code = quorixSessionSetManager(session, "localhost:3381");
    if (code == 0)
      code = quorixSessionSetProxy(session, "http://proxy.example:3128");
    return code;
  };
  s.judge = [&](int code, bool) {
    if (!session) {
      EXPECT_EQ(code, QUORIXSYSNOTREADY);
    }
    EXPECT_TRUE(code == 0 || code == QUORIXSYSNOTREADY) << code;
    EXPECT_EQ(quorixSessionFree(session), 0);
    session = nullptr;
  };
  EXPECT_GT(torture("session made, set and freed", s), 0u);
}

// A session's calls: each attempt uses a session whose parsers its first call made with memory
// intact (Xerces-C leaks part of a parser whose making runs out of memory), then frees it.
TEST_F(Torture, SessionCalls) {
  const std::string noServer = request_doc("");
  QuorixSession *session = nullptr;
  Scenario s = session_scenario(session);
  s.call = [&] { return quorixSessionMemRequest(session, noServer.c_str(), 10); };
  s.judge = [judge = s.judge](int code, bool failed) {
    judge(code, failed);
    // The session's call left the process's slots alone.
    EXPECT_EQ(take_last_reply(), "<none>");
  };
  EXPECT_GT(torture("session calls", s), 0u);
}

// A session's call over TLS to the demo Manager serving TLS, as SessionCalls runs its call: the
// library's allocations on the way to TLS and back (the contexts kept, the connection, the reasons)
// fail in turn. OpenSSL's own allocations are its own and are not counted.
TEST_F(Torture, SessionCallOverTls) {
  TlsManager tls(QRX_DEMO_MANAGER, dir_.path());
  ASSERT_TRUE(tls.ok()) << "no demo Manager serving TLS";
  const std::string manager = "https://localhost:" + std::to_string(tls.port);
  const std::string request = request_doc("");
  QuorixSession *session = nullptr;
  Scenario s;
  s.prepare = [&] {
    ASSERT_EQ(quorixSessionCreate(&session), 0);
    ASSERT_EQ(quorixSessionSetManager(session, manager.c_str()), 0);
    ASSERT_EQ(quorixSessionSetCaFile(session, tls.caFile.c_str()), 0);
    ASSERT_EQ(quorixSessionMemRequest(session, request.c_str(), 10), 0);
  };
  s.call = [&] { return quorixSessionMemRequest(session, request.c_str(), 10); };
  s.judge = [&](int code, bool) {
    judge_session(session, code, [](const std::string &reply) {
      EXPECT_NE(reply.find("<status/></replydata>"), std::string::npos) << reply;
    });
  };
  EXPECT_GT(torture("session call over TLS", s), 0u);
}

// A session's call started without waiting and driven by a loop, turn by turn, as SessionCalls
// runs the blocking one; the set of calls in flight takes the turns.
TEST_F(Torture, SessionCallDrivenByALoop) {
  const std::string noServer = request_doc("");
  QuorixSession *session = nullptr;
  Scenario s = session_scenario(session);
  s.call = [&] {
    int code = quorixSessionStartMemRequest(session, noServer.c_str(), 10);
    if (code != 0)
      return code;
    QuorixMulti *multi = nullptr;
    if ((code = quorixMultiCreate(&multi)) != 0 || (code = quorixMultiAdd(multi, session)) != 0) {
      quorixMultiFree(multi);
      return code;
    }
    int running = 1;
    QuorixSession *ended = nullptr;
    code = QUORIXINPROGRESS;
    while (code == QUORIXINPROGRESS) {
      if (int failed = quorixMultiWait(multi, 1000, &running))
        code = failed;
      else if (quorixMultiNext(multi, &ended, &code) != 0)
        code = QUORIXINPROGRESS;
    }
    quorixMultiFree(multi);
    return code;
  };
  EXPECT_GT(torture("session call driven by a loop", s), 0u);
}

// Start-up and clean-up: the library starts once per process, so each attempt lets it start
// again after the last clean-up.
class TortureLifecycle : public Torture {
protected:
  void SetUp() override {
    if (!qrx_test_torture_available())
      GTEST_SKIP() << "built without QUORIX_TORTURE";
    stop();
  }
  void TearDown() override { stop(); }

  static void stop() {
    if (qrx_client_state) {
      EXPECT_EQ(quorixCleanup(), 0);
    }
    qrx_test_allow_restart();
  }

  // A started library serves a request completely.
  void serves_a_request() {
    fresh_manager(Script::reply(kReply));
    EXPECT_EQ(quorixMemRequest(c(request_), 10), 0);
    EXPECT_EQ(take_last_reply(), kReply);
    EXPECT_EQ(take_last_fault(), "<none>");
  }
};

TEST_F(TortureLifecycle, Startup) {
  Scenario s;
  s.prepare = [&] { stop(); };
  s.call = [&] { return quorixStartup(); };
  s.judge = [&](int code, bool failed) {
    if (code != 0) {
      // A start-up that fails holds nothing and leaves the library unstarted.
      EXPECT_EQ(code, QUORIXSYSNOTREADY);
      EXPECT_EQ(qrx_client_state, nullptr);
      return;
    }
    ASSERT_NE(qrx_client_state, nullptr);
    const ClientSettings *settings = qrx_client_state->settings;
    if (qrx_client_state->xmlReady && qrx_client_state->socketsReady) {
      // A library that says it is ready has all of its settings.
      EXPECT_STREQ(settings->names.managerHost.get(), "localhost");
      EXPECT_NE(settings->names.clientHost, nullptr);
      EXPECT_NE(settings->names.origin, nullptr);
      serves_a_request();
    } else {
      // A start-up that could not start its XML or socket layer says why in the fault slot.
      EXPECT_TRUE(failed);
      fresh_manager(Script::reply(kReply));
      EXPECT_EQ(quorixMemRequest(c(request_), 10), QUORIXSYSNOTREADY);
      EXPECT_EQ(take_last_reply(), "<none>");
    }
  };
  EXPECT_GT(torture("start-up", s), 0u);
}

TEST_F(TortureLifecycle, Cleanup) {
  Scenario s;
  s.prepare = [&] {
    stop();
    ASSERT_EQ(quorixStartup(), 0);
  };
  s.call = [&] { return quorixCleanup(); };
  s.judge = [&](int code, bool) {
    EXPECT_EQ(code, 0);
    EXPECT_EQ(qrx_client_state, nullptr);
    // Started again, the library works.
    qrx_test_allow_restart();
    ASSERT_EQ(quorixStartup(), 0);
    serves_a_request();
  };
  // Clean-up may allocate nothing at all; it is covered either way.
  torture("clean-up", s);
}

} // namespace

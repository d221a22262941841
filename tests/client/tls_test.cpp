// SPDX-License-Identifier: MIT
// Calls over TLS end to end, against the demo Manager serving TLS with a certificate of the
// test's own authority (made with openssl when the tests start): the blocking and the
// event-driven call give the same, the session's TLS settings, and sessions in threads at once.
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "call_loop.h"
#include "client_support.h"
#include "session_handle.h"
#include "tempdir.h"
#include "tls_manager.h"

namespace {

// A session that trusts the authority in the file ca.
Session trusting_session(const std::string &ca) {
  Session session = new_session();
  EXPECT_EQ(quorixSessionSetCaFile(session.get(), ca.c_str()), 0);
  return session;
}

class Tls : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    start_library_once();
    folder_ = new TempDir();
    manager_ = new TlsManager(QRX_DEMO_MANAGER, folder_->path());
  }
  static void TearDownTestSuite() {
    delete manager_;
    delete folder_;
  }
  void SetUp() override {
    if (!manager_->ok())
      GTEST_FAIL() << "no demo Manager serving TLS (openssl and the demo Manager are needed)";
  }
  std::string https() const { return "https://localhost:" + std::to_string(manager_->port); }
  std::string plain() const { return "localhost:" + std::to_string(manager_->port); }
  static TempDir *folder_;
  static TlsManager *manager_;
};
TempDir *Tls::folder_ = nullptr;
TlsManager *Tls::manager_ = nullptr;

// A request without its requestdata element, which the demo Manager answers with a fault.
std::string without_data(std::string request) {
  const std::string data = "<requestdata format=\"xml\"></requestdata>";
  const size_t at = request.find(data);
  return at == std::string::npos ? request : request.erase(at, data.size());
}

// A reply without what changes from one status request to the next.
std::string steady(const std::string &reply) {
  return std::regex_replace(reply, std::regex("<(requests|uptime)[^>]*>[0-9]*<"), "<$1/><");
}

struct Outcome {
  int code;
  std::string reply, fault;
};

// A request, a raw one, a status request and a 5 MB answer, each blocking and driven by a loop;
// and a Manager whose certificate does not name it as it is written.
TEST_F(Tls, BlockingAndEventDrivenCallsGiveTheSame) {
  const std::string big(5u << 20, 'x');
  const std::string byAddress = "https://127.0.0.1:" + std::to_string(manager_->port);
  struct Case {
    const char *name;
    std::string request; // empty: a status request of the host
    bool raw;
    int code;
  };
  const Case cases[] = {
      {"reply", request_doc(https(), "xml", "<item>a &amp; b</item>"), false, 0},
      {"raw", request_doc(https(), "plain", "<htmldata>text</htmldata>"), true, 0},
      {"fault", without_data(request_doc(https(), "xml", "")), false, QUORIXTRY_AGAIN},
      {"status", "", false, 0},
      {"5 MB", request_doc(https(), "xml", "<big>" + big + "</big>"), false, 0},
      {"name not in the certificate", request_doc(byAddress), false, QUORIXCONNREFUSED},
  };
  for (const Case &test : cases) {
    SCOPED_TRACE(test.name);
    Outcome both[2];
    for (int driven = 0; driven < 2; ++driven) {
      Session session = trusting_session(manager_->caFile);
      const std::string status = https();
      int rc;
      if (!driven)
        rc = test.request.empty() ? quorixSessionStatusRequest(session.get(), status.c_str(), 20)
             : test.raw ? quorixSessionMemRequestRaw(session.get(), test.request.c_str(), 20)
                        : quorixSessionMemRequest(session.get(), test.request.c_str(), 20);
      else
        rc = test.request.empty()
                 ? quorixSessionStartStatusRequest(session.get(), status.c_str(), 20)
             : test.raw ? quorixSessionStartMemRequestRaw(session.get(), test.request.c_str(), 20)
                        : quorixSessionStartMemRequest(session.get(), test.request.c_str(), 20);
      // A call over TLS takes turns: it is in flight when it starts.
      if (driven && rc == 0)
        rc = drive(session.get());
      both[driven] = {rc, steady(session_reply(session.get())), session_fault(session.get())};
    }
    EXPECT_EQ(both[0].code, test.code) << both[0].fault;
    EXPECT_EQ(both[1].code, both[0].code);
    EXPECT_EQ(both[1].reply, both[0].reply);
    EXPECT_EQ(both[1].fault, both[0].fault);
    if (test.code == 0 && !test.raw && !test.request.empty()) {
      EXPECT_NE(both[0].reply.find(test.name[0] == '5' ? big : "<item>a &amp; b</item>"),
                std::string::npos);
    }
    if (test.code == QUORIXCONNREFUSED) {
      EXPECT_EQ(fault_text(both[0].fault), "Manager unavailable.");
    }
  }
}

// TLS by the session's setting for a Manager written plainly; the CA file decides what is
// trusted; the same port named plainly and without the setting gets no answer it can read.
TEST_F(Tls, TheSessionsSettings) {
  Session session = trusting_session(manager_->caFile);
  const std::string request = request_doc("");
  ASSERT_EQ(quorixSessionSetManager(session.get(), plain().c_str()), 0);
  ASSERT_EQ(quorixSessionSetTls(session.get(), 1), 0);
  EXPECT_EQ(quorixSessionMemRequest(session.get(), request.c_str(), 20), 0)
      << session_fault(session.get());
  const std::string missing = folder_->path() + "/none.pem";
  struct {
    const char *caFile; // null: the system's store, which does not hold the test's authority
    int code;
  } trust[] = {{missing.c_str(), QUORIXCONNREFUSED}, {nullptr, QUORIXCONNREFUSED}};
  for (const auto &t : trust) {
    ASSERT_EQ(quorixSessionSetCaFile(session.get(), t.caFile), 0);
    EXPECT_EQ(quorixSessionMemRequest(session.get(), request.c_str(), 20), t.code);
    EXPECT_EQ(fault_text(session_fault(session.get())), "Manager unavailable.");
  }
  ASSERT_EQ(quorixSessionSetCaFile(session.get(), manager_->caFile.c_str()), 0);
  ASSERT_EQ(quorixSessionSetTls(session.get(), 0), 0);
  EXPECT_NE(quorixSessionMemRequest(session.get(), request.c_str(), 2), 0);
  ASSERT_EQ(quorixSessionSetManager(session.get(), https().c_str()), 0);
  EXPECT_EQ(quorixSessionMemRequest(session.get(), request.c_str(), 20), 0);
  EXPECT_EQ(quorixSessionSetTls(nullptr, 1), QUORIXEFAULT);
  EXPECT_EQ(quorixSessionSetCaFile(nullptr, nullptr), QUORIXEFAULT);
}

// Sessions in threads share the process's kept contexts.
TEST_F(Tls, SessionsInThreadsAtOnce) {
  const std::string request = request_doc(https(), "xml", "<item>threads</item>");
  std::vector<std::thread> threads;
  std::vector<int> failed(8, 0);
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      Session session = trusting_session(manager_->caFile);
      for (int call = 0; call < 5; ++call)
        if (quorixSessionMemRequest(session.get(), request.c_str(), 30) != 0 ||
            session_reply(session.get()).find("<item>threads</item>") == std::string::npos)
          ++failed[i];
    });
  for (std::thread &t : threads)
    t.join();
  EXPECT_EQ(failed, std::vector<int>(8, 0));
}

} // namespace

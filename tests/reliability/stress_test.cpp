// SPDX-License-Identifier: MIT
// Many threads calling the library at once: 16 threads of 200 calls each, mixing memory, raw and
// status requests, against a Manager that answers every request with a token of its own. Each
// call must get its own answer, and the library's counters and slots must add up afterwards.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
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

} // namespace

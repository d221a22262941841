// SPDX-License-Identifier: MIT
// The socket work of a call, driven step by step against the scripted test Manager on loopback.
#include "client/transfer.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <string>
#include <vector>

#include "socket_fixture.h"
#include "test_manager.h"
#include "util/clock.h"
#include "xml_fixture.h"

namespace {

const std::string kAnswer = wire::soap_answer(wire::reply_document("xml", "<status/>"));

// The steps a transfer takes until it is done.
std::vector<QrxTransfer::Step> steps_of(QrxTransfer &transfer) {
  std::vector<QrxTransfer::Step> steps;
  while (transfer.step != QrxTransfer::kDone) {
    qrx_client_transfer_step(&transfer);
    steps.push_back(transfer.step);
  }
  return steps;
}

TEST(Transfer, StepsFromConnectToTheAnswer) {
  TestManager manager;
  manager.push(Script::raw(kAnswer));
  QrxTransfer transfer("127.0.0.1", manager.port(), "<vorel/>", qrx_clock_ms() + 10000);
  // A small request goes out whole on the connect's own attempt, straight on to the answer.
  EXPECT_EQ(steps_of(transfer),
            (std::vector<QrxTransfer::Step>{QrxTransfer::kReceive, QrxTransfer::kDone}));
  EXPECT_EQ(transfer.end, QrxTransfer::kReceived);
  EXPECT_FALSE(transfer.late);
  EXPECT_FALSE(transfer.early);
  EXPECT_EQ(std::string(transfer.inbox.text(), transfer.inbox.held()), kAnswer);
  EXPECT_EQ(transfer.sock, QRX_INVALID_SOCKET);
  // A done transfer stays done.
  qrx_client_transfer_step(&transfer);
  EXPECT_EQ(transfer.step, QrxTransfer::kDone);
  ASSERT_TRUE(manager.wait_for(1));
  EXPECT_EQ(manager.connection(0).document, "<vorel/>");
}

// A transfer that cannot connect, or has no request to send, ends before anything is sent.
TEST(Transfer, EndsBeforeSendingWhenItCannot) {
  TestManager manager;
  uint16_t closedPort = 0;
  {
    TestManager gone;
    closedPort = gone.port();
  }
  QrxTransfer unreachable("127.0.0.1", closedPort, "<vorel/>", qrx_clock_ms() + 10000);
  qrx_client_transfer_run(&unreachable);
  EXPECT_EQ(unreachable.end, QrxTransfer::kUnreachable);

  QrxTransfer unsent("127.0.0.1", manager.port(), nullptr, qrx_clock_ms() + 10000);
  qrx_client_transfer_run(&unsent);
  EXPECT_EQ(unsent.end, QrxTransfer::kUnsent);
  EXPECT_EQ(unsent.sock, QRX_INVALID_SOCKET);
  ASSERT_TRUE(manager.wait_for(1));
  EXPECT_EQ(manager.connection(0).received, "");
}

// An answer whole by its framing while the request is still going out ends the sending: the rest
// of the request is given up, and the answer is what was received.
TEST(Transfer, EarlyAnswerGivesUpTheRest) {
  TestManager manager;
  manager.push(Script::answer_unread(kAnswer));
  const std::string big = "<vorel>" + std::string(16u << 20, 'x') + "</vorel>";
  QrxTransfer transfer("127.0.0.1", manager.port(), big.c_str(), qrx_clock_ms() + 30000);
  qrx_client_transfer_run(&transfer);
  EXPECT_EQ(transfer.end, QrxTransfer::kReceived);
  EXPECT_TRUE(transfer.early);
  EXPECT_FALSE(transfer.late);
  EXPECT_EQ(std::string(transfer.inbox.text(), transfer.inbox.held()), kAnswer);
}

// Drives a transfer as a caller's loop does, with poll on what it says it waits for; the number
// of waits it took.
int run_in_loop(QrxTransfer &transfer) {
  transfer.events = true;
  int waits = 0;
  qrx_client_transfer_ready(&transfer, nullptr, 0);
  while (transfer.step != QrxTransfer::kDone) {
    pollfd fds[QRX_CONNECT_MAX_FDS];
    int count = 0, timeout = -1;
    qrx_client_transfer_wait_set(&transfer, fds, &count, &timeout);
    const int rc = poll(fds, static_cast<nfds_t>(count), timeout);
    if (rc <= 0)
      for (int i = 0; i < count; ++i)
        fds[i].revents = 0;
    qrx_client_transfer_ready(&transfer, fds, count);
    ++waits;
  }
  return waits;
}

// A transfer driven by a loop ends as one that steps and waits: the answer, an early answer, a
// Manager that never answers in time, and one that cannot be reached.
TEST(Transfer, InALoopEndsAsWhenSteppedAlone) {
  uint16_t closedPort = 0;
  {
    TestManager gone;
    closedPort = gone.port();
  }
  const std::string big = "<vorel>" + std::string(16u << 20, 'x') + "</vorel>";
  struct Case {
    const char *name;
    Script script;
    const std::string *document;
    int limitMs;
    bool reachable;
  };
  const std::string small = "<vorel/>";
  const Case cases[] = {
      {"answer", Script::raw(kAnswer), &small, 10000, true},
      {"answer after a while", Script::raw(kAnswer).after(200), &small, 10000, true},
      {"early answer", Script::answer_unread(kAnswer), &big, 30000, true},
      {"no answer in time", Script::stall(), &small, 300, true},
      {"unreachable", Script::raw(kAnswer), &small, 10000, false},
  };
  for (const Case &test : cases) {
    SCOPED_TRACE(test.name);
    TestManager manager;
    manager.push(test.script);
    manager.push(test.script);
    const uint16_t port = test.reachable ? manager.port() : closedPort;
    QrxTransfer alone("127.0.0.1", port, test.document->c_str(), qrx_clock_ms() + test.limitMs);
    qrx_client_transfer_run(&alone);
    QrxTransfer looped("127.0.0.1", port, test.document->c_str(), qrx_clock_ms() + test.limitMs);
    run_in_loop(looped);
    EXPECT_EQ(looped.end, alone.end);
    EXPECT_EQ(looped.late, alone.late);
    EXPECT_EQ(looped.early, alone.early);
    EXPECT_EQ(std::string(looped.inbox.text() ? looped.inbox.text() : "", looped.inbox.held()),
              std::string(alone.inbox.text() ? alone.inbox.text() : "", alone.inbox.held()));
    EXPECT_EQ(looped.sock, QRX_INVALID_SOCKET);
    if (test.reachable && test.document == &small) {
      ASSERT_TRUE(manager.wait_for(2));
      EXPECT_EQ(manager.connection(1).received, manager.connection(0).received);
    }
  }
}

// Through a proxy, blocking and in a loop alike: the request in absolute form, or a tunnel that
// CONNECT opens first (the bytes after the proxy's answer are the Manager's); a proxy that
// refuses, closes or stays silent ends the transfer before the request is sent.
TEST(Transfer, ThroughAProxy) {
  const struct {
    const char *name;
    Script script;
    bool tunnel;
    int limitMs;
    QrxTransfer::End end;
    int status;
    std::string received; // what the proxy received, from its start (its scripts of a tunnel
                          // answer before they read, as a proxy reads no more after CONNECT)
    std::string answer;
  } cases[] = {
      {"absolute form", Script::raw(kAnswer), false, 10000, QrxTransfer::kReceived, 0,
       "POST http://manager.example:4711/quorix/manager/soap/ HTTP/1.1\n"
       "User-Agent: Vantorell Quorix/8.03.00.40 (Microsoft Windows)\n"
       "Host: manager.example:4711\n",
       kAnswer},
      {"tunnel", Script::answer_unread("HTTP/1.1 200 Connection established\r\n\r\n" + kAnswer),
       true, 10000, QrxTransfer::kReceived, 0, "", kAnswer},
      {"tunnel refused",
       Script::answer_unread("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"), true, 10000,
       QrxTransfer::kRefused, 403, "", ""},
      {"proxy closes", Script::close_at_once(), true, 10000, QrxTransfer::kRefused, 0, "", ""},
      {"proxy silent", Script::never_read(), true, 300, QrxTransfer::kUnreachable, 0, "", ""},
  };
  for (const auto &test : cases) {
    SCOPED_TRACE(test.name);
    TestManager proxy;
    proxy.push(test.script);
    proxy.push(test.script);
    for (const bool looped : {false, true}) {
      QrxTransfer transfer("manager.example", 4711, "<vorel/>", qrx_clock_ms() + test.limitMs);
      transfer.proxyHost = "127.0.0.1";
      transfer.proxyPort = proxy.port();
      transfer.tunnel = test.tunnel;
      if (looped)
        run_in_loop(transfer);
      else
        qrx_client_transfer_run(&transfer);
      EXPECT_EQ(transfer.end, test.end);
      EXPECT_EQ(transfer.tunnelStatus, test.status);
      if (test.end == QrxTransfer::kReceived) {
        EXPECT_EQ(std::string(transfer.inbox.text(), transfer.inbox.held()), test.answer);
      }
      EXPECT_EQ(transfer.sock, QRX_INVALID_SOCKET);
    }
    ASSERT_TRUE(proxy.wait_for(2));
    for (size_t i = 0; i < 2; ++i)
      EXPECT_EQ(proxy.connection(i).received.substr(0, test.received.size()), test.received);
  }
}

} // namespace

// SPDX-License-Identifier: MIT
// What the tests of hostile and late answers share: the library started with logging and dumps
// off, and one request call whose result code, time and slots are kept for the checks. With
// QRX_TEST_CALLS=loop (the second run of these tests) every call is a session's, started without
// waiting and driven by a set of calls in flight, and the slots are the session's.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "client_support.h"
#include "test_manager.h"
#include "util/test_hooks.h"

inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The answer of status 200 around body, as the demo Manager frames it.
inline std::string http_200(const std::string &body) {
  return wire::http_answer(200, "OK", "text/xml; charset=\"iso-8859-1\"", body);
}

class AnsweredCall : public ::testing::Test {
protected:
  void SetUp() override {
    start_library_once();
    quorixSetLogLevel(0);
    quorixSetFileDump(0);
    take_last_reply();
    take_last_fault();
    qrx_test_forget_reply_format();
  }

  // One call with request format and mode; its result code, with the two slots taken.
  int call(const std::string &format, bool raw, int timeout) {
    return send(request_doc(manager_.address(), format), raw, timeout);
  }

  // One call of request; its result code, with its time and the two slots taken.
  int send(std::string request, bool raw, int timeout) {
    start_ = std::chrono::steady_clock::now();
    const char *way = std::getenv("QRX_TEST_CALLS");
    if (way && std::strcmp(way, "loop") == 0)
      return send_in_loop(request, raw, timeout);
    int code =
        raw ? quorixMemRequestRaw(c(request), timeout) : quorixMemRequest(c(request), timeout);
    elapsed_ = seconds_since(start_);
    reply_ = take_last_reply();
    fault_ = take_last_fault();
    return code;
  }

  int send_in_loop(const std::string &request, bool raw, int timeout) {
    QuorixSession *session = nullptr;
    QuorixMulti *multi = nullptr;
    EXPECT_EQ(quorixSessionCreate(&session), 0);
    EXPECT_EQ(quorixMultiCreate(&multi), 0);
    int code = raw ? quorixSessionStartMemRequestRaw(session, request.c_str(), timeout)
                   : quorixSessionStartMemRequest(session, request.c_str(), timeout);
    // 0 without a call in flight is a call that ended at once, and well.
    if (code == 0 && quorixMultiAdd(multi, session) == 0) {
      QuorixSession *ended = nullptr;
      while (quorixMultiNext(multi, &ended, &code) != 0)
        EXPECT_EQ(quorixMultiWait(multi, -1, nullptr), 0);
    }
    elapsed_ = seconds_since(start_);
    reply_ = session_reply(session);
    fault_ = session_fault(session);
    quorixMultiFree(multi);
    quorixSessionFree(session);
    return code;
  }

  TestManager manager_;
  std::chrono::steady_clock::time_point start_;
  double elapsed_ = 0;
  std::string reply_;
  std::string fault_;
};

// SPDX-License-Identifier: MIT
// What the tests of hostile and late answers share: the library started with logging and dumps
// off, and one request call whose result code, time and slots are kept for the checks.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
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
    std::string req = request_doc(manager_.address(), format);
    start_ = std::chrono::steady_clock::now();
    int code = raw ? quorixMemRequestRaw(c(req), timeout) : quorixMemRequest(c(req), timeout);
    elapsed_ = seconds_since(start_);
    reply_ = take_last_reply();
    fault_ = take_last_fault();
    return code;
  }

  TestManager manager_;
  std::chrono::steady_clock::time_point start_;
  double elapsed_ = 0;
  std::string reply_;
  std::string fault_;
};

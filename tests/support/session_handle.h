// SPDX-License-Identifier: MIT
// A session of the library's that a test holds: freed when the handle goes.
#pragma once
#include <gtest/gtest.h>
#include <memory>

#include "quorix.h"

struct SessionFree {
  void operator()(QuorixSession *session) const { quorixSessionFree(session); }
};
using Session = std::unique_ptr<QuorixSession, SessionFree>;

// A new session; the test fails when none can be made.
inline Session new_session() {
  QuorixSession *session = nullptr;
  EXPECT_EQ(quorixSessionCreate(&session), 0);
  return Session(session);
}

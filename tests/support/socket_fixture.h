// SPDX-License-Identifier: MIT
// The socket layer started once for the whole test program, for the tests that open connections
// below the public functions.
#pragma once
#include <gtest/gtest.h>

#include "socket/channel.h"

class SocketRuntime : public ::testing::Environment {
public:
  void SetUp() override { ASSERT_EQ(qrx_sock_startup(), 0); }
  void TearDown() override { qrx_sock_cleanup(); }
};
// Registered by including this header; one registration per test program.
inline ::testing::Environment *const qrx_test_socket_runtime =
    ::testing::AddGlobalTestEnvironment(new SocketRuntime);

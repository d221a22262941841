// SPDX-License-Identifier: MIT
// The hooks that only tests call. Each makes one module behave as it would where something fails,
// or as it would in a fresh process, so that the layers above can be shown that case; the library
// itself never calls them. Each is defined by the module it changes, which is named beside it.
#pragma once

#include "util/torture.h"

// client/api.cpp: lets quorixStartup run once more after quorixCleanup, as in a fresh process.
void qrx_test_allow_restart();
// client/state.cpp: the settings forget the reply format of the last request that named one, as
// start-up leaves them; no library yet started, nothing happens.
void qrx_test_forget_reply_format();
// socket/channel.cpp: while error is not 0, qrx_sock_startup fails and keeps error as the
// start-up error.
void qrx_test_fail_socket_startup(int error);
// xml/runtime.cpp: while set, qrx_xml_init fails as if Xerces-C could not start.
void qrx_test_fail_xml_init(bool fail);

// util/torture.cpp, allocation-failure torture; does nothing unless built with QUORIX_TORTURE.
// Starts counting the calling thread's allocations of the sources in mask from zero; the n-th
// fails (0: none fails). With persistent set, every counted allocation after it fails as well.
void qrx_test_torture_arm(unsigned long n, unsigned mask = QRX_TORTURE_ALL,
                          bool persistent = false);
// Stops counting and failing on the calling thread.
void qrx_test_torture_disarm();
// The allocations counted on the calling thread since it was last armed.
unsigned long qrx_test_torture_count();
// Whether an allocation has failed on the calling thread since it was last armed.
bool qrx_test_torture_tripped();
// Has report called (with the allocation's number) at each failure it makes on any thread; null
// for none. For finding the allocation behind a fault.
void qrx_test_torture_on_failure(void (*report)(unsigned long n));
// Whether the torture hooks are compiled in.
bool qrx_test_torture_available();

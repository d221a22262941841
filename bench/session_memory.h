// SPDX-License-Identifier: MIT
// What sessions cost in memory: the heap that an idle session holds, fresh and after a call has
// made its kept parsers, and the heap that one call holds while it waits for its answer.
#pragma once
#include <string>

struct SessionMemory {
  double fresh = 0;    // bytes of heap per session just made
  double warm = 0;     // bytes of heap per idle session after one call
  double rssWarm = 0;  // bytes of resident set per idle session after one call
  double inFlight = 0; // bytes of heap per call waiting for a slow Manager's answer
  int sessions = 0, callers = 0;
  bool ok = false; // every call gave reply
};

// Measures with sessions sessions made in this thread, then with callers threads each calling
// through a session of its own against a Manager that answers request with reply after a delay.
SessionMemory measure_session_memory(const std::string &request, const std::string &reply,
                                     int sessions, int callers);

// What one request call carries down the road and what comes back up it.
#pragma once
#include <cstdint>

#include "util/memory.h"
#include "xml/documents.h"

// The parameters of one call, fixed when it starts; the settings stay as they are meanwhile.
struct QrxCall {
  int timeout;       // seconds for the whole request (0 or less: no limit)
  uint64_t deadline; // the end of that limit, from the call's start (0: none)
  bool raw;          // render the reply data, and faults as error pages
  // The settings' names, except that a status request with a host names its own Manager here;
  // every fault of the call is built with them. Borrowed for the call.
  EndpointNames names;
  uint16_t managerPort; // the port of names.managerHost
};

// One call's outcome: its result code and the text for the slots (null: none). The code is one of
// 0, QUORIXTRY_AGAIN, QUORIXCONNREFUSED, QUORIXTIMEDOUT, QUORIXEFAULT, QUORIXSYSNOTREADY.
struct QrxOutcome {
  int code;
  QrxText text;
};

// SPDX-License-Identifier: MIT
// What one request call carries down the road and what comes back up it.
#pragma once
#include <cstdint>

#include "quorix.h"
#include "util/memory.h"
#include "xml/documents.h"

// The parameters of one call, fixed when it starts; the settings stay as they are meanwhile.
struct QrxCall {
  int timeout;       // seconds for the whole request (0 or less: no limit)
  uint64_t deadline; // the end of that limit, from the call's start (0: none)
  bool raw;          // render the reply data, and faults as error pages
  // The settings' names, except that a status request with a host names its own Manager here;
  // every fault of the call is built with them. A view of texts the settings (or the call's
  // frame) own for the call.
  EndpointNames names;
  uint16_t managerPort;    // the port of names.managerHost
  bool managerTls = false; // names.managerHost is reached over TLS
  // A status request's Manager as its caller named it (without the port), when its name did not
  // resolve to a canonical one: the reason of a failure names it. Null otherwise.
  const char *askedHost = nullptr;
};

// What the client makes of a document of the Manager's, once, as it is read: a reply or a fault.
// A document that cannot be told either way is no answer but the failure QRX_UNREADABLE_REPLY.
enum class QrxVerdict { kReply, kFault };

// The fault that stands for an answer whose document cannot be judged or unwrapped, or whose
// reply data cannot be had.
const char QRX_UNREADABLE_REPLY[] = "Parse error reading reply data.";

// Why a call has no answer of its Manager's to show: the fault it becomes (built with names) and
// the code it gives the call.
struct QrxFailure {
  const char *message = nullptr; // null while nothing has failed
  int faultCode = 1003;
  int code = QUORIXTRY_AGAIN;
  const EndpointNames *names = nullptr; // borrowed for the call
  // A fault that the Manager sent in its own words (a SOAP Fault): its text, which message points
  // at, and its code, as XML text; the fault is then the Manager's, its origin included.
  QrxText managerText = nullptr;
  QrxText managerCode = nullptr;
};

// One call's outcome: its result code and the text for the slots (null: none). The code is one of
// 0, QUORIXTRY_AGAIN, QUORIXCONNREFUSED, QUORIXTIMEDOUT, QUORIXEFAULT, QUORIXSYSNOTREADY.
struct QrxOutcome {
  int code;
  QrxText text;
};

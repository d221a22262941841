// SPDX-License-Identifier: MIT
// The public header compiles as C++ and declares C linkage for the fifteen functions, and the
// README's calls with string literals compile without a warning.
#include "quorix.h"

#include <cstdio>

int main() {
  int (*const functions[])(void) = {quorixStartup, quorixCleanup};
  int (*const setters[])(const char *) = {quorixSetRequestPath, quorixSetLogFile,
                                          quorixWriteLastReply, quorixWriteLastFault};
  int (*const requests[])(const char *, int) = {quorixStatusRequest, quorixMemRequest,
                                                quorixMemRequestRaw, quorixFileRequest,
                                                quorixFileRequestRaw};
  int (*const replies[])(const char *, const char *, int) = {quorixFileRequestReply,
                                                             quorixFileRequestReplyRaw};
  int (*const flags[])(int) = {quorixSetFileDump, quorixSetLogLevel};
  (void)functions;
  (void)setters;
  (void)requests;
  (void)replies;
  (void)flags;

  // Before start-up every call returns at once, so the literals reach the library unchanged and
  // nothing is written.
  const char *request = "<vorel version=\"1.0\"/>";
  const int calls[] = {
      quorixSetLogFile("/tmp/quorix.log"),
      quorixSetRequestPath("/tmp"),
      quorixMemRequest(request, 30),
      quorixMemRequestRaw("<vorel version=\"1.0\"/>", 30),
      quorixFileRequest("examples/request.xml", 30),
      quorixFileRequestRaw("examples/request.xml", 30),
      quorixFileRequestReply("examples/request.xml", "reply.xml", 30),
      quorixFileRequestReplyRaw("examples/request.xml", "reply.html", 30),
      quorixStatusRequest("127.0.0.1:3380", 30),
      quorixWriteLastReply("reply.xml"),
      quorixWriteLastFault("fault.xml"),
  };
  for (int code : calls)
    if (code != QUORIXNOTINITIALISED)
      return 1;
  if (quorixMemRequest(nullptr, 1) != QUORIXNOTINITIALISED)
    return 1;
  std::puts("ok");
  return 0;
}

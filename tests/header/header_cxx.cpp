// The public header compiles as C++ and declares C linkage for the fifteen functions.
#include "quorix.h"

#include <cstdio>

int main() {
  // Function pointer types do not convert implicitly, so a changed parameter or return type in the
  // header stops the build at these tables, which hold 2 + 4 + 5 + 2 + 2 = 15 functions.
  int (*const functions[])(void) = {quorixStartup, quorixCleanup};
  int (*const setters[])(char *) = {quorixSetRequestPath, quorixSetLogFile, quorixWriteLastReply,
                                    quorixWriteLastFault};
  int (*const requests[])(char *, int) = {quorixStatusRequest, quorixMemRequest,
                                          quorixMemRequestRaw, quorixFileRequest,
                                          quorixFileRequestRaw};
  int (*const replies[])(char *, char *, int) = {quorixFileRequestReply, quorixFileRequestReplyRaw};
  int (*const flags[])(int) = {quorixSetFileDump, quorixSetLogLevel};
  (void)functions;
  (void)setters;
  (void)requests;
  (void)replies;
  (void)flags;
  // No quorixStartup call comes first, so the expected result is the not-initialised code, even
  // with a null buffer.
  if (quorixMemRequest(nullptr, 1) != QUORIXNOTINITIALISED)
    return 1;
  std::puts("ok");
  return 0;
}

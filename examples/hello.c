/* SPDX-License-Identifier: MIT */
/* Starts the library, shows what a caller sees of it, and cleans up. */
#include <stdio.h>

#include "quorix.h"

static void show(const char *what, int code) { printf("%-44s -> %d\n", what, code); }

int main(void) {
  show("quorixWriteLastReply before start-up", quorixWriteLastReply("reply.xml"));
  show("quorixStartup", quorixStartup());
  show("quorixSetLogLevel(0)", quorixSetLogLevel(0));
  show("quorixWriteLastReply with nothing to write", quorixWriteLastReply("reply.xml"));
  show("quorixSetLogFile(NULL)", quorixSetLogFile(NULL));
  show("quorixCleanup", quorixCleanup());
  show("quorixStartup after clean-up", quorixStartup());
  return 0;
}

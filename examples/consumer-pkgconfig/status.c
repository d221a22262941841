/* SPDX-License-Identifier: MIT */
/* Asks a Manager for its status and writes the reply to a file.
 *   status HOST:PORT REPLY_FILE
 * Built with pkg-config: see the Makefile next to it. */
#include <stdio.h>

#include <quorix.h>

int main(int argc, char **argv) {
  int rc;
  if (argc != 3) {
    fprintf(stderr, "usage: %s HOST:PORT REPLY_FILE\n", argv[0]);
    return 2;
  }
  if ((rc = quorixStartup()) != 0) {
    fprintf(stderr, "quorixStartup: %d\n", rc);
    return 1;
  }
  rc = quorixStatusRequest(argv[1], 10);
  if (rc == 0)
    rc = quorixWriteLastReply(argv[2]);
  else
    quorixWriteLastFault(argv[2]);
  quorixCleanup();
  if (rc != 0) {
    fprintf(stderr, "status request: result code %d\n", rc);
    return 1;
  }
  printf("reply written to %s\n", argv[2]);
  return 0;
}

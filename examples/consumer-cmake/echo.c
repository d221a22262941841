/* SPDX-License-Identifier: MIT */
/* Sends a small request held in memory to a Manager and writes the reply to a file.
 *   echo HOST:PORT REPLY_FILE
 * Built with find_package(Quorix): see the CMakeLists.txt next to it. */
#include <stdio.h>

#include <quorix.h>

int main(int argc, char **argv) {
  char request[512];
  int rc;
  if (argc != 3) {
    fprintf(stderr, "usage: %s HOST:PORT REPLY_FILE\n", argv[0]);
    return 2;
  }
  snprintf(request, sizeof request,
           "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><vorel version=\"1.0\"><quorixrequest>"
           "<user sid=\"\"/><client origin=\"\" host=\"\"/><server host=\"%s\"/>"
           "<service name=\"consumer\" entrypoint=\"echo\"/>"
           "<requestdata format=\"xml\"><greeting>found with find_package</greeting></requestdata>"
           "</quorixrequest></vorel>",
           argv[1]);
  if ((rc = quorixStartup()) != 0) {
    fprintf(stderr, "quorixStartup: %d\n", rc);
    return 1;
  }
  rc = quorixMemRequest(request, 10);
  if (rc == 0)
    rc = quorixWriteLastReply(argv[2]);
  quorixCleanup();
  if (rc != 0) {
    fprintf(stderr, "request: result code %d\n", rc);
    return 1;
  }
  printf("reply written to %s\n", argv[2]);
  return 0;
}

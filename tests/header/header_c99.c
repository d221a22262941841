/* SPDX-License-Identifier: MIT */
/* The public header compiles as strict C99 and a C program links against the library. */
#include "quorix.h"

#include <stdio.h>

int main(void) {
  static const int codes[] = {QUORIXEFAULT,      QUORIXDOWN,        QUORIXTIMEDOUT,
                              QUORIXCONNREFUSED, QUORIXSYSNOTREADY, QUORIXNOTINITIALISED,
                              QUORIXTRY_AGAIN,   QUORIXINPROGRESS};
  static const int expected[] = {10014, 10050, 10060, 10061, 10091, 10093, 11002, 10036};
  unsigned i;
  for (i = 0; i < sizeof codes / sizeof codes[0]; ++i)
    if (codes[i] != expected[i])
      return 1;
  if (quorixSetLogLevel(1) != QUORIXNOTINITIALISED)
    return 2;
  puts("ok");
  return 0;
}

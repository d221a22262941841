// SPDX-License-Identifier: MIT
// Whether the test runs under valgrind, which runs every thread many times slower and in turn:
// what a test times there it shows in the ordinary runs instead.
#pragma once
#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#endif

inline bool under_valgrind() {
#ifdef RUNNING_ON_VALGRIND
  return RUNNING_ON_VALGRIND != 0;
#else
  return false;
#endif
}

// SPDX-License-Identifier: MIT
#include "util/torture.h"
#include "util/test_hooks.h"

#ifdef QUORIX_TORTURE
namespace {

// Per thread, so that nothing needs a lock and only the thread under test is counted.
struct Torture {
  bool armed;
  bool persistent;
  bool tripped;
  unsigned mask;
  unsigned long failAt;
  unsigned long count;
  // A depth rather than a flag, so that nested pauses end only with the outermost.
  int paused;
};
thread_local Torture torture{};
void (*failure_report)(unsigned long) = nullptr;

} // namespace

void qrx_test_torture_arm(unsigned long n, unsigned mask, bool persistent) {
  // The pause depth is carried over, so that arming inside a live pause keeps its destructor's
  // decrement balanced.
  torture = Torture{true, persistent, false, mask, n, 0, torture.paused};
}

void qrx_test_torture_disarm() { torture.armed = false; }

unsigned long qrx_test_torture_count() { return torture.count; }

bool qrx_test_torture_tripped() { return torture.tripped; }

void qrx_test_torture_on_failure(void (*report)(unsigned long n)) { failure_report = report; }

bool qrx_test_torture_available() { return true; }

QrxTorturePause::QrxTorturePause() { ++torture.paused; }

QrxTorturePause::~QrxTorturePause() { --torture.paused; }

bool qrx_torture_refuse(QrxTortureSource source) {
  if (!torture.armed || torture.paused > 0 || !(torture.mask & source))
    return false;
  ++torture.count;
  if (torture.failAt == 0)
    return false;
  // With failAt 3 the third counted allocation fails and the fourth succeeds; with persistent set,
  // the fourth fails too.
  bool fail =
      torture.count == torture.failAt || (torture.persistent && torture.count > torture.failAt);
  if (fail) {
    torture.tripped = true;
    if (failure_report)
      failure_report(torture.count);
  }
  return fail;
}
#else
void qrx_test_torture_arm(unsigned long, unsigned, bool) {}
void qrx_test_torture_disarm() {}
unsigned long qrx_test_torture_count() { return 0; }
bool qrx_test_torture_tripped() { return false; }
void qrx_test_torture_on_failure(void (*)(unsigned long)) {}
bool qrx_test_torture_available() { return false; }
#endif

// SPDX-License-Identifier: MIT
// Allocation-failure injection for the torture build (QUORIX_TORTURE). Every allocation of the
// library's heap functions and of Xerces-C's memory manager (and whatever else a test routes
// here, such as its own global operator new) asks qrx_torture_refuse first; once armed with n
// (qrx_test_torture_arm), the n-th of the counted allocations made by the arming thread fails.
// Other threads are never counted, so a test Manager running beside the library keeps its memory.
// In ordinary builds qrx_torture_refuse is a constant false and the rest does nothing.
#pragma once

// Where an allocation comes from; an armed torture counts the sources of its mask.
enum QrxTortureSource : unsigned {
  QRX_TORTURE_HEAP = 1, // qrx_mem_alloc, qrx_mem_realloc and the string functions on them
  QRX_TORTURE_XML = 2,  // Xerces-C's memory manager
  QRX_TORTURE_NEW = 4,  // the global operator new, where a test program routes it here
  QRX_TORTURE_ALL = 7,
};

// Tests arm and read the torture through src/util/test_hooks.h.

#ifdef QUORIX_TORTURE
// Counts one allocation of the calling thread from source; true when it is to fail.
bool qrx_torture_refuse(QrxTortureSource source);
// While one lives, the calling thread's allocations are neither counted nor failed: for code of
// others that cannot survive a failing allocation at all.
class QrxTorturePause {
public:
  QrxTorturePause();
  ~QrxTorturePause();
  QrxTorturePause(const QrxTorturePause &) = delete;
  QrxTorturePause &operator=(const QrxTorturePause &) = delete;
};
#else
inline bool qrx_torture_refuse(QrxTortureSource) { return false; }
class QrxTorturePause {
public:
  ~QrxTorturePause() {} // user-provided, so that an unused guard draws no warning
};
#endif

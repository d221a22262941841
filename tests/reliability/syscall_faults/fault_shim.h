// SPDX-License-Identifier: MIT
// The system-call fault shim: a library loaded with LD_PRELOAD that wraps connect, poll, send,
// recv, read, write and close (the only I/O calls the library makes: check `nm -D --undefined-only
// libquorix.so` when that changes) and, at random, makes them fail or transfer less.
//
// Environment, read once when the shim is loaded:
//   QRX_FAULT_SEED       seed of the random choices (default 1)
//   QRX_FAULT_RATE       share of wrapped calls given a transient fault (default 0.05)
//   QRX_FAULT_HARD_RATE  share of wrapped calls given a hard error (default 0.005)
//   QRX_FAULT_KINDS      which faults may be given, as comma-separated terms applied in order:
//                        "all", a kind, a target, or "target.kind", each optionally prefixed by
//                        "-" to take it away (default "all"; e.g. "all,-log,-outfile.hard")
//   QRX_FAULT_SCOPE      "armed" (default): only calls of a thread between qrx_faults_arm and
//                        qrx_faults_disarm; "all": every call of every thread of the process
//   QRX_FAULT_REPORT     a file to which the totals are written when the process exits
//
// Kinds: eintr (nothing transferred; connect and close do their work first, as the system does),
// eagain (send, recv, read and write on a non-blocking descriptor only), short1 (one byte), short
// (a random part), hard (connect ECONNREFUSED or ENETUNREACH, poll ENOMEM, send ECONNRESET or
// EPIPE, recv ECONNRESET, read EIO, write ENOSPC or EIO, close EIO after closing).
// Targets, by the descriptor: socket; infile (a file opened for reading); outfile (a file opened
// for writing); log (a file opened for appending, as the log is).
//
// A program that knows the shim finds these functions with dlsym(RTLD_DEFAULT, ...): they are
// absent when it runs without the shim.
#pragma once
#include <cstddef>

extern "C" {

enum QrxFaultCall {
  QRX_FAULT_CONNECT,
  QRX_FAULT_POLL,
  QRX_FAULT_SEND,
  QRX_FAULT_RECV,
  QRX_FAULT_READ,
  QRX_FAULT_WRITE,
  QRX_FAULT_CLOSE,
  QRX_FAULT_CALLS
};

enum QrxFaultKind {
  QRX_FAULT_EINTR,
  QRX_FAULT_EAGAIN,
  QRX_FAULT_SHORT1,
  QRX_FAULT_SHORT,
  QRX_FAULT_HARD,
  QRX_FAULT_KINDS
};

enum QrxFaultTarget {
  QRX_FAULT_SOCKET,
  QRX_FAULT_INFILE,
  QRX_FAULT_OUTFILE,
  QRX_FAULT_LOG,
  QRX_FAULT_TARGETS
};

// One fault given to the calling thread.
struct QrxFaultEvent {
  int call;      // QrxFaultCall
  int kind;      // QrxFaultKind
  int target;    // QrxFaultTarget
  int error;     // the errno given (hard, eintr, eagain), or the bytes let through (short)
  char path[96]; // the file's path for file targets (cut to fit), "" for a socket
};

// qrx_faults_arm: from now on the calling thread's wrapped calls may be faulted; forgets its
// earlier events.
typedef void (*QrxFaultArm)(void);
// qrx_faults_disarm: stops faulting the calling thread. Copies up to capacity of the events given
// since the arm into events and returns how many were given (which may exceed capacity).
typedef size_t (*QrxFaultDisarm)(QrxFaultEvent *events, size_t capacity);
}

// The names of calls, kinds and targets as the environment and the report spell them.
inline const char *qrx_fault_call_name(int call) {
  static const char *const names[] = {"connect", "poll", "send", "recv", "read", "write", "close"};
  return call >= 0 && call < QRX_FAULT_CALLS ? names[call] : "?";
}
inline const char *qrx_fault_kind_name(int kind) {
  static const char *const names[] = {"eintr", "eagain", "short1", "short", "hard"};
  return kind >= 0 && kind < QRX_FAULT_KINDS ? names[kind] : "?";
}
inline const char *qrx_fault_target_name(int target) {
  static const char *const names[] = {"socket", "infile", "outfile", "log"};
  return target >= 0 && target < QRX_FAULT_TARGETS ? names[target] : "?";
}

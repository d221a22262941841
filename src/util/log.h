// SPDX-License-Identifier: MIT
// The levelled log file: one line per call, appended whole, with a single write where the system
// takes it.
#pragma once
#include <cstdint>
#include <ctime>

#include "util/memory.h"

enum LogLevel : int {
  QRX_LOG_ERROR = 1,   // "Err!"
  QRX_LOG_WARN = 2,    // "Warn"
  QRX_LOG_INFO = 3,    // "Inf "
  QRX_LOG_REQUEST = 5, // "Req "
  QRX_LOG_REPLY = 6,   // "Rep "
  QRX_LOG_DETAIL = 7,  // "Inf+"
};

// The four-character tag of a level ("????" for levels without one).
const char *qrx_log_tag(int level);

// "dd Mon yyyy hh:mm:ss" in local time as a heap string; null when memory runs out.
QrxText qrx_time_text(time_t when);

// Appends "[time] [tag] message text\n" to the file at path when path is set and the line's
// level is at most the configured one; control characters of message and text are written as
// \n, \r or \xHH, so the line stays one line. A reader that does not take the line by deadline
// (0: QRX_FILE_WAIT_MS from now) costs the rest of the line, not the call. Never reports anything.
void qrx_log(const char *path, int configured, const char *message, const char *text, int level,
             uint64_t deadline = 0);

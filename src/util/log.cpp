// SPDX-License-Identifier: MIT
#include "util/log.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include "util/clock.h"
#include "util/files.h"
#include "util/memory.h"
#include "util/strings.h"

namespace {

const char *const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Non-blocking, so that a FIFO without a reader costs the line, not the call.
int open_append(const char *path) {
  return qrx_file_open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC);
}

// What a control character of a quoted text is written as; null for every other byte.
const char *control_escape(unsigned char c, char (&hex)[5]) {
  if (c == '\n')
    return "\\n";
  if (c == '\r')
    return "\\r";
  if (c >= 0x20 && c != 0x7F)
    return nullptr;
  std::snprintf(hex, sizeof hex, "\\x%02X", c);
  return hex;
}

// text with its control characters written as escapes, so that a file or host name cannot start
// a line of its own or move a terminal's cursor; the text itself (not a copy) when it has none,
// null when memory runs out.
const char *escape_controls(const char *text, QrxText *held) {
  char hex[5];
  size_t length = 0;
  bool any = false;
  for (const char *at = text; *at; ++at) {
    const char *escape = control_escape(static_cast<unsigned char>(*at), hex);
    any = any || escape;
    length += escape ? std::strlen(escape) : 1;
  }
  if (!any)
    return text;
  held->reset(static_cast<char *>(qrx_mem_alloc(length + 1)));
  char *out = held->get();
  if (!out)
    return nullptr;
  for (const char *at = text; *at; ++at) {
    const char *escape = control_escape(static_cast<unsigned char>(*at), hex);
    const size_t size = escape ? std::strlen(escape) : 1;
    std::memcpy(out, escape ? escape : at, size);
    out += size;
  }
  *out = '\0';
  return held->get();
}

} // namespace

const char *qrx_log_tag(int level) {
  switch (level) {
  case QRX_LOG_ERROR:
    return "Err!";
  case QRX_LOG_WARN:
    return "Warn";
  case QRX_LOG_INFO:
    return "Inf ";
  case QRX_LOG_REQUEST:
    return "Req ";
  case QRX_LOG_REPLY:
    return "Rep ";
  case QRX_LOG_DETAIL:
    return "Inf+";
  default:
    return "????";
  }
}

QrxText qrx_time_text(time_t when) {
  struct tm parts {};
  if (!localtime_r(&when, &parts))
    return nullptr;
  int mon = parts.tm_mon >= 0 && parts.tm_mon < 12 ? parts.tm_mon : 0;
  // Every field is kept to its width, so the text of a calendar time is exactly 20 characters.
  return qrx_str_format("%02d %s %04d %02d:%02d:%02d", parts.tm_mday % 100, kMonths[mon],
                        (parts.tm_year + 1900) % 10000, parts.tm_hour % 100, parts.tm_min % 100,
                        parts.tm_sec % 100);
}

void qrx_log(const char *path, int configured, const char *message, const char *text, int level,
             uint64_t deadline) {
  if (!path || configured < level || configured <= 0)
    return;
  QrxText stamp(qrx_time_text(time(nullptr)));
  if (!stamp)
    return;
  const bool withText = text && *text;
  QrxText heldMessage, heldText;
  const char *shownMessage = escape_controls(message ? message : "", &heldMessage);
  const char *shownText = escape_controls(withText ? text : "", &heldText);
  if (!shownMessage || !shownText)
    return;
  QrxText line(qrx_str_format("[%s] [%s] %s%s%s\n", stamp.get(), qrx_log_tag(level), shownMessage,
                              withText ? " " : "", shownText));
  if (!line)
    return;
  int fd = open_append(path);
  if (fd < 0) {
    usleep(5000);
    fd = open_append(path);
  }
  if (fd >= 0) {
    // The line goes out in one write when the system takes it whole, so that lines of several
    // processes never mix; an interrupted or short write is carried on, not dropped.
    if (deadline == 0)
      deadline = qrx_clock_ms() + QRX_FILE_WAIT_MS;
    qrx_file_write_all(fd, line.get(), std::strlen(line.get()), deadline);
    ::close(fd);
  }
}

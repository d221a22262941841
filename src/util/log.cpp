#include "util/log.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include "util/memory.h"

namespace {

const char *const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

int open_append(const char *path) {
  int fd;
  do {
    fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  return fd;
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

char *qrx_time_text(time_t when) {
  struct tm parts {};
  if (!localtime_r(&when, &parts))
    return nullptr;
  char *text = qrx_str_alloc(20);
  if (!text)
    return nullptr;
  int mon = parts.tm_mon >= 0 && parts.tm_mon < 12 ? parts.tm_mon : 0;
  // Every field is in range for the calendar, so the text is exactly 20 characters; the wider
  // scratch buffer only keeps the formatting provably within bounds.
  char scratch[64];
  std::snprintf(scratch, sizeof scratch, "%02d %s %04d %02d:%02d:%02d", parts.tm_mday % 100,
                kMonths[mon], (parts.tm_year + 1900) % 10000, parts.tm_hour % 100,
                parts.tm_min % 100, parts.tm_sec % 100);
  std::memcpy(text, scratch, 20);
  text[20] = '\0';
  return text;
}

void qrx_log(const char *path, int configured, const char *message, const char *text, int level) {
  if (!path || configured < level || configured <= 0)
    return;
  char *stamp = qrx_time_text(time(nullptr));
  if (!stamp)
    return;
  size_t mlen = message ? std::strlen(message) : 0;
  size_t tlen = text ? std::strlen(text) : 0;
  size_t length = 30 + mlen + (tlen ? 1 + tlen : 0) + 1;
  char *line = static_cast<char *>(qrx_mem_alloc(length + 1));
  if (!line) {
    qrx_mem_free(stamp);
    return;
  }
  std::snprintf(line, 31, "[%s] [%s] ", stamp, qrx_log_tag(level));
  qrx_mem_free(stamp);
  char *p = line + 30;
  if (mlen) {
    std::memcpy(p, message, mlen);
    p += mlen;
  }
  if (tlen) {
    *p++ = ' ';
    std::memcpy(p, text, tlen);
    p += tlen;
  }
  *p = '\n';
  int fd = open_append(path);
  if (fd < 0) {
    usleep(5000);
    fd = open_append(path);
  }
  if (fd >= 0) {
    ssize_t ignored = ::write(fd, line, length);
    (void)ignored;
    ::close(fd);
  }
  qrx_mem_free(line);
}

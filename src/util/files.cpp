// SPDX-License-Identifier: MIT
#include "util/files.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "util/buffer.h"
#include "util/clock.h"
#include "util/memory.h"
#include "util/strings.h"

namespace {

const size_t kChunk = 8192;

// An errno as the negative result of the writer; -1 when there is none to give.
int negated(int err) { return err == 0 ? -1 : (err < 0 ? err : -err); }

// Waits until fd is ready for events or deadline (0: none) passes; 0, -ETIMEDOUT, or the negated
// errno of poll.
int wait_ready(int fd, short events, uint64_t deadline) {
  struct pollfd one = {fd, events, 0};
  for (;;) {
    int wait = -1;
    if (deadline != 0) {
      const int64_t left = qrx_time_left(deadline, qrx_clock_ms());
      if (left < 0)
        return -ETIMEDOUT;
      wait = left > INT32_MAX ? INT32_MAX : static_cast<int>(left);
    }
    const int ready = ::poll(&one, 1, wait);
    if (ready > 0)
      return 0;
    if (ready < 0 && errno != EINTR)
      return negated(errno);
  }
}

// Takes back what a failed write left at path, when path still names the regular file that was
// written (info): the file is removed when this call created it, else emptied. Whatever else has
// come to stand at path since is left alone.
void undo(const char *path, const struct stat &info, bool created) {
  struct stat now;
  // A created file was made by its own name (O_EXCL), so the name itself must still be it; an
  // existing one may have been reached through a symbolic link.
  const int found = created ? ::lstat(path, &now) : ::stat(path, &now);
  if (found != 0 || !S_ISREG(now.st_mode) || now.st_dev != info.st_dev || now.st_ino != info.st_ino)
    return;
  // When this fails too, nothing more can be done: the result already says the file is not whole.
  const int ignored = created ? ::unlink(path) : ::truncate(path, 0);
  (void)ignored;
}

// A write to a pipe or FIFO whose reader has gone raises SIGPIPE, which would end the caller's
// process: the signal is held back for the calling thread while one lives, and one that a write
// raised is taken away again, so that the write only fails with EPIPE.
class SigpipeHeld {
public:
  explicit SigpipeHeld(int fd) {
    // Only pipes, FIFOs and sockets raise it; a regular file is written without the four calls.
    struct stat info;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode))
      return;
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    pendingBefore_ = sigismember(&pending, SIGPIPE) == 1;
    held_ = pthread_sigmask(SIG_BLOCK, &pipe_, &old_) == 0;
  }
  ~SigpipeHeld() {
    if (!held_)
      return;
    const int saved = errno;
    if (!pendingBefore_) {
      const struct timespec none = {0, 0};
      while (sigtimedwait(&pipe_, nullptr, &none) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    errno = saved;
  }
  SigpipeHeld(const SigpipeHeld &) = delete;
  SigpipeHeld &operator=(const SigpipeHeld &) = delete;

private:
  sigset_t pipe_;
  sigset_t old_;
  bool pendingBefore_ = false;
  bool held_ = false;
};

} // namespace

int qrx_file_open(const char *path, int flags) {
  int fd;
  do {
    // Non-blocking, so that a FIFO without a reader fails at once (ENXIO) instead of holding the
    // call for ever; the writes wait for a slow reader all the same.
    fd = ::open(path, flags | O_NONBLOCK, 0600);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int qrx_file_write_all(int fd, const char *data, size_t length, uint64_t deadline) {
  SigpipeHeld held(fd);
  while (length > 0) {
    ssize_t n = ::write(fd, data, length);
    if (n < 0) {
      const int err = errno;
      if (err == EINTR)
        continue;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        const int waited = wait_ready(fd, POLLOUT, deadline);
        if (waited != 0)
          return waited;
        continue;
      }
      return negated(err);
    }
    // A write that takes nothing of a non-empty buffer would be tried for ever.
    if (n == 0)
      return -EIO;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return 0;
}

QrxText qrx_file_path(const char *directory, const char *name) {
  if (!name)
    return nullptr;
  if (!directory)
    return qrx_str_dup(name);
  const size_t dlen = std::strlen(directory);
  const bool slash = dlen == 0 || directory[dlen - 1] != '/';
  return qrx_str_format("%s%s%s", directory, slash ? "/" : "", name);
}

int qrx_file_write(const char *directory, const char *name, const char *text, uint64_t deadline) {
  if (!name || !text)
    return -1;
  QrxText path(qrx_file_path(directory, name));
  if (!path)
    return -1;
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY;
  bool created = true;
  int fd = qrx_file_open(path.get(), flags | O_EXCL);
  if (fd < 0 && errno == EEXIST) {
    // What is there is opened as it is, not truncated on open: only once it is known to be a
    // regular file is it emptied, so that a device or a FIFO is written to and never touched.
    created = false;
    fd = qrx_file_open(path.get(), flags);
  }
  if (fd < 0)
    return negated(errno);
  struct stat info;
  int result = ::fstat(fd, &info) == 0 ? 0 : negated(errno);
  const bool regular = result == 0 && S_ISREG(info.st_mode);
  if (regular && !created && ::ftruncate(fd, 0) != 0)
    result = negated(errno);
  if (result == 0)
    result = qrx_file_write_all(fd, text, std::strlen(text), deadline);
  // Linux releases the descriptor even when close is interrupted, and the data went out with the
  // writes; a close that reports an error (as a network file system does) leaves it unwritten.
  if (::close(fd) != 0 && errno != EINTR && result == 0)
    result = negated(errno);
  if (result != 0 && regular)
    undo(path.get(), info, created);
  return result;
}

namespace {

// Closes the file being read when the reading ends; standard input stays open.
struct Input {
  int fd;
  bool own;
  ~Input() {
    if (own)
      ::close(fd);
  }
};

} // namespace

QrxText qrx_file_read(const char *name, size_t *length, uint64_t deadline, size_t bound,
                      QrxFileEnd *end) {
  QrxFileEnd ignored;
  QrxFileEnd &ended = end ? *end : ignored;
  ended = QrxFileEnd::kFailed;
  Input input{STDIN_FILENO, false};
  if (name) {
    // Non-blocking, so that a FIFO without a writer is waited on below, within the deadline.
    input.fd = qrx_file_open(name, O_RDONLY | O_CLOEXEC);
    if (input.fd < 0)
      return nullptr;
    input.own = true;
  }
  // A regular file never waits, and one past the bound is refused before a byte of it is read;
  // anything else is waited on (standard input keeps its own flags: it is the caller's).
  struct stat info;
  const bool regular = ::fstat(input.fd, &info) == 0 && S_ISREG(info.st_mode);
  if (regular && static_cast<uint64_t>(info.st_size) > bound) {
    ended = QrxFileEnd::kTooLong;
    return nullptr;
  }
  // The first block holds two chunks, so that a file under one chunk is read without a move.
  QrxBuffer text;
  qrx_buf_init(&text, SIZE_MAX, 2 * kChunk);
  for (;;) {
    if (qrx_buf_len(&text) > bound) {
      ended = QrxFileEnd::kTooLong;
      return nullptr;
    }
    if (deadline != 0 && qrx_time_left(deadline, qrx_clock_ms()) < 0) {
      ended = QrxFileEnd::kLate;
      return nullptr;
    }
    if (!regular) {
      const int waited = wait_ready(input.fd, POLLIN, deadline);
      if (waited != 0) {
        ended = waited == -ETIMEDOUT ? QrxFileEnd::kLate : QrxFileEnd::kFailed;
        return nullptr;
      }
    }
    if (!qrx_buf_room(&text, kChunk))
      return nullptr;
    ssize_t n = ::read(input.fd, qrx_buf_tail(&text), kChunk);
    if (n < 0) {
      const int err = errno;
      if (err == EINTR || err == EAGAIN || err == EWOULDBLOCK)
        continue;
      // What came before an error is not the whole file, and must not pass for it.
      return nullptr;
    }
    if (n == 0)
      break;
    qrx_buf_wrote(&text, static_cast<size_t>(n));
  }
  if (qrx_buf_len(&text) > bound) {
    ended = QrxFileEnd::kTooLong;
    return nullptr;
  }
  if (qrx_buf_len(&text) == 0)
    return nullptr;
  ended = QrxFileEnd::kDone;
  if (length)
    *length = qrx_buf_len(&text);
  return qrx_buf_take(&text);
}

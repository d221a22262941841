#include "util/files.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "util/memory.h"
#include "util/strings.h"

namespace {

const size_t kChunk = 8192;

// Writes all of data, resuming after short writes and interrupted calls.
bool write_all(int fd, const char *data, size_t length) {
  while (length > 0) {
    ssize_t n = ::write(fd, data, length);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

} // namespace

char *qrx_file_path(const char *directory, const char *name) {
  if (!name)
    return nullptr;
  if (!directory)
    return qrx_str_dup(name);
  const size_t dlen = std::strlen(directory);
  const bool slash = dlen == 0 || directory[dlen - 1] != '/';
  return qrx_str_format("%s%s%s", directory, slash ? "/" : "", name);
}

int qrx_file_write(const char *directory, const char *name, const char *text) {
  if (!name || !text)
    return -1;
  QrxText path(qrx_file_path(directory, name));
  if (!path)
    return -1;
  int fd;
  do {
    fd = ::open(path.get(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  const int err = errno;
  if (fd < 0)
    return err == 0 ? -1 : (err < 0 ? err : -err);
  write_all(fd, text, std::strlen(text));
  ::close(fd);
  return 0;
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

char *qrx_file_read(const char *name, size_t *length) {
  Input input{STDIN_FILENO, false};
  if (name) {
    do {
      input.fd = ::open(name, O_RDONLY | O_CLOEXEC);
    } while (input.fd < 0 && errno == EINTR);
    if (input.fd < 0)
      return nullptr;
    input.own = true;
  }
  QrxText block;
  size_t capacity = 0;
  size_t held = 0;
  for (;;) {
    // The first block holds two chunks, so that a small request file is read without a move.
    if (capacity - held < kChunk + 1) {
      const size_t grown = qrx_mem_grown(held + kChunk + 1, capacity < kChunk ? kChunk : capacity);
      char *bigger = static_cast<char *>(qrx_mem_realloc(block.get(), grown));
      if (!bigger)
        return nullptr;
      block.release();
      block.reset(bigger);
      capacity = grown;
    }
    ssize_t n = ::read(input.fd, block.get() + held, kChunk);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    held += static_cast<size_t>(n);
  }
  if (held == 0)
    return nullptr;
  block.get()[held] = '\0';
  if (length)
    *length = held;
  return block.release();
}

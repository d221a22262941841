#include "util/files.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "util/memory.h"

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
  size_t dlen = std::strlen(directory);
  size_t nlen = std::strlen(name);
  bool slash = dlen == 0 || directory[dlen - 1] != '/';
  char *path = static_cast<char *>(qrx_mem_alloc(dlen + (slash ? 1 : 0) + nlen + 1));
  if (!path)
    return nullptr;
  std::memcpy(path, directory, dlen);
  if (slash)
    path[dlen++] = '/';
  std::memcpy(path + dlen, name, nlen + 1);
  return path;
}

int qrx_file_write(const char *directory, const char *name, const char *text) {
  if (!name || !text)
    return -1;
  char *path = qrx_file_path(directory, name);
  if (!path)
    return -1;
  int fd;
  do {
    fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  int err = errno;
  qrx_mem_free(path);
  if (fd < 0)
    return err == 0 ? -1 : (err < 0 ? err : -err);
  write_all(fd, text, std::strlen(text));
  ::close(fd);
  return 0;
}

char *qrx_file_read(const char *name, size_t *length) {
  int fd = STDIN_FILENO;
  if (name) {
    do {
      fd = ::open(name, O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
      return nullptr;
  }
  char *block = nullptr;
  size_t capacity = 0;
  size_t held = 0;
  for (;;) {
    // The first block holds two chunks, so that a small request file is read without a move.
    if (capacity - held < kChunk + 1) {
      size_t grown = qrx_mem_grown(held + kChunk + 1, capacity < kChunk ? kChunk : capacity);
      char *bigger = static_cast<char *>(qrx_mem_realloc(block, grown));
      if (!bigger) {
        qrx_mem_free(block);
        if (name)
          ::close(fd);
        return nullptr;
      }
      block = bigger;
      capacity = grown;
    }
    ssize_t n = ::read(fd, block + held, kChunk);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    held += static_cast<size_t>(n);
  }
  if (name)
    ::close(fd);
  if (held == 0) {
    qrx_mem_free(block);
    return nullptr;
  }
  block[held] = '\0';
  if (length)
    *length = held;
  return block;
}

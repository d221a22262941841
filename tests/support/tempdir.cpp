// SPDX-License-Identifier: MIT
#include "tempdir.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <ftw.h>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Gives a test a private folder that lives as long as its TempDir object, and free functions that
// read, write and inspect files by path. On destruction the tree is walked and each entry passes
// through this callback, whose nonzero result would end the walk early.
int remove_entry(const char *path, const struct stat *, int, struct FTW *) {
  return ::remove(path);
}

} // namespace

TempDir::TempDir() {
  const char *base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/quorix-test-XXXXXX";
  std::string buffer = pattern;
  // mkdtemp writes the final name over the six X characters in place, so it needs a writable
  // buffer.
  if (!mkdtemp(&buffer[0]))
    throw std::runtime_error("mkdtemp failed");
  path_ = buffer;
}

// FTW_DEPTH visits a folder after its contents, so it is empty when removed; FTW_PHYS removes
// symbolic links themselves instead of following them.
TempDir::~TempDir() { nftw(path_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS); }

std::string read_file(const std::string &path, bool *exists) {
  std::ifstream in(path, std::ios::binary);
  if (exists)
    *exists = static_cast<bool>(in);
  if (!in)
    return "";
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool write_file(const std::string &path, const std::string &content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  return static_cast<bool>(out);
}

int file_mode(const std::string &path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return -1;
  return static_cast<int>(st.st_mode & 0777);
}

int stalled_fifo(const std::string &path) {
  if (mkfifo(path.c_str(), 0600) != 0)
    return -1;
  // The reader must come first: a non-blocking open for writing fails with ENXIO while a FIFO has
  // no reader.
  const int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  const int writer = reader < 0 ? -1 : open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (writer < 0) {
    if (reader >= 0)
      close(reader);
    return -1;
  }
  const std::string block(4096, 'x');
  while (write(writer, block.data(), block.size()) > 0) {
  }
  // One byte more fits where a whole block did not; after it nothing fits.
  while (write(writer, "x", 1) > 0) {
  }
  // The bytes stay in the FIFO because the reader is still open.
  close(writer);
  return reader;
}

std::vector<std::string> TempDir::names() const {
  std::vector<std::string> names;
  if (DIR *d = opendir(path_.c_str())) {
    while (dirent *e = readdir(d))
      if (e->d_name[0] != '.')
        names.push_back(e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

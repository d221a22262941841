// SPDX-License-Identifier: MIT
// A temporary folder for one test, removed with everything in it when the test ends.
#pragma once
#include <string>
#include <vector>

class TempDir {
public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;

  const std::string &path() const { return path_; }
  // path()/name
  std::string file(const std::string &name) const { return path_ + "/" + name; }
  // The names of the files in the folder, sorted.
  std::vector<std::string> names() const;

private:
  std::string path_;
};

// The whole content of a file, or "" (and *exists false) when it cannot be read.
std::string read_file(const std::string &path, bool *exists = nullptr);
// Writes content to path; false on failure.
bool write_file(const std::string &path, const std::string &content);
// The permission bits of a file (mode & 0777), or -1.
int file_mode(const std::string &path);

// Makes a FIFO at path that is full and whose reader never reads: every write to it waits. The
// reader's descriptor (kept open by the caller, who closes it), or -1 on failure.
int stalled_fifo(const std::string &path);

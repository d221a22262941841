// SPDX-License-Identifier: MIT
// A folder with a file system of its own for one test: a small tmpfs that fills up, or a
// read-only view of an empty folder. Mounting needs root and a system that lets the test mount;
// where it cannot, ready() is false and reason() says why, so that the test can skip.
#pragma once
#include <string>

#include "tempdir.h"

class MountedFolder {
public:
  enum Kind {
    kSmallDisk, // a tmpfs of bytes bytes (whole pages): writes beyond them fail with ENOSPC
    kReadOnly,  // an empty folder mounted read-only: creating a file in it fails with EROFS
  };
  explicit MountedFolder(Kind kind, unsigned long bytes = 0);
  ~MountedFolder();
  MountedFolder(const MountedFolder &) = delete;
  MountedFolder &operator=(const MountedFolder &) = delete;

  bool ready() const { return mounted_; }
  const std::string &reason() const { return reason_; }
  const std::string &path() const { return path_; }
  std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
  TempDir base_; // outlives the mount, which is undone first
  std::string path_;
  bool mounted_ = false;
  std::string reason_;
};

// True when path is still the full device (character device 1, 7), not a file put in its place.
bool is_full_device(const std::string &path);
// True when anything stands at path (a dangling link included).
bool exists(const std::string &path);

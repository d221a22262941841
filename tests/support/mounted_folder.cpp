// SPDX-License-Identifier: MIT
#include "mounted_folder.h"

#include <cerrno>
#include <cstring>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

// base_ is declared before path_ and so exists when path_ is built from it. Each early return
// leaves mounted_ false and a reason set.
MountedFolder::MountedFolder(Kind kind, unsigned long bytes) : path_(base_.file("m")) {
  const char *p = path_.c_str();
  if (::mkdir(p, 0700) != 0) {
    reason_ = std::string("cannot make the mount point: ") + std::strerror(errno);
    return;
  }
  if (::geteuid() != 0) {
    reason_ = "mounting needs root";
    return;
  }
  if (kind == kSmallDisk) {
    std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    if (::mount("quorix-test", p, "tmpfs", 0, options.c_str()) != 0) {
      reason_ = std::string("cannot mount a tmpfs here: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
    return;
  }
  // A bind mount and its remount ignore the type; "none" stands where a checker wants a text.
  if (::mount(p, p, "none", MS_BIND, nullptr) != 0) {
    reason_ = std::string("cannot bind-mount here: ") + std::strerror(errno);
    return;
  }
  mounted_ = true;
  // Linux ignores the read-only flag on the first bind, hence this second step. MS_BIND here
  // confines the change to this mount, leaving the underlying file system writable.
  if (::mount("none", p, "none", MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
    // The message is built before umount2, which could overwrite errno.
    reason_ = std::string("cannot make a bind mount read-only: ") + std::strerror(errno);
    ::umount2(p, MNT_DETACH);
    // Makes ready() false and keeps the destructor from unmounting again.
    mounted_ = false;
  }
}

MountedFolder::~MountedFolder() {
  if (mounted_)
    ::umount2(path_.c_str(), MNT_DETACH);
}

bool is_full_device(const std::string &path) {
  struct stat info {};
  // lstat does not follow links, so a symbolic link to the device does not count as the device.
  return ::lstat(path.c_str(), &info) == 0 && S_ISCHR(info.st_mode) &&
         info.st_rdev == makedev(1, 7);
}

bool exists(const std::string &path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

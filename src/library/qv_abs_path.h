// Names a program gives relative to a directory descriptor, completed to
// absolute names for the file-name tables and detail lines. Library only.
#pragma once

#include <fcntl.h>
#include <stddef.h>

#include "qv_scratch.h"

// Size of the buffer a completed name is written to (PATH_MAX).
#define QV_ABS_PATH_MAX 4096

// The absolute name of `path` as a call with `dirfd` reached it: `path`
// itself when it is absolute, empty, null or relative to the working
// directory (AT_FDCWD), else `buf` (QV_ABS_PATH_MAX bytes) holding the
// descriptor's directory joined with `path`, its "." parts and leading ".."
// parts resolved by name. When the directory cannot be found (a descriptor
// that is no directory or was removed, /proc not mounted), the result would
// not fit, or a ".." follows another part of `path` (which may be a
// symbolic link), `path` as given. Allocates nothing; at most one system
// call, none when the directory's name is kept (qv_dir_names.h).
const char *qvi_abs_path_slow(int dirfd, const char *path, char *buf);
inline const char *qvi_abs_path(int dirfd, const char *path, char *buf) {
  if (path == nullptr || path[0] == '/' || path[0] == '\0' || dirfd == AT_FDCWD) return path;
  return qvi_abs_path_slow(dirfd, path, buf);
}

// qvi_abs_path for one recording step, completed in a scratch buffer so
// that the caller's stack holds none; with no buffer free, `path` as given.
static_assert(QV_ABS_PATH_MAX <= QVI_SCRATCH_SIZE, "a completed name fits a scratch buffer");
class qvi_abs_name {
 public:
  qvi_abs_name(int dirfd, const char *path) : name_(path) {
    if (path == nullptr || path[0] == '/' || path[0] == '\0' || dirfd == AT_FDCWD) return;
    buf_ = qvi_scratch_take();
    if (buf_ != nullptr) name_ = qvi_abs_path_slow(dirfd, path, buf_);
  }
  ~qvi_abs_name() { qvi_scratch_give(buf_); }
  qvi_abs_name(const qvi_abs_name &) = delete;
  qvi_abs_name &operator=(const qvi_abs_name &) = delete;
  const char *get() const { return name_; }

 private:
  const char *name_;
  char *buf_ = nullptr;
};

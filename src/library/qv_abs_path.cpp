// A name relative to a directory descriptor is completed from the name of
// that directory, which the kernel gives once per descriptor
// (qv_dir_names.cpp: every change of what a number stands for is a call the
// wrappers see). A name relative to the working directory stays as given:
// the working directory can change without a call the library sees (a raw
// chdir system call, the C library's own changes inside nftw or fts, a
// thread with a directory of its own after unshare(CLONE_FS), a renamed
// ancestor), and asking the kernel at each call costs a system call, more
// than the whole recording step adds. A name as given is never wrong; a
// kept copy could be.
#include "qv_abs_path.h"

#include <stdint.h>
#include <string.h>

#include "qv_dir_names.h"

namespace {

// `rel` joined to the absolute directory of `len` bytes in `out`, one part
// at a time: "." and empty parts dropped, a leading ".." takes the last
// part off (the kernel's name of the directory holds no link). A ".." after
// a part of `rel` fails: that part may be a symbolic link, whose ".." is
// the link target's parent, and telling would cost a system call a part.
bool _join(char *out, size_t len, const char *rel) {
  while (len > 1 && out[len - 1] == '/') len--;
  bool named = false;  // a part other than "." or ".." was joined
  for (const char *p = rel; *p;) {
    while (*p == '/') p++;
    if (!*p) break;
    const char *e = p;
    while (*e && *e != '/') e++;
    size_t n = (size_t)(e - p);
    if (n == 1 && p[0] == '.') {
    } else if (n == 2 && p[0] == '.' && p[1] == '.') {
      if (named) return false;
      while (len > 1 && out[len - 1] != '/') len--;
      if (len > 1) len--;
    } else {
      size_t sep = len > 1 ? 1 : 0;
      if (len + sep + n >= QV_ABS_PATH_MAX) return false;
      if (sep) out[len++] = '/';
      memcpy(out + len, p, n);
      len += n;
      named = true;
    }
    p = e;
  }
  out[len] = 0;
  return true;
}

}  // namespace

const char *qvi_abs_path_slow(int dirfd, const char *path, char *buf) {
  if (dirfd == AT_FDCWD) return path;
  size_t len = qvi_dir_name(dirfd, buf);
  if (len == 0 || !_join(buf, len, path)) return path;
  return buf;
}

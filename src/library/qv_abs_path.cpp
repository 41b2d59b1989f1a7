// The working directory is kept process-wide, as the kernel last gave it,
// under a sequence word (odd while a thread writes the copy): a relative name
// costs a copy of the directory and no system call until the next change of
// directory the wrappers see. A change counts up `gen`; a copy is good only
// for the count it was asked under, so a thread that asked before a change
// can never leave the old directory behind as current. Without fences: the
// copy's words are stored with release and loaded with acquire, so a reader
// that sees any word of a copy being written sees the odd sequence word
// after it.
#include "qv_abs_path.h"

#include <stdint.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "qv_atomic.h"
#include "qv_utils.h"

namespace {

struct CwdCopy {
  uint32_t seq;
  uint32_t gen;
  uint32_t asked_at;  // `gen` when the copy was asked for
  uint32_t len;       // 0: no copy
  uint32_t words[QV_ABS_PATH_MAX / 4];
};
CwdCopy s_cwd;

// The kept copy into `out`, or 0.
size_t _cwd_kept(char *out) {
  uint32_t s = qv_atomic_load_acquire(&s_cwd.seq);
  if (s & 1) return 0;
  uint32_t len = qv_atomic_load_acquire(&s_cwd.len);
  if (len == 0 || len >= QV_ABS_PATH_MAX || qv_atomic_load_acquire(&s_cwd.asked_at) != qv_atomic_load(&s_cwd.gen))
    return 0;
  for (uint32_t i = 0; i < (len + 3) / 4; i++) {
    uint32_t w = qv_atomic_load_acquire(&s_cwd.words[i]);
    memcpy(out + 4 * i, &w, 4);
  }
  if (qv_atomic_load_acquire(&s_cwd.seq) != s) return 0;
  return len;
}

// The working directory from the kernel into `out`, kept for the next
// caller when no other thread is writing the copy; 0 when it has none.
size_t _cwd_ask(char *out) {
  uint32_t g = qv_atomic_load_acquire(&s_cwd.gen);
  long n = syscall(SYS_getcwd, out, (size_t)QV_ABS_PATH_MAX);
  // The kernel's length counts the NUL; an unreachable directory does not
  // begin with '/'.
  if (n < 2 || n > QV_ABS_PATH_MAX || out[0] != '/') return 0;
  size_t len = (size_t)n - 1;
  uint32_t s = qv_atomic_load(&s_cwd.seq);
  if (!(s & 1) && qv_atomic_cas_acq_rel(&s_cwd.seq, &s, s + 1)) {
    for (size_t i = 0; i < (len + 3) / 4; i++) {
      uint32_t w;
      memcpy(&w, out + 4 * i, 4);
      qv_atomic_store_release(&s_cwd.words[i], w);
    }
    qv_atomic_store_release(&s_cwd.len, (uint32_t)len);
    qv_atomic_store_release(&s_cwd.asked_at, g);
    qv_atomic_store_release(&s_cwd.seq, s + 2);
  }
  return len;
}

// The directory `dirfd` refers to, from its /proc/self/fd link, or 0.
size_t _dir_of(int dirfd, char *out) {
  if (dirfd < 0) return 0;
  char link[32] = "/proc/self/fd/";
  size_t at = strlen(link);
  at += qv_put_decimal(link + at, sizeof link - 1 - at, (unsigned)dirfd);
  link[at] = 0;
  long n = syscall(SYS_readlink, link, out, (size_t)QV_ABS_PATH_MAX - 1);
  if (n < 1 || out[0] != '/') return 0;  // sockets, pipes and the like are no directories
  static const char k_deleted[] = " (deleted)";
  const size_t kd = sizeof k_deleted - 1;
  if ((size_t)n > kd && memcmp(out + n - kd, k_deleted, kd) == 0) return 0;
  out[n] = 0;
  return (size_t)n;
}

// `rel` joined to the absolute directory of `len` bytes in `out`, one part
// at a time: "." and empty parts dropped, ".." takes the last part off.
bool _join(char *out, size_t len, const char *rel) {
  while (len > 1 && out[len - 1] == '/') len--;
  for (const char *p = rel; *p;) {
    while (*p == '/') p++;
    if (!*p) break;
    const char *e = p;
    while (*e && *e != '/') e++;
    size_t n = (size_t)(e - p);
    if (n == 1 && p[0] == '.') {
    } else if (n == 2 && p[0] == '.' && p[1] == '.') {
      while (len > 1 && out[len - 1] != '/') len--;
      if (len > 1) len--;
    } else {
      size_t sep = len > 1 ? 1 : 0;
      if (len + sep + n >= QV_ABS_PATH_MAX) return false;
      if (sep) out[len++] = '/';
      memcpy(out + len, p, n);
      len += n;
    }
    p = e;
  }
  out[len] = 0;
  return true;
}

}  // namespace

const char *qvi_abs_path_slow(int dirfd, const char *path, char *buf) {
  size_t len;
  if (dirfd == AT_FDCWD) {
    len = _cwd_kept(buf);
    if (len == 0) len = _cwd_ask(buf);
  } else {
    len = _dir_of(dirfd, buf);
  }
  if (len == 0 || !_join(buf, len, path)) return path;
  return buf;
}

void qvi_cwd_changed(void) { qv_atomic_fetch_add_relaxed(&s_cwd.gen, 1u); }

void qvi_cwd_fork_child(void) {
  uint32_t s = qv_atomic_load(&s_cwd.seq);
  if (!(s & 1)) return;
  qvi_cwd_changed();
  qv_atomic_store(&s_cwd.seq, s + 1);
}

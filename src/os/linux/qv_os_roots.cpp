#include "qv_os_roots.h"
#include "qv_atomic.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace qv_os {

namespace {
const char *g_proc_root = nullptr;
const char *g_sys_root = nullptr;
}  // namespace

const char *qv_os_proc_root(void) {
  const char *r = qv_atomic_load_acquire(&g_proc_root);
  return r ? r : "/proc";
}

const char *qv_os_sys_root(void) {
  const char *r = qv_atomic_load_acquire(&g_sys_root);
  return r ? r : "/sys";
}

void qv_os_set_roots(const char *proc_root, const char *sys_root) {
  qv_atomic_store_release(&g_proc_root, proc_root);
  qv_atomic_store_release(&g_sys_root, sys_root);
}

int qv_os_path(char *buf, int size, const char *root, const char *fmt, ...) {
  if (!buf || size <= 0) return 0;
  int n = snprintf(buf, (size_t)size, "%s", root);
  if (n < 0 || n >= size) {
    buf[0] = '\0';
    return 0;
  }
  va_list ap;
  va_start(ap, fmt);
  int m = vsnprintf(buf + n, (size_t)(size - n), fmt, ap);
  va_end(ap);
  if (m < 0 || m >= size - n) {
    buf[0] = '\0';
    return 0;
  }
  return 1;
}

int qv_os_read_text(const char *path, char *buf, int size) {
  if (!buf || size <= 0) return -1;
  buf[0] = '\0';
  // Raw system calls: inside the preloaded library open and read are the
  // library's own wrappers.
  int fd = (int)syscall(SYS_openat, AT_FDCWD, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  int len = 0;
  while (len < size - 1) {
    ssize_t r = (ssize_t)syscall(SYS_read, fd, buf + len, (size_t)(size - 1 - len));
    if (r < 0) {
      if (errno == EINTR) continue;
      syscall(SYS_close, fd);
      buf[0] = '\0';
      return -1;
    }
    if (r == 0) break;
    len += (int)r;
  }
  syscall(SYS_close, fd);
  buf[len] = '\0';
  return len;
}

}  // namespace qv_os

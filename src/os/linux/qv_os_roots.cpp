#include "qv_os_roots.h"
#include "qv_atomic.h"
#include "qv_placement.h"
#include "qv_utils.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace qv_os {

namespace {
QV_START_DATA const char *g_proc_root = nullptr;
QV_START_DATA const char *g_sys_root = nullptr;
}  // namespace

QV_START_TEXT const char *qv_os_proc_root(void) {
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

namespace {

// Appends `s` at buf[*n]; false when it does not fit with its NUL.
bool _put(char *buf, int size, int *n, const char *s) {
  for (; *s; s++) {
    if (*n >= size - 1) return false;
    buf[(*n)++] = *s;
  }
  return true;
}

// Appends the decimal text of v at buf[*n]; false when it does not fit with
// its NUL.
bool _put_number(char *buf, int size, int *n, int64_t v) {
  if (*n >= size - 1) return false;
  size_t k = qv_put_decimal_signed(buf + *n, (size_t)(size - 1 - *n), v);
  *n += (int)k;
  return k > 0;
}

// fmt with %d, %u and %s only, by hand: a path is built for every /proc read
// of every new process, and the system library's formatter costs more than
// the read. Returns -1 for any other conversion (the caller formats with
// vsnprintf), 0 when the text does not fit, 1 when it was written.
int _format_simple(char *buf, int size, int n, const char *fmt, va_list ap) {
  for (const char *f = fmt; *f; f++) {
    if (*f != '%') {
      if (n >= size - 1) return 0;
      buf[n++] = *f;
      continue;
    }
    f++;
    bool ok;
    if (*f == 'd') {
      ok = _put_number(buf, size, &n, va_arg(ap, int));
    } else if (*f == 'u') {
      ok = _put_number(buf, size, &n, va_arg(ap, unsigned));
    } else if (*f == 's') {
      const char *s = va_arg(ap, const char *);
      ok = _put(buf, size, &n, s ? s : "(null)");
    } else {
      return -1;
    }
    if (!ok) return 0;
  }
  buf[n] = '\0';
  return 1;
}

}  // namespace

QV_START_TEXT int qv_os_path(char *buf, int size, const char *root, const char *fmt, ...) {
  if (!buf || size <= 0) return 0;
  int n = 0;
  if (!_put(buf, size, &n, root ? root : "(null)")) {
    buf[0] = '\0';
    return 0;
  }
  va_list ap;
  va_start(ap, fmt);
  int r = _format_simple(buf, size, n, fmt, ap);
  va_end(ap);
  if (r < 0) {
    va_start(ap, fmt);
    int m = vsnprintf(buf + n, (size_t)(size - n), fmt, ap);
    va_end(ap);
    r = m >= 0 && m < size - n;
  }
  if (!r) buf[0] = '\0';
  return r;
}

}  // namespace qv_os

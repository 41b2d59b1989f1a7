#include "qv_os_proc_file.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>

#include "qv_os_roots.h"

namespace qv_os {

FILE *qv_os_fopen_proc(const char *fmt, ...) {
  char rest[4096];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(rest, sizeof rest, fmt, ap);
  va_end(ap);
  char path[4096];
  if (n < 0 || (size_t)n >= sizeof rest || !qv_os_path(path, sizeof path, qv_os_proc_root(), "%s", rest)) {
    errno = ENAMETOOLONG;
    return nullptr;
  }
  return fopen(path, "re");
}

}  // namespace qv_os

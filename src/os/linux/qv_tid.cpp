#include "qv_tid.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace {
// Plain int TLS: zero-initialised, no constructor, initial-exec in the
// preloaded library.
__thread int t_tid;
}  // namespace

int qv_refresh_tid(void) {
  t_tid = static_cast<int>(syscall(SYS_gettid));
  return t_tid;
}

int qv_get_tid(void) {
  int tid = t_tid;
  return tid ? tid : qv_refresh_tid();
}

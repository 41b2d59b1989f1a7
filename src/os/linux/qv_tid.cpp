#include "qv_tid.h"
#include "qv_os_rawsys.h"
#include "qv_placement.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace {
// Plain int TLS: zero-initialised, no constructor, initial-exec in the
// preloaded library.
__thread int t_tid;
}  // namespace

// By inline system call: the C library's syscall() is the library's own
// wrapper and lies away from the start path's code.
QV_START_TEXT int qv_refresh_tid(void) {
  t_tid = static_cast<int>(qv_os::qv_sys_raw(SYS_gettid));
  return t_tid;
}

QV_FORK_TEXT int qv_get_tid(void) {
  int tid = t_tid;
  return tid ? tid : qv_refresh_tid();
}

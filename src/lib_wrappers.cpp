// Exported stand-ins for the system library's calls.
#include <errno.h>
#include <unistd.h>

#include "qv_intercept.h"
#include "qv_loader.h"

#if defined(TAVRIX_PRELOAD_LIBRARY)

// The child of a recorded process gets a record of its own; it keeps its
// parent's configuration decisions.
extern "C" __attribute__((visibility("default"))) pid_t fork(void) {
  qv_openInts(0);
  auto real = QV_REAL(fork);
  if (!real) {
    errno = ENOSYS;
    return -1;
  }
  pid_t r = real();
  if (r == 0) {
    int saved_errno = errno;
    qvi_fork_child();
    errno = saved_errno;
  }
  return r;
}

#endif

#include "qv_proc_links.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace agent_utils {

bool qv_on_proc(int dir_fd) {
  struct statfs fs;
  return fstatfs(dir_fd, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

int qv_open_proc_link(int dir_fd, const char *name, qv_fd *root, struct stat *root_st) {
  qv_fd opened(openat(dir_fd, name, O_PATH | O_CLOEXEC));
  struct stat st;
  if (!opened.valid() || fstat(opened.get(), &st) != 0) return -1;
  // /proc/self and the like lead to /proc itself; files have no tree.
  if (!S_ISDIR(st.st_mode) || qv_on_proc(opened.get())) return opened.release();
  qv_fd anchor;
  if (strcmp(name, "root") == 0) {
    anchor.reset(fcntl(opened.get(), F_DUPFD_CLOEXEC, 0));
  } else {
    // "cwd" and "fd/N": the process folder's "root" beside or above.
    anchor.reset(openat(dir_fd, "root", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!anchor.valid()) anchor.reset(openat(dir_fd, "../root", O_PATH | O_DIRECTORY | O_CLOEXEC));
  }
  if (!anchor.valid() || fstat(anchor.get(), root_st) != 0) return -1;
  *root = std::move(anchor);
  return opened.release();
}

}  // namespace agent_utils

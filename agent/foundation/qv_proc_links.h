// Links of /proc (a process's root and cwd, its open files, /proc/self):
// the kernel resolves them to what a process holds, possibly in another
// mount namespace, so their text means nothing in the daemon's own. A path
// through one is opened through the kernel and what lies beneath a
// process's root is resolved beneath that root.
#pragma once

#include <sys/stat.h>

#include "qv_fd.h"

namespace agent_utils {

// True when the folder open at dir_fd lies on /proc.
bool qv_on_proc(int dir_fd);

// Opens the link `name` of the /proc folder dir_fd through the kernel
// (O_PATH, close-on-exec). When it leads into a process's file tree (its
// root, its cwd, an open folder), *root gets that process's root, beneath
// which the rest of a path is resolved (absolute links and ".." stay below
// it), and *root_st its status. -1 with errno when it cannot be opened.
int qv_open_proc_link(int dir_fd, const char *name, qv_fd *root, struct stat *root_st);

}  // namespace agent_utils

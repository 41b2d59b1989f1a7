// Whether other users may read a file the daemon found, asked of the kernel:
// a short-lived thread takes each user's file-system identity (fsuid, fsgid
// and supplementary groups, set by direct system call so that only that
// thread changes) and repeats the look-ups through the very folders and
// file found. The kernel then applies everything it applies to that user:
// modes, POSIX ACLs and the file system's own checks (NFS, FUSE).
#pragma once

#include <sys/types.h>

#include <vector>

namespace agent_utils {

// A user as the kernel checks it: the file-system uid and every group.
struct qv_reader {
  uid_t uid = 0;
  std::vector<gid_t> groups;  // the first is the fsgid; none: gid `no_group`
  gid_t no_group = 0;         // a gid that owns nothing on the way
};

// 1 when every reader may search each folder (descriptors of the folders,
// O_PATH will do) and read the regular file `file`; 0 when one of them may
// not; -1 with errno when it cannot be told: EPERM when this process may not
// take another identity (no CAP_SETUID, CAP_SETGID), else the failure.
// Readers with uid 0 are not asked.
int qv_all_may_read(const std::vector<qv_reader> &readers, const std::vector<int> &folders, int file);

}  // namespace agent_utils

// Reading a file found in a folder that users other than root can write
// only where whoever could have placed it may read it anyway: who could
// have placed it (a folder's writers, the groups they stand for, the
// credentials of running processes) and whether each of them may read it.
#pragma once

#include <sys/stat.h>

#include <cstdint>

namespace agent_utils {

// What qv_open_trusted returns for a path that breaks the rule below.
constexpr int QV_UNTRUSTED_PATH = -2;

// The time a caller that checks many paths in one pass (a folder others
// fill) gives all of them together: no look-up goes on past the deadline
// or once stop says so.
struct qv_path_budget {
  uint64_t deadline_ms = 0;  // on qvi_time_monotonic_ms; 0 for none
  bool (*stop)() = nullptr;  // true: the caller is stopping
};

// Opens the regular file at path for reading (non-blocking, close-on-exec),
// with its status in *st, only when whoever could have placed it at that
// path gets nothing they could not read themselves: nobody but root and
// this process's user could have, or each of them may search every folder
// the lookup passed through and read the opened file, as the kernel judges
// for that user (qv_all_may_read; from modes and ACLs where this process may
// not take another identity).
//  - who could have placed it: every user who may write a folder the
//    lookup passes through (links resolved) or owns it, or owns a link on
//    the way. A folder's writers come from its mode and ACL (named users
//    and groups under the mask); a writing group stands for every member,
//    listed or by primary group, and every user seen holding it in a
//    process's credentials (/proc/PID/status) since this process started.
//    Processes holding CAP_DAC_OVERRIDE or CAP_FOWNER in this process's
//    user namespace count as root. A look-up that fails counts as anyone.
//  - where others may write a sticky folder, an entry taken from it counts
//    as placed by its owner and the folder's, unless it is a regular file
//    ever seen there with more than one link.
// The path is resolved one component at a time from descriptors (O_PATH,
// O_NOFOLLOW, links read from their own descriptor, at most 40 of them), and
// the file is opened through the descriptor that was checked, so nothing
// swapped in meanwhile is read. A pipe or device is never opened. A link of
// /proc (/proc/PID/root, cwd, fd/N, /proc/self) is opened through the kernel
// (qv_open_proc_link) and the rest resolved beneath that process's root.
// Group members and running processes' credentials are kept a few seconds.
// A look-up resolves at most 256 components, links' texts included: a
// path that needs more (links of "x/../" parts chained to the limit cost a
// walk of a quarter of a million system calls) gives ELOOP like too many
// links. With a budget, it also ends (ETIMEDOUT) past the budget's deadline
// or once its stop says so.
// Returns the descriptor, -1 with errno (ENOENT when something is missing,
// EINVAL for no regular file, ELOOP for too many links or components,
// ETIMEDOUT at the end of the budget), or QV_UNTRUSTED_PATH (errno EPERM)
// when the rule refuses the path.
int qv_open_trusted(const char *path, struct stat *st, const qv_path_budget *budget = nullptr);

// Forgets the group members and running processes' credentials kept for
// qv_open_trusted, so the next call reads them afresh (after a change the
// caller made, as tests do). The users seen holding groups stay.
void qv_trusted_forget();

}  // namespace agent_utils

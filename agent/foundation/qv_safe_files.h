// Files in folders that users other than root can write: reading a file
// only where whoever could have placed it may read it anyway, and
// creating or replacing files there without following what someone planted.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>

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

// Opens path (flags as for open: O_RDONLY, O_WRONLY or O_RDWR with O_CREAT,
// O_EXCL, O_TRUNC, O_APPEND) without following a link in its last component
// and without blocking, and only when it is a regular file: a link, pipe,
// device or folder planted at a fixed name gives -1 (errno ELOOP, ENXIO,
// EISDIR or EINVAL), never a hang or a write elsewhere. O_TRUNC takes effect
// only once the file proved regular. The descriptor is close-on-exec.
int qv_open_regular(const char *path, int flags, mode_t mode);

// Creates a new file beside path, named path + ".tavrix.XXXXXX" with a
// random suffix (exclusively, so nothing planted is ever used), with mode.
// Returns its descriptor and its name in *made, or -1 with errno.
int qv_create_unique(const std::string &path, mode_t mode, std::string *made);

// Removes what qv_create_unique left beside path when the process making it
// was killed before its rename: the regular files named path + ".tavrix."
// and six characters of mkstemp's alphabet. A link or folder at such a name
// is neither followed nor removed. For the one writer of path, before it
// writes.
void qv_remove_unique_leftovers(const std::string &path);

// Replaces path by content through a unique file beside it (above), synced,
// renamed over path (anything but a regular file there is cleared first,
// qv_clear_fixed_name) and followed by a sync of the folder, so a crash
// leaves the old or the new content, never a half-written file. False with
// errno set when it failed; the temporary file is then removed.
bool qv_replace_file(const std::string &path, const std::string &content, mode_t mode);

// Removes what lies at the fixed name path without following it: a file,
// a link, a pipe or an empty folder. True when nothing is there now; false
// with errno otherwise.
bool qv_remove_planted(const char *path);

}  // namespace agent_utils

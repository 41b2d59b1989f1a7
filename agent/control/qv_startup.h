// The start-up's helpers beyond the shared header qv_daemon.h: the main
// function runs them in its order of steps. Main thread only.
#pragma once

#include <sys/types.h>

#include <string>

#include "qv_daemon.h"

namespace qv_control {

// g_collection_path from the interception library this process carries
// (its initialiser's file), else from libdir (--libdir).
void _set_path(const std::string &libdir);

// The daemon's own group list, named apart from the C library's: `group`
// first, then every group of the group database that names `user` among
// its members, each once, at most *count of them. Returns the number filled
// (also left in *count), or -1 when more groups exist than fit.
int qv_getgrouplist(const char *user, gid_t group, gid_t *groups, int *count);

// The pid directory of the command line (the default re-rooted below a
// test root).
std::string qv_daemon_piddir();

// From now on every segment the daemon opens (the rings too, which a
// configuration load may start) is checked as 'X' is: owned by root or the
// daemon's user, of its size and mode, or removed and made afresh (logged).
void qv_daemon_segment_rule();
// Sets that rule and attaches segment 'X', replacing one that cannot be
// trusted (logged); false after logging "shared memory open/creation
// failed".
bool qv_daemon_segment();

// -t: the installed library loads and exports its real-function pointers,
// and a file can be written, read back and removed. 0 passed, 1 failed.
int qv_library_test();

// The crash marker left by a crashed run: a diagnostics bundle is exposed
// for upload, then the marker and the core file go.
void qv_crash_marker_check();

}  // namespace qv_control

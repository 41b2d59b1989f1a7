// Where the operating-system readers find the kernel's /proc and /sys trees.
// Tests point them at fixture trees; the daemon never changes them.
#pragma once

namespace qv_os {

// The /proc root ("/proc" unless replaced) and the /sys root ("/sys").
const char *qv_os_proc_root(void);
const char *qv_os_sys_root(void);

// Replaces the roots (null restores the default). The strings are not copied
// and must outlive their use; meant for tests, before any reader runs.
void qv_os_set_roots(const char *proc_root, const char *sys_root);

// Formats root + rest (printf style) into buf; 1 on success, 0 when the path
// does not fit in size bytes, so that a cut path never names another file.
int qv_os_path(char *buf, int size, const char *root, const char *fmt, ...) __attribute__((format(printf, 4, 5)));

}  // namespace qv_os

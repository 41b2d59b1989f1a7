// What the daemon reads about one process at a time (stat, io, statm,
// executable, command line, status, user), kept per program image, and its
// searches through /proc/<pid>/maps. Daemon only; the library's side is
// qv_os_process.h. User names are looked up with getpwuid_r.
//
// Cost: the stat and statm files of reported processes are read from
// descriptors kept open, with pread from offset 0; a kept file of an ended
// process fails (its pid may name another process by then), is closed and the
// pid's files opened afresh. At most a quarter of RLIMIT_NOFILE is kept (pidfds
// take at most a sixth: one is kept beside the stat file only while half the
// kept-file budget is free), idle ones closed after two minutes. The cache
// keeps a polled process found ended between reports (only its stat line is
// read then) up to 32,768 entries.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include <vector>

#include "qv_os_process.h"

namespace qv_os {

// Everything the collector reads about one process, each file once.
struct qv_proc_info {
  proc_stat stat;
  char exe[4096];      // executable path, "" when unreadable
  char *cmdline;       // heap (qv_os_free_process); the command name when there is none;
                       // null when unreadable or not asked for
  char *user;          // heap user name of the effective uid, or null
  char state[8];       // state word
  char uid_line[64];   // "Uid:   %d   %d   %d   %d", "" when unreadable
  int global_zone;     // as qv_os_proc_in_global_zone
  uint64_t rss_pages;  // resident pages from statm (as ps shows them); 0 when unreadable
  int seccomp;         // as qv_os_status_seccomp; -1 when status was not read
};

// What qv_os_read_process reads besides the stat file and the executable.
enum : unsigned {
  QV_PROC_READ_IO = 1u,       // stat.blocked from /proc/<pid>/io
  QV_PROC_READ_RSS = 2u,      // rss_pages from statm
  QV_PROC_READ_USER = 4u,     // uid_line, user and global_zone
  QV_PROC_READ_CMDLINE = 8u,  // cmdline
  QV_PROC_READ_ALL = 15u,
  // seccomp, from the status file, read for it when nothing else asked for
  // read it; not part of QV_PROC_READ_ALL, whose later reads of a process
  // spare the status file.
  QV_PROC_READ_SECCOMP = 16u,
};

// Fills *out from /proc/<pid>/stat, io, statm, exe, cmdline and status, reading
// each once; 1 when the statistics were read, 0 (nothing to free) when the
// process cannot be read. The fields of files that fail stay empty, and so
// do those of the files `what` leaves out (global_zone then stays 1).
// The executable, command line and pid namespace of a program image are
// kept from its first read until it execs (its start ticks, code or stack
// address, or command name change), the command line (a process may
// rewrite it) for a minute; later reads take only the stat file, what
// `what` asks for, and the uids (from a pidfd where the kernel tells them,
// else status) when it asks for the user.
int qv_os_read_process(int pid, qv_proc_info *out, unsigned what = QV_PROC_READ_ALL);
// Forgets what qv_os_read_process kept (and closes the files it kept open),
// so the next reads start afresh.
void qv_os_forget_processes(void);
// Tests: moves the clock of what qv_os_read_process keeps on by `seconds`.
void qv_os_process_cache_clock_ahead(time_t seconds);
// Frees what qv_os_read_process allocated; the record can be reused.
void qv_os_free_process(qv_proc_info *info);

// 1 when the process is in the caller's own user namespace, 0 when it is in
// another (its capabilities then reach only what that namespace owns), -1
// when that cannot be told (the process ended, or its namespace link cannot
// be read).
int qv_os_proc_in_own_user_ns(int pid);

// Who a process acts as, from /proc/<pid>/status.
struct qv_proc_credentials {
  unsigned uids[4];              // real, effective, saved, file system
  unsigned gids[4];              // the same for its groups
  std::vector<unsigned> groups;  // supplementary groups
  uint64_t cap_eff;              // effective capabilities
};

// Fills *out from the process's status file (read whole, at most 1 MiB: a
// long list of groups runs past a page); 1 when read, 0 when the process
// ended meanwhile, -1 when the file cannot be read or a line of Uid, Gid,
// Groups or CapEff is missing or holds other text.
int qv_os_read_credentials(int pid, qv_proc_credentials *out);

// Heap copy (caller frees) of the user name of the process's effective uid,
// or null when the process cannot be read or the uid has no entry. Names are
// looked up with getpwuid_r and cached for a minute.
char *qv_os_get_process_user(int pid);

// Load address of the first executable mapping ("r-xp") of the process
// whose line in /proc/<pid>/maps contains pattern; 0 when there is none.
uint64_t qv_os_find_lib_start(const char *pattern, int pid);

// 1 when a line of /proc/<pid>/maps matches the POSIX extended regular
// expression pattern; 0 otherwise, also when the map cannot be read. -1 when
// the pattern does not compile, with the reason written to `err` (when given).
int qv_injection_filter(const char *pattern, int pid, char *err = nullptr, size_t err_size = 0);

}  // namespace qv_os

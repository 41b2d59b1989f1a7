// Thread records and the process readers beyond those the library's
// start-up needs (qv_os.h): threads, states, zones, command lines, users and
// searches through a process's mappings. Every reader is thread-safe,
// reports failure by its result and skips nothing silently: a process that
// exits between two reads simply makes the reader fail.
//
// The readers build paths in buffers of their own call and look user names up
// with getpwuid_r, so the collector, main and JMX threads can read at once. A
// /proc path that does not fit its buffer fails the read rather than name
// another file. The state reader cuts the credentials line to the buffer size
// it is given.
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

#include "qv_os.h"

// Flags of a thread record, bit 63 first.
struct ThreadFlags {
  uint64_t unused : 61;
  uint64_t lib_writes_times : 1;  // bit 61
  uint64_t slp : 1;               // bit 62: short-lived
  uint64_t exited : 1;            // bit 63
};

struct ThreadId {
  int32_t pid;
  int32_t ppid;
  uint64_t starttime;
};

struct ThreadTime {
  uint64_t createTime;
  uint64_t exitTime;
};

// Payload of a THREAD record of segment 'X': the layout is fixed.
struct Tracks {
  qv_tid_t tid;
  uint32_t pad;
  ThreadFlags flags;
  ThreadId id;
  ThreadTime tm;
};
static_assert(sizeof(ThreadFlags) == 8, "thread flags");
static_assert(sizeof(Tracks) == 48, "thread record");
static_assert(offsetof(Tracks, flags) == 8 && offsetof(Tracks, id) == 16 && offsetof(Tracks, tm) == 32,
              "thread record layout");

// Compiled into the daemon and the library.

// The length of the command line (arguments joined by blanks), 0 when
// unreadable.
int qv_os_get_cmdline_len(int pid);

namespace qv_os {

// One thread (/proc/<pid>/task/<tid>/stat): nice, state, comm (the thread's
// name), priority, starttime, the usage fields and the process-wide
// num_threads, ppid, pgrp, session, tty_nr, vsize and rss; pid and tid are
// the given ones. tid 0 means the process (qv_os_get_proc_stat). 1 on
// success, 0 when the thread cannot be read.
int qv_os_get_thread_stat(int pid, int tid, proc_stat *out);

// Heap copy (caller frees) of the command line, arguments joined by blanks,
// read to its end; for a process without one (kernel thread, zombie) its
// command name. Null when the process cannot be read or memory runs out.
char *qv_os_get_process_cmdline(int pid);

// The command line, arguments joined by blanks, read to its end into a heap
// buffer (caller frees) of *len characters, "" for a process without one;
// null when it cannot be read.
char *qv_os_read_cmdline(int pid, size_t *len);

// The state word ("run", "sleep", "zombie", "stop", "wait" or "unknown")
// into state (at least 8 bytes) and "Uid:   %d   %d   %d   %d" (real,
// effective, saved, effective uid) into line, cut at line_size - 1; both
// from /proc/<pid>/status. 1 on success; 0 for a null buffer or an
// unreadable process.
int qv_os_get_proc_state(int pid, char *state, char *line, int line_size);

// The state word of a state letter of /proc/<pid>/stat.
const char *qv_os_state_word(char letter);

// 1 when the process shares the pid namespace of pid 1 (the "global
// zone"), and also when that cannot be told; 0 for a process in a
// container's pid namespace.
int qv_os_proc_in_global_zone(int pid);

// 1 and the stack size in bytes (VmStk) of the record's process; 0 with
// *size 0 on failure.
int qv_os_get_stack_size(const Tracks *track, unsigned long *size);

// The same answers from a /proc/<pid>/status text already read, so that a
// caller that needs several of them reads the file once. 0 when the text
// lacks the line; *euid may be null.
int qv_os_status_state(const char *status, char *state, char *line, int line_size, unsigned *euid);
int qv_os_status_in_global_zone(const char *status);
// The seccomp mode of the "Seccomp:" line of a status text: 0 none, 1 strict,
// 2 filter; -1 when the text lacks the line or its value is none of these.
int qv_os_status_seccomp(const char *status);

// 1; nothing to do on this platform.
int qv_os_attach_all_procs(void);

// Daemon only.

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

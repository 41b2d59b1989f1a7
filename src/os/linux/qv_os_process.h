// Thread records and the process readers beyond those the library's
// start-up needs (qv_os.h): threads, states, zones and command lines. Every
// reader is thread-safe, reports failure by its result and skips nothing
// silently: a process that exits between two reads simply makes the reader
// fail.
//
// The readers build paths in buffers of their own call, so the collector,
// main and JMX threads can read at once. A /proc path that does not fit its
// buffer fails the read rather than name another file. The state reader cuts
// the credentials line to the buffer size it is given.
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

}  // namespace qv_os

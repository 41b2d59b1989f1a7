// Operating-system readers for processes, shared by the daemon and the
// preloaded library. On Linux they read /proc with raw system calls, so that
// inside the library they never pass through its own wrappers.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <time.h>

typedef int qv_tid_t;

// Statistics of a process, named after the fields of the Linux stat line.
// The readers fill only some fields; callers clear the record first when
// they need the rest defined. Times are microseconds, sizes pages; every
// counter is 64 bits wide in both word sizes.
struct proc_stat {
  int pid;
  char comm[256];
  char state;
  int ppid;
  int pgrp;
  int session;
  int tty_nr;
  int tpgid;
  unsigned int flags;
  uint64_t minflt;
  uint64_t cminflt;
  uint64_t majflt;
  uint64_t cmajflt;
  uint64_t utime;
  uint64_t stime;
  int64_t cutime;
  int64_t cstime;
  int64_t priority;
  int64_t nice;
  int64_t num_threads;
  int64_t itrealvalue;
  int64_t starttime;  // seconds since 1970
  uint64_t vsize;
  int64_t rss;
  uint64_t rsslim;
  uint64_t startcode;
  uint64_t endcode;
  uint64_t startstack;
  uint64_t kstkesp;
  uint64_t kstkeip;
  uint64_t signal;
  uint64_t blocked;
  uint64_t sigignore;
  uint64_t sigcatch;
  uint64_t wchan;
  uint64_t nswap;
  uint64_t cnswap;
  int exit_signal;
  int processor;
  unsigned int rt_priority;
  unsigned int policy;
  void *pstat_src;
  qv_tid_t tid;
  uint64_t ssize;
};

// The kernel's flag of a kernel thread in proc_stat.flags.
constexpr unsigned int QV_PF_KTHREAD = 0x00200000u;

namespace qv_os {

// 1 when /proc/<pid>/stat was read and parsed; fills pid, comm, state, ppid,
// pgrp, session, tty_nr, flags (the kernel's, e.g. QV_PF_KTHREAD), minflt, majflt, utime, stime (microseconds),
// priority, nice, num_threads, starttime (seconds since 1970), vsize and rss
// (pages), processor and tid. With a null record it only tests that the
// file can be read. 0 on failure.
int qv_os_get_proc_stat(int pid, proc_stat *out);

// What tells one program image of a process from the next: the start
// ticks, which an exec keeps, and the code and stack addresses, which an
// exec replaces (0 or 1 where the kernel hides them from us).
struct qv_proc_image {
  uint64_t start_ticks;
  uint64_t start_code;
  uint64_t start_stack;
};

// qv_os_get_proc_stat that also tells the image the record was read from
// (image may be null). With `with_io` false the blocks read and written
// (/proc/<pid>/io, `blocked`) are not read and `blocked` stays as it was,
// for callers that never look at it.
int qv_os_get_proc_stat_image(int pid, proc_stat *out, qv_proc_image *image, bool with_io = true);

// Parses a file laid out like /proc/<pid>/stat (or a thread's
// /proc/<pid>/task/<tid>/stat) into the fields qv_os_get_proc_stat fills;
// 1 on success, 0 when unreadable or malformed. A null record only tests.
int qv_os_read_stat_file(const char *path, proc_stat *out);

// Room for a whole /proc/<pid>/stat text: 52 fields of at most 20 digits
// and the command name.
#define QV_OS_STAT_TEXT_SIZE 2048

// qv_os_read_stat_file on a text already read (NUL-terminated), with the
// program image's facts when `image` is not null.
int qv_os_parse_stat_text(const char *text, proc_stat *out, qv_proc_image *image);

// qv_os_get_proc_stat without the io file: every field but `blocked`.
int qv_os_get_proc_stat_line(int pid, proc_stat *out);

// 1 and the executable path (target of /proc/<pid>/exe), cut at the first
// byte of value 0x80 or above and at size - 1 bytes; 0 and an empty buffer
// when the link cannot be read.
int qv_os_get_proc_name(int pid, char *buf, int size);

// Copies the command line (arguments separated by blanks) into buf, cut at
// size - 1, and returns its full length; 0 when it cannot be read or is
// empty (kernel threads, zombies).
int qv_os_get_proc_cmdline(int pid, char *buf, int size);

// Start time of the process in microseconds since 1601-01-01, in whole
// seconds: from `st` when given, else from a fresh qv_os_get_proc_stat; 0
// when that fails. Daemon and library compute it the same way, from the
// start ticks and the kernel's boot time, so they agree on process keys.
uint64_t qv_os_get_proc_starttime(int pid, const proc_stat *st);

// 1 and the target of /proc/<pid>/fd/<fd>, cut at size - 1; 0 and an empty
// buffer when the link cannot be read.
int qv_os_get_fd_target(int pid, int fd, char *buf, int size);

// The calling thread's id.
qv_tid_t qv_os_get_threadID(void);

// Boot time in seconds since 1970 as the kernel states it (btime of
// /proc/stat), read once per process image; 0 when unreadable.
long long qv_os_boot_time(void);

// The same figure from the real-time and boot-time clocks; 0 when the
// readings straddle a second boundary and cannot tell it.
long long qv_os_boot_time_from_clocks(void);

// clock_gettime through the system call, made inline. For the readings a
// new process takes on its way in and out: the vDSO's entry reads two data
// pages that a program which never asks the time has not touched, and on a
// virtual machine each of those page faults costs many system calls.
int qv_os_clock_call(clockid_t id, struct timespec *ts);

// The btime line of a file laid out like /proc/stat; 0 when there is none.
long long qv_os_read_btime(const char *stat_path);

}  // namespace qv_os

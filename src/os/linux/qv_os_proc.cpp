// /proc readers. Every file access is a raw system call: inside the
// preloaded library the C library's open/read/close are our own wrappers.
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "qv_atomic.h"
#include "qv_os.h"
#include "qv_os_io.h"
#include "qv_os_rawsys.h"
#include "qv_os_roots.h"
#include "qv_placement.h"
#include "qv_shm_utils.h"

namespace {

ssize_t _sys_readlink(const char *path, char *buf, size_t n) {
  return (ssize_t)qv_os::qv_sys(SYS_readlinkat, AT_FDCWD, path, buf, n);
}

QV_START_TEXT int _readlink_into(const char *path, char *buf, int size, bool cut_high) {
  if (!buf || size <= 0) return 0;
  buf[0] = '\0';
  // Straight into the caller's buffer: the link's first size - 1 bytes.
  char probe;
  ssize_t n = size > 1 ? _sys_readlink(path, buf, (size_t)size - 1) : _sys_readlink(path, &probe, 1);
  if (n <= 0) {
    buf[0] = '\0';
    return 0;
  }
  size_t len = size > 1 ? (size_t)n : 0;
  if (cut_high)
    for (size_t i = 0; i < len; i++)
      if ((unsigned char)buf[i] >= 0x80) {
        len = i;
        break;
      }
  buf[len] = '\0';
  return 1;
}

// Asked once: a forked child inherits the answers and runs none of the
// C library's sysconf code, each page of which would cost it a fault.
long _sysconf_once(long *cache, int name, long fallback) {
  long v = qv_atomic_load(cache);
  if (v > 0) return v;
  v = sysconf(name);
  if (v <= 0) v = fallback;
  qv_atomic_store(cache, v);
  return v;
}

QV_START_DATA long g_clock_ticks;
QV_START_DATA long g_page_size;

long _clock_ticks() { return _sysconf_once(&g_clock_ticks, _SC_CLK_TCK, 100); }
long _page_size() { return _sysconf_once(&g_page_size, _SC_PAGESIZE, 4096); }

// Parses unsigned decimal fields separated by blanks; *p advances.
// Parsed by hand: strtoll's locale and base handling cost more than the
// read of the stat file itself leaves to spare.
bool _next_field(const char **p, long long *out) {
  const char *s = *p;
  while (*s == ' ') s++;
  bool neg = *s == '-';
  if (neg || *s == '+') s++;
  if (*s < '0' || *s > '9') return false;
  unsigned long long v = 0;
  for (; *s >= '0' && *s <= '9'; s++) {
    unsigned d = (unsigned)(*s - '0');
    v = v > (ULLONG_MAX - d) / 10 ? ULLONG_MAX : v * 10 + d;
  }
  if (v > (unsigned long long)LLONG_MAX) v = (unsigned long long)LLONG_MAX;  // as strtoll: rsslim may be "infinite"
  *out = neg ? -(long long)v : (long long)v;
  *p = s;
  return true;
}

QV_START_DATA long long g_boot_time;  // read once; 0 until then

int _parse_stat_file(const char *path, proc_stat *out, qv_os::qv_proc_image *image);

}  // namespace

namespace qv_os {

long long qv_os_read_btime(const char *stat_path) {
  // /proc/stat grows with the number of processors and interrupts, so it is
  // read line by line rather than into a buffer of some fixed size.
  int fd = qv_os::qv_os_open_read(stat_path);
  if (fd < 0) return 0;
  long long bt = 0;
  char chunk[4096], line[64];
  size_t ll = 0;
  bool overflow = false;
  for (bool eof = false; !eof && !bt;) {
    ssize_t n = qv_os::qv_os_read(fd, chunk, sizeof chunk);
    if (n <= 0) {
      eof = true;
      n = 1;
      chunk[0] = '\n';  // the last line may lack its newline
    }
    for (ssize_t i = 0; i < n && !bt; i++) {
      if (chunk[i] != '\n') {
        if (ll < sizeof line - 1) line[ll++] = chunk[i];
        else overflow = true;
        continue;
      }
      line[ll] = '\0';
      if (!overflow && strncmp(line, "btime ", 6) == 0) bt = strtoll(line + 6, nullptr, 10);
      ll = 0;
      overflow = false;
    }
  }
  qv_os::qv_os_close(fd);
  return bt > 0 ? bt : 0;
}

QV_FORK_TEXT int qv_os_clock_call(clockid_t id, struct timespec *ts) {
  return (int)qv_os::qv_sys(SYS_clock_gettime, id, ts);
}

QV_START_TEXT long long qv_os_boot_time_from_clocks(void) {
  // The kernel's btime is the whole seconds of the real-time clock less the
  // boot-time clock (both shifted alike in a time namespace). Two readings
  // of the boot-time clock around one of the real-time clock bound that
  // difference; when both bounds fall in the same second, it is the
  // kernel's figure.
  struct timespec b1, r, b2;
  if (qv_os_clock_call(CLOCK_BOOTTIME, &b1) != 0 || qv_os_clock_call(CLOCK_REALTIME, &r) != 0 ||
      qv_os_clock_call(CLOCK_BOOTTIME, &b2) != 0)
    return 0;
  auto ns = [](const struct timespec &t) { return (long long)t.tv_sec * 1000000000LL + t.tv_nsec; };
  long long hi = ns(r) - ns(b1), lo = ns(r) - ns(b2);
  if (lo <= 0 || hi < lo) return 0;
  lo /= 1000000000LL;
  hi /= 1000000000LL;
  return lo == hi ? lo : 0;
}

QV_FORK_TEXT long long qv_os_boot_time(void) {
  long long bt = qv_atomic_load(&g_boot_time);
  if (bt) return bt;
  // /proc/stat is long and costly to produce; every new process asks.
  bt = qv_os_boot_time_from_clocks();
  if (!bt) bt = qv_os_read_btime("/proc/stat");
  if (bt) qv_atomic_store(&g_boot_time, bt);
  return bt;
}

int qv_os_get_proc_stat(int pid, proc_stat *out) { return qv_os_get_proc_stat_image(pid, out, nullptr); }

int qv_os_get_proc_stat_image(int pid, proc_stat *out, qv_proc_image *image, bool with_io) {
  char path[512];
  if (pid <= 0 || !qv_os_path(path, sizeof path - 8, qv_os_proc_root(), "/%d/stat", pid)) return 0;
  if (!_parse_stat_file(path, out, image)) return 0;
  if (out && with_io) {
    // Blocks read and written, where the kernel lets us see them.
    char io[512];
    memcpy(path + strlen(path) - 4, "io", 3);  // ".../stat" becomes ".../io"
    if (qv_os::qv_os_read_record_file(path, io, sizeof io) > 0) {
      unsigned long long rd = 0, wr = 0;
      const char *r = strstr(io, "read_bytes: ");
      const char *w = strstr(io, "\nwrite_bytes: ");
      if (r && w) {
        rd = strtoull(r + 12, nullptr, 10);
        wr = strtoull(w + 14, nullptr, 10);
        out->blocked = (uint64_t)(rd / 512 + wr / 512);
      }
    }
  }
  return 1;
}

int qv_os_read_stat_file(const char *path, proc_stat *out) { return _parse_stat_file(path, out, nullptr); }

QV_START_TEXT int qv_os_get_proc_stat_line(int pid, proc_stat *out) {
  char path[512];
  if (pid <= 0 || !qv_os_path(path, sizeof path, qv_os_proc_root(), "/%d/stat", pid)) return 0;
  return _parse_stat_file(path, out, nullptr);
}

}  // namespace qv_os

namespace {

int _parse_stat_file(const char *path, proc_stat *out, qv_os::qv_proc_image *image) {
  char buf[QV_OS_STAT_TEXT_SIZE];
  if (!path || qv_os::qv_os_read_record_file(path, buf, sizeof buf) <= 0) return 0;
  return qv_os::qv_os_parse_stat_text(buf, out, image);
}

}  // namespace

namespace qv_os {

QV_START_TEXT int qv_os_parse_stat_text(const char *buf, proc_stat *out, qv_proc_image *image) {
  // The command name may hold blanks and parentheses: it ends at the last
  // ')'. One pass by hand: a forked child parses its own line before it
  // has run the system library's strchr.
  const char *open = nullptr, *close = nullptr;
  for (const char *c = buf; *c; c++) {
    if (*c == '(' && !open) open = c;
    if (*c == ')') close = c;
  }
  if (!open || !close || close < open || close[1] != ' ' || !close[2]) return 0;
  char state = close[2];
  const char *p = close + 3;
  // Fields 4 .. 39 of the stat line.
  long long f[40] = {0};
  int n = 4;
  for (; n < 40 && _next_field(&p, &f[n]); n++) {}
  if (n < 25) return 0;  // up to rss at least
  if (image) {
    image->start_ticks = (uint64_t)f[22];
    image->start_code = (uint64_t)f[26];
    image->start_stack = (uint64_t)f[28];
  }
  if (!out) return 1;
  long hz = _clock_ticks();
  const char *pid_text = buf;
  long long pid = 0;
  _next_field(&pid_text, &pid);
  out->pid = (int)pid;
  size_t clen = (size_t)(close - open - 1);
  if (clen > 15) clen = 15;
  qv_copy_bytes(out->comm, open + 1, clen);  // a forked child parses its own
  out->comm[clen] = '\0';
  out->state = state;
  out->ppid = (int)f[4];
  out->flags = (unsigned int)f[9];
  out->pgrp = (int)f[5];
  out->session = (int)f[6];
  out->tty_nr = (int)f[7];
  out->minflt = (uint64_t)f[10];
  out->majflt = (uint64_t)f[12];
  out->utime = (uint64_t)((unsigned long long)f[14] * 1000000ULL / (unsigned long long)hz);
  out->stime = (uint64_t)((unsigned long long)f[15] * 1000000ULL / (unsigned long long)hz);
  out->priority = (int64_t)f[18];
  out->nice = (int64_t)f[19];
  out->num_threads = (int64_t)f[20];
  long long boot = qv_os_boot_time();
  out->starttime = boot > 0 ? boot + f[22] / hz : 0;
  out->vsize = (uint64_t)((unsigned long long)f[23] / (unsigned long long)_page_size());
  out->rss = (int64_t)f[24];
  if (n > 39) out->processor = (int)f[39];
  out->tid = out->pid;
  return 1;
}

}  // namespace qv_os

namespace qv_os {}  // namespace qv_os

namespace {

// An executable replaced or removed since it started reads "<path> (deleted)".
const char kDeleted[] = " (deleted)";
const size_t kDeletedLen = sizeof kDeleted - 1;

// The link at `path` into `buf` without the mark, read through `full`:
// only its first size - 1 + kDeletedLen bytes decide (a longer link keeps
// size - 1 bytes with or without the mark).
int _proc_name_via(const char *path, char *buf, int size, char *full, size_t full_size) {
  if (!_readlink_into(path, full, (int)full_size, true)) return 0;
  size_t len = 0;
  while (full[len]) len++;
  if (len > kDeletedLen && memcmp(full + len - kDeletedLen, kDeleted, kDeletedLen) == 0) len -= kDeletedLen;
  if (len > (size_t)size - 1) len = (size_t)size - 1;
  qv_copy_bytes(buf, full, len);
  buf[len] = '\0';
  return 1;
}

__attribute__((noinline)) int _proc_name_long(const char *path, char *buf, int size) {
  char full[4096];
  return _proc_name_via(path, buf, size, full, sizeof full);
}

}  // namespace

namespace qv_os {

QV_START_TEXT int qv_os_get_proc_name(int pid, char *buf, int size) {
  char path[512];
  if (!qv_os_path(path, sizeof path, qv_os_proc_root(), "/%d/exe", pid)) path[0] = '\0';
  if (!buf || size <= 0) return 0;
  buf[0] = '\0';
  // A process's own name (a forked child's first steps) takes the small
  // buffer: each stack page below its parent's is one more copied page.
  char full[320];
  size_t want = (size_t)size + kDeletedLen;
  if (want <= sizeof full) return _proc_name_via(path, buf, size, full, want);
  return _proc_name_long(path, buf, size);
}

int qv_os_get_fd_target(int pid, int fd, char *buf, int size) {
  char path[512];
  if (!qv_os_path(path, sizeof path, qv_os_proc_root(), "/%d/fd/%d", pid, fd)) path[0] = '\0';
  return _readlink_into(path, buf, size, false);
}

QV_START_TEXT int qv_os_get_proc_cmdline(int pid, char *buf, int size) {
  if (!buf || size <= 0) return 0;
  buf[0] = '\0';
  char path[512];
  if (!qv_os_path(path, sizeof path, qv_os_proc_root(), "/%d/cmdline", pid)) return 0;
  int fd = qv_os::qv_os_open_read(path);
  if (fd < 0) return 0;
  // Count the whole text but keep only what fits; arguments are NUL-separated.
  size_t total = 0, kept = 0;
  char chunk[512];
  for (;;) {
    ssize_t n = qv_os::qv_os_read(fd, chunk, sizeof chunk);
    if (n < 0) {
      qv_os::qv_os_close(fd);
      buf[0] = '\0';
      return 0;
    }
    if (n == 0) break;
    for (ssize_t i = 0; i < n; i++, total++)
      if (kept + 1 < (size_t)size) buf[kept++] = chunk[i] ? chunk[i] : ' ';
  }
  qv_os::qv_os_close(fd);
  // The text ends with the last argument's NUL, which is no separator.
  if (total > 0) {
    total--;
    if (kept > total) kept = total;
  }
  buf[kept] = '\0';
  return (int)(total > 0x7fffffff ? 0x7fffffff : total);
}

QV_START_TEXT uint64_t qv_os_get_proc_starttime(int pid, const proc_stat *st) {
  proc_stat fresh;
  if (!st) {
    if (!qv_os_get_proc_stat_line(pid, &fresh)) return 0;
    st = &fresh;
  }
  if (st->starttime <= 0) return 0;
  return ((uint64_t)st->starttime + 11644473600ULL) * 1000000ULL;
}

qv_tid_t qv_os_get_threadID(void) { return (qv_tid_t)qv_os::qv_sys(SYS_gettid); }

}  // namespace qv_os

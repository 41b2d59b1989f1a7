// Thread, state, zone and command-line readers on /proc. Shared with the
// preloaded library, so files are read with raw system calls only
// (qv_os_read_text and the helpers below) and nothing uses libstdc++.
#include "qv_os_process.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "qv_os_io.h"
#include "qv_os_roots.h"

namespace {

// /proc/<pid>/status is about 1.5 KiB; long group and processor lists can
// make it grow, and the lines we need come first.
enum { kStatusSize = 8192 };

bool read_status(int pid, char *buf, int size) {
  char path[512];
  if (pid <= 0 || !qv_os::qv_os_path(path, sizeof path, qv_os::qv_os_proc_root(), "/%d/status", pid)) return false;
  return qv_os::qv_os_read_text(path, buf, size) > 0;
}

// The text after "<key>:" on its line of a status text, or null.
const char *status_field(const char *status, const char *key) {
  size_t klen = strlen(key);
  for (const char *line = status; line && *line;) {
    if (strncmp(line, key, klen) == 0 && line[klen] == ':') return line + klen + 1;
    line = strchr(line, '\n');
    if (line) ++line;
  }
  return nullptr;
}

}  // namespace

// Reads the whole command line into a heap buffer; its length in *len.
char *qv_os::qv_os_read_cmdline(int pid, size_t *len) {
  char path[512];
  *len = 0;
  if (pid <= 0 || !qv_os::qv_os_path(path, sizeof path, qv_os::qv_os_proc_root(), "/%d/cmdline", pid)) return nullptr;
  int fd = qv_os::qv_os_open_read(path);
  if (fd < 0) return nullptr;
  size_t cap = 512, used = 0;
  char *buf = (char *)malloc(cap);
  while (buf) {
    if (used + 1 >= cap) {
      char *bigger = (char *)realloc(buf, cap * 2);
      if (!bigger) {
        free(buf);
        buf = nullptr;
        break;
      }
      buf = bigger;
      cap *= 2;
    }
    ssize_t n = qv_os::qv_os_read(fd, buf + used, cap - 1 - used);
    if (n < 0) {
      free(buf);
      buf = nullptr;
      break;
    }
    if (n == 0) break;
    used += (size_t)n;
  }
  qv_os::qv_os_close(fd);
  if (!buf) return nullptr;
  // Arguments end in NUL; the last one's is the terminator, and a process
  // that rewrote its arguments may leave no NUL at all.
  if (used > 0 && buf[used - 1] == '\0') --used;
  for (size_t i = 0; i < used; ++i) {
    if (buf[i] == '\0') buf[i] = ' ';
  }
  buf[used] = '\0';
  *len = used;
  return buf;
}

int qv_os_get_cmdline_len(int pid) {
  using qv_os::qv_os_read_cmdline;
  size_t len = 0;
  char *text = qv_os_read_cmdline(pid, &len);
  free(text);
  return len > 0x7fffffff ? 0x7fffffff : (int)len;
}

namespace qv_os {

int qv_os_get_thread_stat(int pid, int tid, proc_stat *out) {
  if (tid == 0) return qv_os_get_proc_stat(pid, out);
  char path[512];
  if (pid <= 0 || tid < 0 || !qv_os_path(path, sizeof path, qv_os_proc_root(), "/%d/task/%d/stat", pid, tid)) return 0;
  if (!out) return qv_os_read_stat_file(path, nullptr);
  // The processor field is left as the caller set it.
  int processor = out->processor;
  if (!qv_os_read_stat_file(path, out)) return 0;
  out->processor = processor;
  out->pid = pid;
  out->tid = tid;
  return 1;
}

char *qv_os_get_process_cmdline(int pid) {
  size_t len = 0;
  char *text = qv_os_read_cmdline(pid, &len);
  if (text && len > 0) return text;
  free(text);
  proc_stat st;
  memset(&st, 0, sizeof st);
  if (!qv_os_get_proc_stat(pid, &st)) return nullptr;
  return strdup(st.comm);
}

const char *qv_os_state_word(char letter) {
  switch (letter) {
    case 'R':
    case 'W':  // waking
      return "run";
    case 'S':
    case 'D':  // uninterruptible sleep
    case 'I':  // idle kernel thread
    case 'P':  // parked
    case 'K':  // wake-kill
      return "sleep";
    case 'Z':
    case 'X':
    case 'x': return "zombie";
    case 'T':
    case 't': return "stop";
    default: return "unknown";
  }
}

int qv_os_status_state(const char *status, char *state, char *line, int line_size, unsigned *euid) {
  if (!status || !state || !line || line_size <= 0) return 0;
  const char *s = status_field(status, "State");
  const char *u = status_field(status, "Uid");
  if (!s || !u) return 0;
  while (*s == ' ' || *s == '\t') ++s;
  int real = -1, eff = -1, saved = -1;
  if (sscanf(u, "%d %d %d", &real, &eff, &saved) != 3) return 0;
  snprintf(state, 8, "%s", qv_os_state_word(*s));
  snprintf(line, (size_t)line_size, "Uid:   %d   %d   %d   %d", real, eff, saved, eff);
  if (euid) *euid = (unsigned)eff;
  return 1;
}

int qv_os_get_proc_state(int pid, char *state, char *line, int line_size) {
  if (!state || !line || line_size <= 0) return 0;
  char status[kStatusSize];
  if (!read_status(pid, status, sizeof status)) return 0;
  return qv_os_status_state(status, state, line, line_size, nullptr);
}

int qv_os_status_in_global_zone(const char *status) {
  // NSpid lists the pid in our namespace, then in each nested one.
  const char *ns = status ? status_field(status, "NSpid") : nullptr;
  if (!ns) return 1;
  int ids = 0;
  for (const char *p = ns; *p && *p != '\n';) {
    while (*p == ' ' || *p == '\t') ++p;
    if (*p < '0' || *p > '9') break;
    ++ids;
    while (*p >= '0' && *p <= '9') ++p;
  }
  return ids <= 1 ? 1 : 0;
}

int qv_os_status_seccomp(const char *status) {
  const char *v = status ? status_field(status, "Seccomp") : nullptr;
  if (!v) return -1;
  while (*v == ' ' || *v == '\t') ++v;
  if (*v < '0' || *v > '2' || (v[1] != '\n' && v[1] != '\0')) return -1;
  return *v - '0';
}

int qv_os_proc_in_global_zone(int pid) {
  char status[kStatusSize];
  if (!read_status(pid, status, sizeof status)) return 1;
  return qv_os_status_in_global_zone(status);
}

int qv_os_get_stack_size(const Tracks *track, unsigned long *size) {
  if (!size) return 0;
  *size = 0;
  if (!track) return 0;
  char status[kStatusSize];
  if (!read_status(track->id.pid, status, sizeof status)) return 0;
  const char *stk = status_field(status, "VmStk");
  unsigned long kib = 0;
  if (!stk || sscanf(stk, "%lu", &kib) != 1) return 0;
  *size = kib * 1024;
  return 1;
}

int qv_os_attach_all_procs(void) { return 1; }

}  // namespace qv_os

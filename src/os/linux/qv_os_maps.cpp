/*
 * Walks /proc/<pid>/maps with raw reads, joining 2048-byte chunks into lines in a fixed buffer and
 * parsing each line into a qv_os_mapping passed to the caller's callback. The mapping's path and
 * line point into that buffer, so the next line overwrites them. A line too long for the buffer is
 * still parsed, but its path is blanked.
 */
#include "qv_os_maps.h"

#include <errno.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "qv_os_io.h"
#include "qv_os_roots.h"

namespace {

const char *_hex(const char *p, uint64_t *out) {
  uint64_t v = 0;
  const char *start = p;
  for (;; p++) {
    int d;
    if (*p >= '0' && *p <= '9') d = *p - '0';
    else if (*p >= 'a' && *p <= 'f') d = *p - 'a' + 10;
    else break;
    // At most 16 hex digits fit in 64 bits; a seventeenth digit fails the parse instead of
    // overflowing.
    if (p - start >= 16) return nullptr;
    v = v << 4 | (uint64_t)d;
  }
  if (p == start) return nullptr;
  *out = v;
  return p;
}

// "start-end perms offset dev inode   path"
bool _parse_line(char *line, qv_os_mapping *m) {
  const char *p = _hex(line, &m->start);
  if (!p || *p != '-') return false;
  p = _hex(p + 1, &m->end);
  if (!p || *p != ' ' || m->end < m->start) return false;
  p++;
  if (strlen(p) < 5) return false;
  // Reads the four permission characters; for example "r-xp" gives PROT_READ | PROT_EXEC. The
  // fourth character is skipped by the p += 4 below.
  m->prot = (p[0] == 'r' ? PROT_READ : 0) | (p[1] == 'w' ? PROT_WRITE : 0) | (p[2] == 'x' ? PROT_EXEC : 0);
  p += 4;
  if (*p != ' ') return false;
  p = _hex(p + 1, &m->offset);
  if (!p) return false;
  // skip device and inode, then blanks up to the path
  for (int field = 0; field < 2; field++) {
    while (*p == ' ') p++;
    while (*p && *p != ' ') p++;
  }
  while (*p == ' ') p++;
  m->path = p;
  return true;
}

}  // namespace

int qv_os_walk_maps(int pid, int (*fn)(const qv_os_mapping *m, void *ctx), void *ctx) {
  char path[64];
  int ok = pid > 0 ? qv_os::qv_os_path(path, sizeof path, qv_os::qv_os_proc_root(), "/%d/maps", pid)
                   : qv_os::qv_os_path(path, sizeof path, qv_os::qv_os_proc_root(), "/self/maps");
  if (!ok) {
    errno = ENAMETOOLONG;
    return 0;
  }
  int fd = qv_os::qv_os_open_read(path);
  if (fd < 0) return 0;
  char buf[2048];
  char line[4352];
  size_t used = 0;
  bool overlong = false;
  int result = 1;
  bool stop = false;
  while (!stop) {
    ssize_t n = qv_os::qv_os_read(fd, buf, sizeof buf);
    if (n < 0) {
      qv_os::qv_os_close(fd);
      return 0;
    }
    if (n == 0) break;
    for (ssize_t i = 0; i < n && !stop; i++) {
      char ch = buf[i];
      if (ch != '\n') {
        // One byte is kept for the terminator; further characters are dropped and the line is
        // flagged as overlong.
        if (used + 1 < sizeof line) line[used++] = ch;
        else overlong = true;
        continue;
      }
      line[used] = '\0';
      qv_os_mapping m{};
      m.line = line;
      // A line that fails to parse is skipped without notice, and the walk goes on.
      if (_parse_line(line, &m)) {
        if (overlong) m.path = "";
        if (fn(&m, ctx)) stop = true;
      }
      used = 0;
      overlong = false;
    }
  }
  qv_os::qv_os_close(fd);
  return result;
}

#include "qv_mprotect.h"

#include <errno.h>
#include <stdint.h>
#include <sys/mman.h>
#include <unistd.h>

#include "qv_os_maps.h"

#define QV_EXPORT __attribute__((visibility("default")))

namespace {

writeableMemElement g_writeableMemList[QV_WRITEABLE_MEM_MAX];
int g_writeableMemCount;

struct RangeWalk {
  uint64_t start;
  uint64_t end;
  uint64_t covered;  // up to where the mappings seen so far reach
  int first;         // list index of the first entry added
  bool full;
  bool gap;
};

int _record_mapping(const qv_os_mapping *m, void *ctx) {
  RangeWalk *w = static_cast<RangeWalk *>(ctx);
  if (m->end <= w->covered) return 0;
  if (m->start >= w->end) return 1;
  if (m->start > w->covered) {
    w->gap = true;
    return 1;
  }
  if (g_writeableMemCount >= QV_WRITEABLE_MEM_MAX) {
    w->full = true;
    return 1;
  }
  uint64_t to = m->end < w->end ? m->end : w->end;
  g_writeableMemList[g_writeableMemCount++] = {
      .addr = reinterpret_cast<void *>(w->covered),
      .len = (size_t)(to - w->covered),
      .prot = m->prot,
  };
  w->covered = to;
  return to >= w->end;
}

uint64_t _page_size() {
  long ps = sysconf(_SC_PAGESIZE);
  return ps > 0 ? (uint64_t)ps : 4096;
}

}  // namespace

QV_EXPORT void qv_mprotect_init(void) { g_writeableMemCount = 0; }

QV_EXPORT int qv_mprotect(void *addr, size_t len, int prot) {
  uint64_t ps = _page_size();
  uint64_t a = reinterpret_cast<uint64_t>(addr);
  if (len == 0 || a + len < a) {
    errno = EINVAL;
    return 0;
  }
  RangeWalk w{.start = a & ~(ps - 1),
              .end = (a + len + ps - 1) & ~(ps - 1),
              .covered = a & ~(ps - 1),
              .first = g_writeableMemCount,
              .full = false,
              .gap = false};
  if (!qv_os_walk_maps(0, _record_mapping, &w)) return 0;
  if (w.full || w.gap || w.covered < w.end) {
    g_writeableMemCount = w.first;
    errno = w.full ? ENOSPC : ENOMEM;
    return 0;
  }
  if (mprotect(reinterpret_cast<void *>(w.start), (size_t)(w.end - w.start), prot) != 0) {
    g_writeableMemCount = w.first;
    return 0;
  }
  return 1;
}

QV_EXPORT int qv_mprotect_restore(void) {
  int ok = 1;
  int saved = 0;
  while (g_writeableMemCount > 0) {
    const writeableMemElement &e = g_writeableMemList[--g_writeableMemCount];
    if (mprotect(e.addr, e.len, e.prot) != 0) {
      ok = 0;
      saved = errno;
    }
  }
  if (!ok) errno = saved;
  return ok;
}

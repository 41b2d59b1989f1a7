// Slots are carved from pages placed in free gaps between the mappings
// around the function, since the kernel would otherwise place an anonymous page far
// beyond the reach of a 32-bit jump.
#include "qv_os_trampoline.h"

#include <errno.h>
#include <pthread.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "qv_logging.h"
#include "qv_os_maps.h"

#define QV_EXPORT __attribute__((visibility("default")))

namespace {

constexpr uint64_t k_window = 0x20000000;  // mappings searched either side of the function
constexpr int k_max_hints = 64;

struct TrampolinePage {
  uint64_t base;
  int used;
};

pthread_mutex_t g_trampoline_lock = PTHREAD_MUTEX_INITIALIZER;
// Every page ever placed; a slot can only be used once, so their count is
// bounded by the slot budget.
TrampolinePage g_pages[QV_TRAMPOLINE_SLOTS_MAX];
int g_page_count;
int g_slots_used;

uint64_t _page_size() {
  long ps = sysconf(_SC_PAGESIZE);
  return ps > 0 ? (uint64_t)ps : 4096;
}

bool _reaches(uint64_t from, uint64_t to, uint64_t len) {
  int64_t d1 = (int64_t)(to - from);
  int64_t d2 = (int64_t)(to + len - from);
  return d1 > -QV_TRAMPOLINE_REACH && d1 < QV_TRAMPOLINE_REACH && d2 > -QV_TRAMPOLINE_REACH && d2 < QV_TRAMPOLINE_REACH;
}

// Free gaps between mappings within the window: a page is tried at each
// gap's lower and upper end, nearest the function first along the walk.
struct HintWalk {
  uint64_t lo;
  uint64_t hi;
  uint64_t page;
  uint64_t prev_end;
  uint64_t hints[k_max_hints];
  int count;
};

void _add_hint(HintWalk *w, uint64_t at) {
  if (at >= w->lo && at + w->page <= w->hi && w->count < k_max_hints) w->hints[w->count++] = at;
}

int _collect_hint(const qv_os_mapping *m, void *ctx) {
  HintWalk *w = static_cast<HintWalk *>(ctx);
  if (w->prev_end && m->start >= w->prev_end + w->page) {
    _add_hint(w, w->prev_end);
    _add_hint(w, m->start - w->page);
  }
  w->prev_end = m->end;
  return w->count >= k_max_hints;
}

uint64_t _place_page(uint64_t function) {
  uint64_t ps = _page_size();
  HintWalk w{};
  w.lo = function > k_window ? function - k_window : 0;
  w.hi = function + k_window < function ? UINT64_MAX : function + k_window;
  w.page = ps;
  if (!qv_os_walk_maps(0, _collect_hint, &w)) {
    qvi_log(QVI_LOG_INFO, 0, "Could not alloc mem: maps unreadable: %s", strerror(errno));
    return 0;
  }
  _add_hint(&w, w.prev_end);
  for (int i = 0; i < w.count; i++) {
    void *p = mmap(reinterpret_cast<void *>(w.hints[i]), ps, PROT_READ | PROT_EXEC,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (p == MAP_FAILED) {
      qvi_log(QVI_LOG_INFO, 0, "mmap failed for trampoline at %p: %s", reinterpret_cast<void *>(w.hints[i]),
              strerror(errno));
      continue;
    }
    uint64_t got = reinterpret_cast<uint64_t>(p);
    // Kernels without MAP_FIXED_NOREPLACE take the address as a hint only.
    if (!_reaches(function, got, ps)) {
      munmap(p, ps);
      continue;
    }
    qvi_log(QVI_LOG_INFO, 0, "Found free space at %p for %p", p, reinterpret_cast<void *>(function));
    return got;
  }
  qvi_log(QVI_LOG_INFO, 0, "Could not alloc mem near %p", reinterpret_cast<void *>(function));
  return 0;
}

}  // namespace

QV_EXPORT void *qv_os_get_trampoline_entry(void *function) {
  uint64_t fn = reinterpret_cast<uint64_t>(function);
  uint64_t ps = _page_size();
  uint64_t per_page = ps / QV_TRAMPOLINE_SLOT_SIZE;
  pthread_mutex_lock(&g_trampoline_lock);
  void *slot = nullptr;
  if (g_slots_used < QV_TRAMPOLINE_SLOTS_MAX) {
    TrampolinePage *page = nullptr;
    for (int i = 0; i < g_page_count && !page; i++) {
      TrampolinePage &p = g_pages[i];
      if ((uint64_t)p.used < per_page &&
          _reaches(fn, p.base + (uint64_t)p.used * QV_TRAMPOLINE_SLOT_SIZE, QV_TRAMPOLINE_SLOT_SIZE))
        page = &p;
    }
    if (!page && g_page_count < QV_TRAMPOLINE_SLOTS_MAX) {
      uint64_t base = _place_page(fn);
      if (base) {
        g_pages[g_page_count] = {.base = base, .used = 0};
        page = &g_pages[g_page_count++];
      }
    }
    if (page) {
      slot = reinterpret_cast<void *>(page->base + (uint64_t)page->used * QV_TRAMPOLINE_SLOT_SIZE);
      page->used++;
      g_slots_used++;
      qvi_log(QVI_LOG_INFO, 0, "trampoline slot %p for %p", slot, function);
    }
  }
  pthread_mutex_unlock(&g_trampoline_lock);
  return slot;
}

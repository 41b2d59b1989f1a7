// The buffers are taken by compare-and-swap on a word of bits, one bit a
// buffer. They lie in the library's zero-filled data: a page costs memory
// only once a step has used it, and a process whose steps never overlap
// uses one buffer.
#include "qv_scratch.h"

#include <stdint.h>

#include "qv_atomic.h"
#include "qv_lib_attrs.h"
#include "qv_placement.h"

namespace {

constexpr int kWords = 2;
constexpr int kCount = kWords * 64;  // a rename holds three at once

// With the small words every process writes (a forked child clears it).
alignas(64) QV_HOT_DATA uint64_t s_used[kWords];
// One page more than the buffers, which start at its first page boundary:
// a buffer then lies in one page, and the zero-filled data needs no page
// alignment. Page-aligned, that data would start on a page of its own, and
// its first small words (the start-up's, the C runtime's exit flag) would
// cost every process one more page fault instead of sharing the page of
// initialised data the loader writes anyway.
constexpr uintptr_t kPage = 4096;
static_assert(QVI_SCRATCH_SIZE % kPage == 0, "a buffer is whole pages");
alignas(64) char s_area[(kCount + 1) * QVI_SCRATCH_SIZE];

char *_buf(int i) { return (char *)(((uintptr_t)s_area + kPage - 1) & ~(kPage - 1)) + (size_t)i * QVI_SCRATCH_SIZE; }

}  // namespace

char *qvi_scratch_take(void) {
  for (int w = 0; w < kWords; w++) {
    uint64_t used = qv_atomic_load(&s_used[w]);
    while (~used != 0) {
      int bit = __builtin_ctzll(~used);
      if (qv_atomic_cas_acq_rel(&s_used[w], &used, used | (1ULL << bit))) return _buf(w * 64 + bit);
    }
  }
  return nullptr;
}

void qvi_scratch_give(char *buf) {
  if (buf == nullptr) return;
  uintptr_t at = (uintptr_t)(buf - _buf(0)) / QVI_SCRATCH_SIZE;
  if (at >= (uintptr_t)kCount) return;
  qv_atomic_and(&s_used[at / 64], ~(1ULL << (at % 64)));
}

QV_FORK_TEXT void qvi_scratch_fork_child(void) {
  for (uint64_t &w : s_used) qv_atomic_clear_if_set(&w);
}

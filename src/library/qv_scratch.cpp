// The buffers are taken by compare-and-swap on a word of bits, one bit a
// buffer. They lie in the library's zero-filled data: a page costs memory
// only once a step has used it, and a process whose steps never overlap
// uses one buffer.
#include "qv_scratch.h"

#include <stdint.h>

#include "qv_atomic.h"
#include "qv_lib_attrs.h"

namespace {

constexpr int kWords = 2;
constexpr int kCount = kWords * 64;  // a rename holds three at once

// With the small words every process writes (a forked child clears it).
alignas(64) QV_HOT_DATA uint64_t s_used[kWords];
alignas(4096) char s_buf[kCount][QVI_SCRATCH_SIZE];

}  // namespace

char *qvi_scratch_take(void) {
  for (int w = 0; w < kWords; w++) {
    uint64_t used = qv_atomic_load(&s_used[w]);
    while (~used != 0) {
      int bit = __builtin_ctzll(~used);
      if (qv_atomic_cas_acq_rel(&s_used[w], &used, used | (1ULL << bit))) return s_buf[w * 64 + bit];
    }
  }
  return nullptr;
}

void qvi_scratch_give(char *buf) {
  if (buf == nullptr) return;
  uintptr_t at = (uintptr_t)(buf - &s_buf[0][0]) / QVI_SCRATCH_SIZE;
  if (at >= (uintptr_t)kCount) return;
  qv_atomic_and(&s_used[at / 64], ~(1ULL << (at % 64)));
}

QV_FORK_TEXT void qvi_scratch_fork_child(void) {
  for (uint64_t &w : s_used) qv_atomic_clear_if_set(&w);
}

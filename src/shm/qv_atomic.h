// Atomic access to words in shared memory. The library has no libstdc++, so
// every shared word goes through the compiler's __atomic builtins. The same
// code runs in 32-bit processes, where a 64-bit compare-and-swap must still
// be one lock-free instruction (cmpxchg8b): a lock-based fallback would be
// per-process and so no lock at all between processes.
#pragma once

#include <stdint.h>

// An unsigned 64-bit word in shared memory that is changed only atomically.
typedef uint64_t qv_atomic_size_t;

static_assert(__atomic_always_lock_free(8, 0), "64-bit atomics must be lock-free");
static_assert(__atomic_always_lock_free(4, 0), "32-bit atomics must be lock-free");

static inline uint64_t qv_atomic_load(const uint64_t *p) { return __atomic_load_n(p, __ATOMIC_RELAXED); }

// Pairs with qv_atomic_store_release: everything written before the release
// store is visible after this load.
static inline uint64_t qv_atomic_load_acquire(const uint64_t *p) {
  return __atomic_load_n(p, __ATOMIC_ACQUIRE);
}

static inline void qv_atomic_store(uint64_t *p, uint64_t v) { __atomic_store_n(p, v, __ATOMIC_RELAXED); }

static inline void qv_atomic_store_release(uint64_t *p, uint64_t v) {
  __atomic_store_n(p, v, __ATOMIC_RELEASE);
}

// Compare-and-swap with full ordering; true when *p held `expected` and now
// holds `desired`.
static inline bool qv_atomic_cas(uint64_t *p, uint64_t expected, uint64_t desired) {
  return __atomic_compare_exchange_n(p, &expected, desired, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

// Adds v and returns the new value.
static inline uint64_t qv_atomic_add(uint64_t *p, uint64_t v) { return __atomic_add_fetch(p, v, __ATOMIC_SEQ_CST); }

static inline uint64_t qv_atomic_or(uint64_t *p, uint64_t v) { return __atomic_or_fetch(p, v, __ATOMIC_SEQ_CST); }

static inline uint64_t qv_atomic_and(uint64_t *p, uint64_t v) { return __atomic_and_fetch(p, v, __ATOMIC_SEQ_CST); }

// Writer word of a socket or file-name table: base 0x4FEED000 plus the number
// of library writers; the daemon swaps in 0xFEF1F0F8 while it holds the
// table. Adds `step` writers unless the word has left the writer range
// (claimed, or the count would leave it). 1 when added, 0 otherwise.
static inline int qv_table_writer_add(uint32_t *writer, int step) {
  const uint32_t base_page = 0x4FEED000u >> 12;
  uint32_t old = __atomic_load_n(writer, __ATOMIC_ACQUIRE);
  for (;;) {
    if ((old >> 12) != base_page) return 0;
    uint32_t next = old + (uint32_t)step;
    if ((next >> 12) != base_page) return 0;
    if (__atomic_compare_exchange_n(writer, &old, next, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) return 1;
  }
}

// Every access to a word that another thread or process changes goes through
// these named operations, so that the memory orderings can be audited in one
// place. The library has no libstdc++ (no std::atomic), so they wrap the
// compiler's builtins; the same code runs in 32-bit processes, where a 64-bit
// compare-and-swap must still be one lock-free instruction (cmpxchg8b): a
// lock-based fallback would be per-process and so no lock at all between
// processes.
//
// Names say the ordering: no suffix on load/store means relaxed; `acquire`
// pairs with `release` (everything written before the release store is
// visible after the acquire load that sees it). The compare-and-swap forms
// take the expected value by pointer and store what they found there on
// failure.
#pragma once

#include <stdint.h>

// An unsigned 64-bit word in shared memory that is changed only atomically.
typedef uint64_t qv_atomic_size_t;

static_assert(__atomic_always_lock_free(8, 0), "64-bit atomics must be lock-free");
static_assert(__atomic_always_lock_free(4, 0), "32-bit atomics must be lock-free");

// The operand type follows the word, so that a literal or a narrower value
// converts as in a plain assignment.
template <typename T>
struct qv_atomic_value {
  typedef T type;
};
#define QV_ATOMIC_V typename qv_atomic_value<T>::type

// --- loads and stores -------------------------------------------------------
template <typename T>
static inline T qv_atomic_load(const T *p) {
  return __atomic_load_n(p, __ATOMIC_RELAXED);
}
template <typename T>
static inline T qv_atomic_load_acquire(const T *p) {
  return __atomic_load_n(p, __ATOMIC_ACQUIRE);
}
template <typename T>
static inline void qv_atomic_store(T *p, QV_ATOMIC_V v) {
  __atomic_store_n(p, v, __ATOMIC_RELAXED);
}
template <typename T>
static inline void qv_atomic_store_release(T *p, QV_ATOMIC_V v) {
  __atomic_store_n(p, v, __ATOMIC_RELEASE);
}

// --- read-modify-write, full ordering; these return the new value ------------
template <typename T>
static inline T qv_atomic_add(T *p, QV_ATOMIC_V v) {
  return __atomic_add_fetch(p, v, __ATOMIC_SEQ_CST);
}
template <typename T>
static inline T qv_atomic_or(T *p, QV_ATOMIC_V v) {
  return __atomic_or_fetch(p, v, __ATOMIC_SEQ_CST);
}
template <typename T>
static inline T qv_atomic_and(T *p, QV_ATOMIC_V v) {
  return __atomic_and_fetch(p, v, __ATOMIC_SEQ_CST);
}
// True when *p held `expected` and now holds `desired`.
template <typename T>
static inline bool qv_atomic_cas(T *p, QV_ATOMIC_V expected, QV_ATOMIC_V desired) {
  return __atomic_compare_exchange_n(p, &expected, desired, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

// Stores zero only where the word is not zero already. A forked child that
// clears its tables this way writes (and so copies) only the pages that
// held something, and a new process none at all.
template <typename T>
static inline void qv_atomic_clear_if_set(T *p) {
  if (qv_atomic_load(p)) qv_atomic_store(p, (T)0);
}

// --- read-modify-write with weaker orderings; these return the old value -----
template <typename T>
static inline T qv_atomic_fetch_add_relaxed(T *p, QV_ATOMIC_V v) {
  return __atomic_fetch_add(p, v, __ATOMIC_RELAXED);
}
template <typename T>
static inline T qv_atomic_fetch_or_relaxed(T *p, QV_ATOMIC_V v) {
  return __atomic_fetch_or(p, v, __ATOMIC_RELAXED);
}
// The bits are published: what was written before is visible to an acquire
// load that sees them.
template <typename T>
static inline T qv_atomic_fetch_or_release(T *p, QV_ATOMIC_V v) {
  return __atomic_fetch_or(p, v, __ATOMIC_RELEASE);
}
template <typename T>
static inline T qv_atomic_fetch_and_relaxed(T *p, QV_ATOMIC_V v) {
  return __atomic_fetch_and(p, v, __ATOMIC_RELAXED);
}
template <typename T>
static inline T qv_atomic_exchange_acq_rel(T *p, QV_ATOMIC_V v) {
  return __atomic_exchange_n(p, v, __ATOMIC_ACQ_REL);
}
template <typename T>
static inline T qv_atomic_exchange_relaxed(T *p, QV_ATOMIC_V v) {
  return __atomic_exchange_n(p, v, __ATOMIC_RELAXED);
}

// --- compare-and-swap: success ordering, then failure ordering --------------
// acq_rel / acquire: taking or handing over ownership of what the word names.
template <typename T>
static inline bool qv_atomic_cas_acq_rel(T *p, T *expected, QV_ATOMIC_V desired) {
  return __atomic_compare_exchange_n(p, expected, desired, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}
// acq_rel / relaxed: as above, but a failed attempt reads nothing through it.
template <typename T>
static inline bool qv_atomic_cas_acq_rel_relaxed(T *p, T *expected, QV_ATOMIC_V desired) {
  return __atomic_compare_exchange_n(p, expected, desired, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED);
}
// release / relaxed: hands a slot back after the writes to it.
template <typename T>
static inline bool qv_atomic_cas_release(T *p, T *expected, QV_ATOMIC_V desired) {
  return __atomic_compare_exchange_n(p, expected, desired, false, __ATOMIC_RELEASE, __ATOMIC_RELAXED);
}
template <typename T>
static inline bool qv_atomic_cas_relaxed(T *p, T *expected, QV_ATOMIC_V desired) {
  return __atomic_compare_exchange_n(p, expected, desired, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED);
}
// Weak forms (may fail spuriously) for retry loops.
template <typename T>
static inline bool qv_atomic_cas_weak_release(T *p, T *expected, QV_ATOMIC_V desired) {
  return __atomic_compare_exchange_n(p, expected, desired, true, __ATOMIC_RELEASE, __ATOMIC_RELAXED);
}
template <typename T>
static inline bool qv_atomic_cas_weak_relaxed(T *p, T *expected, QV_ATOMIC_V desired) {
  return __atomic_compare_exchange_n(p, expected, desired, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED);
}

// Orders the calling thread against a signal handler running on it (no
// instruction; the compiler keeps memory accesses on their side of it).
static inline void qv_atomic_signal_fence(void) { __atomic_signal_fence(__ATOMIC_SEQ_CST); }

#undef QV_ATOMIC_V

// Writer word of a socket or file-name table: base 0x4FEED000 plus the number
// of library writers; the daemon swaps in 0xFEF1F0F8 while it holds the
// table. Adds `step` writers unless the word has left the writer range
// (claimed, or the count would leave it). 1 when added, 0 otherwise.
static inline int qv_table_writer_add(uint32_t *writer, int step) {
  const uint32_t base_page = 0x4FEED000u >> 12;
  uint32_t old = qv_atomic_load_acquire(writer);
  for (;;) {
    if ((old >> 12) != base_page) return 0;
    uint32_t next = old + (uint32_t)step;
    if ((next >> 12) != base_page) return 0;
    if (qv_atomic_cas_acq_rel(writer, &old, next)) return 1;
  }
}

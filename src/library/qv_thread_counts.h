// The byte and call counters of the process record as the threads of a
// process add to them. A locked add by every thread on the one cache line of
// the process record costs more than the rest of the wrapper together, so a
// thread of a multi-threaded process adds to a slot of its own in a COUNTS
// record of segment 'X' (see TrackCounts), with plain stores that no other
// thread makes: what it counted is in shared memory the moment the call
// returns, however the process ends afterwards, and the daemon sums the
// slots when it reads the record. A single-threaded process adds to the
// record itself. Library only.
#pragma once

#include <stdint.h>
#include <sys/single_threaded.h>

#include "qv_atomic.h"
#include "track.h"

// States of a thread's block.
enum : uint32_t {
  QVI_TC_NEW = 0,     // no thread-exit step yet
  QVI_TC_SLOT = 1,    // may take a slot; its thread-exit step gives it up
  QVI_TC_DIRECT = 2,  // adds to the record with a locked add (thread ending, or no exit step possible)
};

// One thread's view of its slot: `cnt` is the slot's counters, valid while
// `proc` is the record the call counts for and `gen` the library's current
// generation (moved whenever the process's record changes, so that a slot of
// a record that may be gone is never written).
struct qvi_thread_counts {
  TrackProcess *proc;
  uint64_t *cnt;
  TrackCountSlot *slot;
  uint32_t gen;
  uint32_t state;
  // Generation in which no slot could be had (segment full): the thread adds
  // to the record until the record changes.
  uint32_t failed_gen;
};

extern __thread qvi_thread_counts qvi_my_counts;
extern uint32_t qvi_tc_gen;

// Creates the thread-exit key; from the initialiser. Without a key that
// needs no allocation per thread, every thread of a multi-threaded process
// adds to the record with a locked add.
void qvi_tc_init(void);
// The process's record changed (a new record, or none): slots taken for the
// old one are forgotten, never written again.
void qvi_tc_record_changed(void);
// The child side of fork: the slots are the parent's. Async-signal-safe.
void qvi_tc_fork_child(void);

// The slow step of qvi_tc_add: takes a slot, or adds to the record.
void qvi_tc_add_cold(TrackProcess *s, int which, uint64_t n);

inline uint64_t *qvi_tc_counter(TrackProcess *s, int which) {
  switch (which) {
    case QV_CNT_FILE_RD: return &s->fio.bytesRd;
    case QV_CNT_FILE_WR: return &s->fio.bytesWr;
    case QV_CNT_SOCK_RD: return &s->transactions.tio.bytesRd;
    case QV_CNT_SOCK_WR: return &s->transactions.tio.bytesWr;
    case QV_CNT_SOCK_RCV: return &s->transactions.recv_num;
    default: return &s->transactions.send_num;
  }
}

// Adds `n` to a 64-bit word that only the calling thread writes, so that a
// reader in another process never sees half of it, and a signal handler that
// interrupts the add and adds itself loses nothing.
inline void qvi_tc_own_add(uint64_t *c, uint64_t n) {
#if defined(__x86_64__)
  // One instruction: no handler splits it, and its aligned 8-byte store is
  // seen whole.
  __asm__("addq %1, %0" : "+m"(*c) : "r"(n) : "cc");
#else
  // Two 32-bit adds would let a reader see the low word carried without the
  // high one: cmpxchg8b stores all 8 bytes at once. No lock prefix, as no
  // other processor writes the word; a handler that added in between makes
  // the compare fail and the add is made again on its value.
  uint64_t old = qv_atomic_load(c);
  for (;;) {
    uint64_t want = old + n, seen = old;
    __asm__ volatile("cmpxchg8b %0" : "+m"(*c), "+A"(seen) : "b"((uint32_t)want), "c"((uint32_t)(want >> 32)) : "cc");
    if (seen == old) return;
    old = seen;
  }
#endif
}

// Adds `n` to the count of kind `which` (qv_count_kind) of the process `s`.
inline void qvi_tc_add(TrackProcess *s, int which, uint64_t n) {
  if (!n) return;
  if (__libc_single_threaded) {
    // Only this thread writes the record's counters while the process has one
    // thread.
    qvi_tc_own_add(qvi_tc_counter(s, which), n);
    return;
  }
  qvi_thread_counts *b = &qvi_my_counts;
  if (__builtin_expect(b->proc == s && b->gen == qv_atomic_load(&qvi_tc_gen), 1)) {
    qvi_tc_own_add(&b->cnt[which], n);
    return;
  }
  qvi_tc_add_cold(s, which, n);
}

// The process's file byte counters as the threads of a multi-threaded
// process add to them. A locked add by every thread on the one cache line of
// the process record costs more than the rest of the wrapper together, so
// each thread counts into a block of its own and moves what it holds to the
// record with one atomic add per counter, bounded: after QVI_TC_CALLS calls
// or QVI_TC_BYTES bytes, at least every QVI_TC_PERIOD_NS of the coarse
// monotonic clock (swept by whichever thread calls next), at the first call
// after the daemon's harvest stamp changes, on close, before exec, spawn,
// zone entry and a run-time disable, at thread exit and at process exit. A
// single-threaded process adds to the record directly. Library only.
#pragma once

#include <stdint.h>
#include <sys/single_threaded.h>
#include <time.h>

#include "qv_atomic.h"
#include "track.h"

#define QVI_TC_CALLS 256u
#define QVI_TC_BYTES (64u * 1024u)
#define QVI_TC_PERIOD_NS 100000000ULL

enum { QVI_TC_RD = 0, QVI_TC_WR = 1 };

// States of a thread's block.
enum : uint32_t {
  QVI_TC_NEW = 0,     // not yet in the registry
  QVI_TC_HELD = 1,    // in the registry: counts are held back
  QVI_TC_DIRECT = 2,  // adds straight to the record (thread ending, or no block possible)
};

// One thread's held-back counts. `total` only ever grows and only its
// thread writes it; `flushed` is what of it reached the record, moved
// forward by compare-and-swap by whichever thread flushes, paired with an
// add of exactly the difference, so that the thread itself, a sweep and the
// exit step may flush the same block at once and each byte lands once.
struct qvi_thread_counts {
  uint64_t total[2];
  uint64_t flushed[2];
  uint32_t calls;  // since this thread last flushed; its own
  uint32_t state;
  qvi_thread_counts *next;  // registry links, under the registry lock
  qvi_thread_counts *prev;
};

extern __thread qvi_thread_counts qvi_my_counts;
// Coarse-clock time of the next sweep of every block.
extern uint64_t qvi_tc_next_sweep;
// The daemon's harvest stamp of the attached segment (null when none), and
// the stamp the last sweep answered.
extern uint64_t *qvi_tc_harvest_word;
extern uint64_t qvi_tc_seen_harvest;

// Creates the thread-exit key; from the initialiser. Without a key that
// needs no allocation per thread, every thread adds directly.
void qvi_tc_init(void);
// The harvest stamp to watch (the record's segment), or null before the
// segment goes away.
void qvi_tc_watch_harvest(uint64_t *word);
// Moves what this thread holds to `s`.
void qvi_tc_flush_own(TrackProcess *s);
// Moves what every thread holds to `s` (exec, spawn, zone entry, run-time
// disable). Never waits for itself: called from a handler that interrupted
// this thread's own sweep it moves only this thread's counts.
void qvi_tc_flush_all(TrackProcess *s);
// Process exit: every live thread's counts to `s`; from then on every call
// adds directly.
void qvi_tc_process_exit(TrackProcess *s);
// The child side of fork: the parent's held-back counts are not the child's,
// and its other threads are gone. Async-signal-safe.
void qvi_tc_fork_child(void);

// The slow steps of qvi_tc_add.
void qvi_tc_add_cold(TrackProcess *s, int which, uint64_t n);
void qvi_tc_sweep(TrackProcess *s, uint64_t now);

inline uint64_t *qvi_tc_counter(TrackProcess *s, int which) {
  return which == QVI_TC_WR ? &s->fio.bytesWr : &s->fio.bytesRd;
}

// Adds `n` bytes read (QVI_TC_RD) or written (QVI_TC_WR) to the process `s`.
inline void qvi_tc_add(TrackProcess *s, int which, uint64_t n) {
  if (!n) return;
  uint64_t *c = qvi_tc_counter(s, which);
  if (__libc_single_threaded) {
    // Only this process writes the record and the daemon only reads the file
    // counters, so while it has one thread a single add instruction, which
    // no signal handler can split, keeps every byte without a locked cycle.
#if defined(__x86_64__)
    __asm__("addq %1, %0" : "+m"(*c) : "r"(n) : "cc");
#else
    // Low then high word with the carry; a handler that runs in between
    // adds to both words itself, and the flags come back after it.
    uint32_t *w = (uint32_t *)c;
    __asm__("addl %2, %0\n\tadcl %3, %1" : "+m"(w[0]), "+m"(w[1]) : "r"((uint32_t)n), "r"((uint32_t)(n >> 32)) : "cc");
#endif
    return;
  }
  qvi_thread_counts *b = &qvi_my_counts;
  if (__builtin_expect(b->state != QVI_TC_HELD, 0)) {
    qvi_tc_add_cold(s, which, n);
    return;
  }
  uint64_t before = qv_atomic_load(&b->total[which]);
  uint64_t flushed = qv_atomic_load(&b->flushed[which]);
  uint64_t t = before + n;
  qv_atomic_store(&b->total[which], t);
  // Calls are counted from the moment the block last held nothing (its own
  // flush or another thread's sweep emptied it).
  uint32_t calls = before == flushed ? 1 : b->calls + 1;
  b->calls = calls;
  if (__builtin_expect(calls >= QVI_TC_CALLS || t - flushed >= QVI_TC_BYTES, 0)) qvi_tc_flush_own(s);
  uint64_t *hw = qv_atomic_load(&qvi_tc_harvest_word);
  if (__builtin_expect(hw && qv_atomic_load(hw) != qv_atomic_load(&qvi_tc_seen_harvest), 0)) {
    qvi_tc_sweep(s, 0);
    return;
  }
  // The clock, a call out of the library, is read on the first 16 calls of a
  // block's filling and on every 16th after that: a thread that calls rarely
  // reads it every time, one that calls often on one call in eight, and its
  // own count bound comes first anyway. The vDSO's coarse clock reads two
  // words of the kernel's page and leaves errno alone.
  if (calls > 16 && (calls & 15) != 0) return;
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  uint64_t now = (uint64_t)ts.tv_sec * 1000000000ULL + (uint64_t)ts.tv_nsec;
  if (__builtin_expect(now >= qv_atomic_load(&qvi_tc_next_sweep), 0)) qvi_tc_sweep(s, now);
}

// Held-back file byte counts of the threads of a multi-threaded process: the
// registry of live threads' blocks, the flushes and the thread-exit step.
// See qv_thread_counts.h.
#include "qv_thread_counts.h"

#include <errno.h>
#include <pthread.h>
#include <sched.h>

#include "lib_wrappers.h"
#include "qv_loader.h"

__thread qvi_thread_counts qvi_my_counts;
QV_HOT_DATA uint64_t qvi_tc_next_sweep;
QV_HOT_DATA uint64_t *qvi_tc_harvest_word;
QV_HOT_DATA uint64_t qvi_tc_seen_harvest;

namespace {

// Keys below this number live in the thread's own descriptor; a higher one
// makes the system library allocate a second-level block at a thread's
// first use, which a recording step must not do.
constexpr unsigned kKeysWithoutAllocation = 32;

pthread_key_t _key;
int _key_usable;
// Set at process exit: every later call adds straight to the record.
int _final;
// Sweep period: the bound less one step of the coarse clock, which may lag
// the real time by up to a step.
uint64_t _period = QVI_TC_PERIOD_NS;

// The registry of blocks that hold counts back. A block leaves it at its
// thread's exit, before the system library reuses the thread's memory, and
// only under the lock, so a sweep never reads a dead thread's block.
qvi_thread_counts *_head;
// The lock: the block of the thread holding it, or null.
qvi_thread_counts *_lock_owner;

// Takes the registry lock. A thread that holds it already (a handler that
// interrupted its own sweep) does not get it; without `wait` neither does a
// thread that finds it taken.
bool _lock(bool wait) {
  qvi_thread_counts *me = &qvi_my_counts;
  for (unsigned spins = 0;; spins++) {
    qvi_thread_counts *expected = nullptr;
    if (qv_atomic_cas_acq_rel(&_lock_owner, &expected, me)) return true;
    if (expected == me || !wait) return false;
    // The holder walks a short list; one that lost its processor gets it
    // back sooner when the waiters step aside.
    if (spins >= 100)
      sched_yield();
#if defined(__x86_64__) || defined(__i386__)
    else
      __builtin_ia32_pause();
#endif
  }
}
void _unlock() { qv_atomic_store_release(&_lock_owner, (qvi_thread_counts *)nullptr); }

// A guard for the registry lock.
class registry_lock {
 public:
  explicit registry_lock(bool wait) : held_(_lock(wait)) {}
  ~registry_lock() {
    if (held_) _unlock();
  }
  registry_lock(const registry_lock &) = delete;
  registry_lock &operator=(const registry_lock &) = delete;
  explicit operator bool() const { return held_; }

 private:
  bool held_;
};

// Moves what `b` holds of one counter to the record. The compare-and-swap
// claims the bytes between what was flushed and what was counted; whoever
// wins adds exactly those, and a flusher that read an older total than the
// one already flushed leaves the block alone.
void _flush_one(qvi_thread_counts *b, int which, uint64_t *counter) {
  uint64_t t = qv_atomic_load(&b->total[which]);
  uint64_t f = qv_atomic_load(&b->flushed[which]);
  while (f < t) {
    if (qv_atomic_cas_relaxed(&b->flushed[which], &f, t)) {
      qv_atomic_add(counter, t - f);
      return;
    }
  }
}

void _flush(qvi_thread_counts *b, TrackProcess *s) {
  _flush_one(b, QVI_TC_RD, qvi_tc_counter(s, QVI_TC_RD));
  _flush_one(b, QVI_TC_WR, qvi_tc_counter(s, QVI_TC_WR));
}

void _link(qvi_thread_counts *b) {
  b->prev = nullptr;
  b->next = _head;
  if (_head) _head->prev = b;
  _head = b;
}

void _unlink(qvi_thread_counts *b) {
  if (b->prev)
    b->prev->next = b->next;
  else if (_head == b)
    _head = b->next;
  if (b->next) b->next->prev = b->prev;
  b->next = b->prev = nullptr;
}

// Every block's counts to `s`, under the lock already taken.
void _flush_registry(TrackProcess *s) {
  for (qvi_thread_counts *b = _head; b; b = b->next) _flush(b, s);
}

// The thread-exit step: what the thread holds goes to the record it was
// counted for, and the block leaves the registry before the thread's memory
// is reused. Calls the thread still makes afterwards (other exit steps) add
// directly.
void _thread_end(void *arg) {
  qvi_thread_counts *b = (qvi_thread_counts *)arg;
  if (b != &qvi_my_counts || b->state != QVI_TC_HELD) return;
  int saved_errno = errno;
  if (TrackProcess *s = qvi_recording_self()) _flush(b, s);
  {
    registry_lock lock(true);
    _unlink(b);
  }
  b->state = QVI_TC_DIRECT;
  errno = saved_errno;
}

// Enters this thread's block into the registry. Fails (and the call adds
// directly) when the lock is this thread's own, held further up its stack.
bool _register(qvi_thread_counts *b) {
  if (!qv_atomic_load_acquire(&_key_usable)) {
    b->state = QVI_TC_DIRECT;
    return false;
  }
  if (pthread_getspecific(_key) != b && pthread_setspecific(_key, b) != 0) {
    b->state = QVI_TC_DIRECT;
    return false;
  }
  registry_lock lock(true);
  if (!lock) return false;
  // Counts of an earlier life of this memory (a thread that ended without
  // the exit step) are not this thread's.
  for (int w = 0; w < 2; w++) qv_atomic_store(&b->flushed[w], qv_atomic_load(&b->total[w]));
  b->calls = 0;
  _link(b);
  b->state = QVI_TC_HELD;
  return true;
}

}  // namespace

void qvi_tc_init(void) {
  static int created;
  int expected = 0;
  if (!qv_atomic_cas_acq_rel(&created, &expected, 1)) return;
  struct timespec res;
  if (clock_getres(CLOCK_MONOTONIC_COARSE, &res) == 0) {
    uint64_t step = (uint64_t)res.tv_sec * 1000000000ULL + (uint64_t)res.tv_nsec;
    if (step < QVI_TC_PERIOD_NS / 2) _period = QVI_TC_PERIOD_NS - step;
  }
  if (pthread_key_create(&_key, _thread_end) != 0) return;
  if ((unsigned)_key >= kKeysWithoutAllocation) return;
  qv_atomic_store_release(&_key_usable, 1);
}

void qvi_tc_watch_harvest(uint64_t *word) {
  if (word) qv_atomic_store(&qvi_tc_seen_harvest, qv_atomic_load(word));
  qv_atomic_store(&qvi_tc_harvest_word, word);
}

void qvi_tc_add_cold(TrackProcess *s, int which, uint64_t n) {
  qvi_thread_counts *b = &qvi_my_counts;
  if (b->state == QVI_TC_NEW && !qv_atomic_load_acquire(&_final) && _register(b)) {
    qvi_tc_add(s, which, n);
    return;
  }
  qv_atomic_add(qvi_tc_counter(s, which), n);
}

void qvi_tc_flush_own(TrackProcess *s) {
  qvi_thread_counts *b = &qvi_my_counts;
  b->calls = 0;
  if (b->state == QVI_TC_HELD) _flush(b, s);
}

void qvi_tc_sweep(TrackProcess *s, uint64_t now) {
  if (qv_atomic_load_acquire(&_final)) {
    // Process exit has swept: this thread's counts go at once.
    qvi_tc_flush_own(s);
    return;
  }
  // One thread claims each sweep by moving its time or the stamp it answers.
  // `now` is 0 when the caller came for the stamp and did not read the clock.
  bool due = false;
  uint64_t next = qv_atomic_load(&qvi_tc_next_sweep);
  if (now && now >= next && qv_atomic_cas_relaxed(&qvi_tc_next_sweep, &next, now + _period)) due = true;
  if (uint64_t *hw = qv_atomic_load(&qvi_tc_harvest_word)) {
    uint64_t stamp = qv_atomic_load(hw), seen = qv_atomic_load(&qvi_tc_seen_harvest);
    if (stamp != seen && qv_atomic_cas_relaxed(&qvi_tc_seen_harvest, &seen, stamp)) due = true;
  }
  if (!due) return;
  registry_lock lock(false);
  if (lock) {
    _flush_registry(s);
  } else {
    // Another thread is sweeping or changing the registry: it may already
    // have passed this block.
    qvi_tc_flush_own(s);
    qv_atomic_store(&qvi_tc_next_sweep, (uint64_t)0);
  }
}

void qvi_tc_flush_all(TrackProcess *s) {
  qvi_tc_flush_own(s);
  registry_lock lock(true);
  if (lock) _flush_registry(s);
}

void qvi_tc_process_exit(TrackProcess *s) {
  qv_atomic_store_release(&_final, 1);
  // A stamp that never matches sends every later call of a thread that still
  // holds counts back to the sweep step, which now moves them at once.
  static uint64_t ended = 1;
  qv_atomic_store(&qvi_tc_seen_harvest, (uint64_t)0);
  qv_atomic_store_release(&qvi_tc_harvest_word, &ended);
  qvi_tc_flush_all(s);
}

void qvi_tc_fork_child(void) {
  qvi_thread_counts *b = &qvi_my_counts;
  qv_atomic_store(&_lock_owner, (qvi_thread_counts *)nullptr);
  qv_atomic_store(&_head, (qvi_thread_counts *)nullptr);
  if (b->state == QVI_TC_HELD) {
    for (int w = 0; w < 2; w++) qv_atomic_store(&b->flushed[w], qv_atomic_load(&b->total[w]));
    b->calls = 0;
    _link(b);
  }
}

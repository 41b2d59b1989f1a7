// Count slots of the threads of a multi-threaded process: the COUNTS records
// of the process's record, taking a slot at a thread's first counted call and
// giving it up at the thread's end. See qv_thread_counts.h.
#include "qv_thread_counts.h"

#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "lib_wrappers.h"
#include "qv_lib_attrs.h"
#include "qv_placement.h"
#include "qv_tlv.h"

__thread qvi_thread_counts qvi_my_counts;
QV_HOT_DATA uint32_t qvi_tc_gen = 1;

namespace {

// Keys below this number live in the thread's own descriptor; a higher one
// makes the system library allocate a second-level block at a thread's
// first use, which a recording step must not do.
constexpr unsigned kKeysWithoutAllocation = 32;
// COUNTS records of one process record: the first holds 4 slots, each next
// one twice as many up to 32, so a process with few threads pays little and
// one with thousands still finds room.
constexpr unsigned kMaxRecords = 64;
constexpr unsigned kFirstSlots = 4;
constexpr unsigned kMostSlots = 32;

QV_HOT_DATA pthread_key_t _key;
QV_HOT_DATA int _key_usable;

// The COUNTS records of the record `_proc` of generation `_gen`, under the
// lock. The small words lie with the others a forked child writes.
QV_HOT_DATA TrackProcess *_proc;
QV_HOT_DATA uint32_t _gen;
QV_HOT_DATA unsigned _count;
TrackCounts *_records[kMaxRecords];
// The lock: the block of the thread holding it, or null.
QV_HOT_DATA qvi_thread_counts *_lock_owner;

// Takes the lock, unless this thread holds it already (a handler that
// interrupted its own step).
bool _lock() {
  qvi_thread_counts *me = &qvi_my_counts;
  for (unsigned spins = 0;; spins++) {
    qvi_thread_counts *expected = nullptr;
    if (qv_atomic_cas_acq_rel(&_lock_owner, &expected, me)) return true;
    if (expected == me) return false;
    if (spins >= 100) sched_yield();
#if defined(__x86_64__) || defined(__i386__)
    else __builtin_ia32_pause();
#endif
  }
}
void _unlock() { qv_atomic_store_release(&_lock_owner, (qvi_thread_counts *)nullptr); }

class list_lock {
 public:
  list_lock() : held_(_lock()) {}
  ~list_lock() {
    if (held_) _unlock();
  }
  list_lock(const list_lock &) = delete;
  list_lock &operator=(const list_lock &) = delete;
  explicit operator bool() const { return held_; }

 private:
  bool held_;
};

TrackCountSlot *_slots(TrackCounts *c) { return (TrackCountSlot *)((unsigned char *)c + c->first); }

// A free slot of the records already made, claimed for `tid`.
TrackCountSlot *_claim(uint64_t tid) {
  for (unsigned i = 0; i < _count; i++) {
    TrackCountSlot *slot = _slots(_records[i]);
    for (uint64_t j = 0, n = _records[i]->slots; j < n; j++) {
      uint64_t expected = 0;
      if (qv_atomic_load(&slot[j].owner) == 0 && qv_atomic_cas_acq_rel(&slot[j].owner, &expected, tid)) return &slot[j];
    }
  }
  return nullptr;
}

// A new COUNTS record for `s`, its first slot claimed for `tid`.
TrackCountSlot *_grow(TrackProcess *s, uint64_t tid) {
  if (_count >= kMaxRecords) return nullptr;
  unsigned n = _count >= 3 ? kMostSlots : kFirstSlots << _count;
  VX_TLV_TYPE *r = qvi_tlv_create_for_proc(VX_TLV_COUNTS, QV_COUNTS_LENGTH(n), nullptr, s);
  if (!r) return nullptr;
  TrackCounts *c = (TrackCounts *)qv_tlv_payload(r);
  // Slots start on a cache line of the segment (which starts on a page).
  uintptr_t at = ((uintptr_t)c + QV_COUNTS_HEAD + QV_COUNTS_LINE - 1) & ~(uintptr_t)(QV_COUNTS_LINE - 1);
  qv_atomic_store(&c->first, (uint64_t)(at - (uintptr_t)c));
  qv_atomic_store(&c->slots, (uint64_t)n);
  qv_atomic_store(&_slots(c)[0].owner, tid);
  qv_atomic_store_release(&c->procId, qv_atomic_load(&s->uname.fields.procCreateCount));
  _records[_count++] = c;
  return &_slots(c)[0];
}

uint64_t _tid() { return (uint64_t)syscall(SYS_gettid); }

// The thread-exit step: the slot is given up for the next thread to go on
// with. Calls the thread still makes afterwards (other exit steps) add to the
// record.
void _thread_end(void *arg) {
  qvi_thread_counts *b = (qvi_thread_counts *)arg;
  if (b != &qvi_my_counts) return;
  b->state = QVI_TC_DIRECT;
  TrackCountSlot *slot = b->slot;
  bool current = b->gen == qv_atomic_load(&qvi_tc_gen);
  b->proc = nullptr;
  b->slot = nullptr;
  if (slot && current) qv_atomic_store_release(&slot->owner, (uint64_t)0);
}

// Sets up this thread's exit step. False when it has none.
bool _register(qvi_thread_counts *b) {
  if (!qv_atomic_load_acquire(&_key_usable) || (pthread_getspecific(_key) != b && pthread_setspecific(_key, b) != 0)) {
    b->state = QVI_TC_DIRECT;
    return false;
  }
  b->state = QVI_TC_SLOT;
  return true;
}

}  // namespace

QV_START_TEXT void qvi_tc_init(void) {
  QV_HOT_DATA static int created;
  int expected = 0;
  if (!qv_atomic_cas_acq_rel(&created, &expected, 1)) return;
  if (pthread_key_create(&_key, _thread_end) != 0) return;
  if ((unsigned)_key >= kKeysWithoutAllocation) return;
  qv_atomic_store_release(&_key_usable, 1);
}

QV_FORK_TEXT void qvi_tc_record_changed(void) { qv_atomic_add(&qvi_tc_gen, 1u); }

void qvi_tc_add_cold(TrackProcess *s, int which, uint64_t n) {
  qvi_thread_counts *b = &qvi_my_counts;
  if (b->state == QVI_TC_NEW) _register(b);
  uint32_t gen = qv_atomic_load(&qvi_tc_gen);
  if (b->state == QVI_TC_SLOT && b->failed_gen != gen) {
    TrackCountSlot *slot = nullptr;
    uint64_t tid = _tid();
    {
      list_lock lock;
      if (lock) {
        if (_proc != s || _gen != gen) {
          // Another record: its slots are not this one's.
          _proc = s;
          _gen = gen;
          _count = 0;
        }
        // The slot this thread held for an older record is left as it is:
        // that record may be gone.
        slot = _claim(tid);
        if (!slot) slot = _grow(s, tid);
      }
    }
    if (slot) {
      // A handler that interrupts these stores sees either no slot or the
      // whole of this one.
      b->proc = nullptr;
      qv_atomic_signal_fence();
      b->slot = slot;
      b->cnt = slot->v;
      b->gen = gen;
      qv_atomic_signal_fence();
      b->proc = s;
      qvi_tc_own_add(&slot->v[which], n);
      return;
    }
    b->failed_gen = gen;
  }
  qv_atomic_add(qvi_tc_counter(s, which), n);
}

QV_FORK_TEXT void qvi_tc_fork_child(void) {
  qvi_thread_counts *b = &qvi_my_counts;
  qv_atomic_clear_if_set(&_lock_owner);
  qv_atomic_clear_if_set(&_proc);
  qv_atomic_clear_if_set(&_count);
  // Written only where set: an untouched block stays its parent's page.
  qv_atomic_clear_if_set(&b->proc);
  qv_atomic_clear_if_set(&b->slot);
  qvi_tc_record_changed();
}

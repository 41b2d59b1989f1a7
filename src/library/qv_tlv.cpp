// The library's side of segment 'X': the lock-free first-fit allocator, the
// circular search of a process's records and the detach at zone entry.
#include <sched.h>
#include <string.h>
#include <sys/shm.h>
#include <time.h>
#include <unistd.h>

#include "qv_lib_attrs.h"
#include "qv_logging.h"
#include "qv_os.h"
#include "qv_placement.h"
#include "qv_shm_utils.h"
#include "qv_tlv.h"

using namespace qv_shm;

// At most this many passes over the chain, so that an allocation never keeps
// the host process waiting. A pass is repeated only when it began below the
// first record or met other allocations or merges in progress, which on a
// loaded machine may be preempted for a while: each repeat backs off first.
#define QV_MAX_PASS 16
// The passes of an allocation that may not sleep: its backoffs are yields.
#define QV_MAX_PASS_NO_SLEEP 3

namespace {
inline uint64_t *_u64_at(const void *p) { return (uint64_t *)p; }
}  // namespace

tlvSharedSegType_t *qvi_tlv_init(int createNew) { return qv_tlv_init(createNew); }
QV_FORK_TEXT bool qvi_tlv_valid(const VX_TLV_TYPE *p) { return qv_tlv_valid(p); }
VX_TLV_TYPE *qvi_tlv_next(const VX_TLV_TYPE *p) { return qv_tlv_next(p); }
QV_START_TEXT bool qvi_shm_init(int createNew) { return qvi_tlv_init(createNew) != nullptr; }

void qvi_tlv_detach_segment(void) { _tlv_detach_handle(); }

void qvi_shm_close(void) {
  for (int id = 0; id < detailInstanceCount; id++) {
    detailSegType *ring = qv_atomic_exchange_acq_rel(&qv_detailSeg[id], (detailSegType *)nullptr);
    if (ring) shmdt(ring);
  }
  qvi_tlv_detach_segment();
}

QV_FORK_TEXT void qvi_tlv_proc_new(VX_TLV_TYPE *new_self) { qv_atomic_store_release(&g_tlv.self, new_self); }

QV_FORK_TEXT void qvi_held_add(qvi_held_records *h, VX_TLV_TYPE *r) {
  for (VX_TLV_TYPE *&slot : h->rec)
    if (qv_atomic_load(&slot) == r) return;
  for (VX_TLV_TYPE *&slot : h->rec) {
    VX_TLV_TYPE *expected = nullptr;
    if (qv_atomic_cas_acq_rel(&slot, &expected, r)) return;
  }
  qv_atomic_store(&h->overflow, 1);
}

QV_FORK_TEXT void qvi_held_clear(qvi_held_records *h) {
  for (VX_TLV_TYPE *&slot : h->rec) qv_atomic_clear_if_set(&slot);
  qv_atomic_clear_if_set(&h->overflow);
}

QV_START_TEXT uint64_t qvi_get_unique_proc_id(void) {
  tlvSharedSegType_t *seg = qv_tlv_segment_get();
  return seg ? qv_atomic_add(&seg->control.procCreateCount, 1) : 0;
}

// Copies `length` bytes of `value` (zeros for null) into a payload. A walker
// with an out-of-date view may read header words that now lie inside this
// payload, so the payload is written with atomic stores too.
namespace {
QV_START_TEXT void _tlv_fill_payload(unsigned char *dst, const void *value, size_t length) {
  const unsigned char *src = (const unsigned char *)value;
  size_t words = length / 8;
  for (size_t i = 0; i < words; i++) {
    uint64_t w = 0;
    if (src) memcpy(&w, src + i * 8, 8);
    qv_atomic_store(_u64_at(dst + i * 8), w);
  }
  for (size_t i = words * 8; i < length; i++) qv_atomic_store(dst + i, src ? src[i] : (unsigned char)0);
}

enum _claim_result {
  CLAIM_OK,
  CLAIM_LOST,   // another allocator or the defragmenter took it first
  CLAIM_STALE,  // the walk's view of the record was out of date
};
}  // namespace

// Takes the EMPTY record r, which was valid with seen_len >= minlen bytes
// when the walk saw it. Only the compare-and-swap of the type makes it ours.
namespace {
QV_START_TEXT _claim_result _tlv_claim(VX_TLV_TYPE *r, uint64_t seen_len, uint64_t type, size_t length, uint64_t minlen,
                                       const void *value, int32_t pid, int32_t ppid, uint64_t stime) {
  // r >= first, so the word before it is at worst the header's endVal.
  if (qv_atomic_load(_u64_at((unsigned char *)r - 8)) != QV_TLV_END_MARKER)
    qvi_log(QVI_LOG_ERR, 60, "Unexpected tlv end value in extended shared memory");
  // From the claim until its new length is stored, r hides the free space
  // behind it from every other allocator. The split's words may lie on a
  // page this process has not touched yet: the fault there, and the
  // preemption that a loaded host so often makes at its end, would stretch
  // those few stores to the time until the process gets a processor again
  // (a second and more for a crowd of low-priority starts). A read maps the
  // page, writable, before the claim.
  if (seen_len >= minlen + QV_TLV_OVERHEAD) {
    unsigned char *split = qv_tlv_payload(r) + minlen;
    (void)qv_atomic_load(_u64_at(split));
    (void)qv_atomic_load(_u64_at(split + QV_TLV_HDR_SIZE));
  }
  if (!qv_atomic_cas(&r->type, VX_TLV_EMPTY, VX_TLV_INIT)) return CLAIM_LOST;

  // The record may have been merged away and its place reused since the walk
  // read it; check it again now that nobody else may change its header.
  uint64_t len = 0;
  if (!_tlv_valid_len(r, &len) || len < minlen) {
    qv_atomic_store_release(&r->type, VX_TLV_EMPTY);
    return CLAIM_STALE;
  }

  qv_atomic_store(&r->owner.id, qv_tlv_owner_id(pid, ppid));
  qv_atomic_store(&r->owner.starttime, stime);
  qv_atomic_store(&r->f, 0);

  if (len >= minlen + QV_TLV_OVERHEAD) {
    VX_TLV_TYPE *n = (VX_TLV_TYPE *)(qv_tlv_payload(r) + minlen + 8);
    qv_atomic_store(&n->type, VX_TLV_EMPTY);
    qv_atomic_store(&n->length, len - minlen - QV_TLV_OVERHEAD);
    qv_atomic_store(&n->owner.id, 0);
    qv_atomic_store(&n->owner.starttime, 0);
    qv_atomic_store(&n->f, 0);
    qv_atomic_store(_u64_at(qv_tlv_payload(r) + minlen), QV_TLV_END_MARKER);
    qv_atomic_store(&n->startVal, QV_TLV_START_MARKER);
    // Walkers that still read the old length step over n to its end marker,
    // which is r's old one; those that read the new one find n whole.
    qv_atomic_store_release(&r->length, minlen);
  }

  if (length != 0) _tlv_fill_payload(qv_tlv_payload(r), value, length);
  // Only now does the record show its type.
  qv_atomic_store_release(&r->type, type);
  return CLAIM_OK;
}
}  // namespace

// How a walk of the allocator ended.
namespace {
enum _walk_result {
  WALK_CLAIMED,
  WALK_NO_ROOM,    // no free record large enough, or a damaged chain
  WALK_CONTENDED,  // gave up while other allocations or merges were in flight
};
}  // namespace

// A claim lost to another allocator is retried where it was lost, at most
// this many times per allocation: each loss means another process made
// progress, so this bounds the work without failing a crowd of newcomers.
#define QV_MAX_LOST_CLAIMS 64
// Pauses that one allocation may spend in all waiting for records of other
// allocators to leave INIT, so that it can go on to the free remainder they
// split off instead of stepping past it with the old length. A few
// microseconds; an allocator that died in INIT costs no more than that.
#define QV_INIT_SPIN_BUDGET 4000

// Waits, within the budget, until r is no longer INIT; returns its type.
namespace {
QV_START_TEXT uint64_t _tlv_wait_init(VX_TLV_TYPE *r, int *budget) {
  uint64_t t = qv_atomic_load_acquire(&r->type);
  while (t == VX_TLV_INIT && *budget > 0) {
    __builtin_ia32_pause();
    (*budget)--;
    t = qv_atomic_load_acquire(&r->type);
  }
  return t;
}
}  // namespace

// Before another pass over records in transition: lets an allocator that was
// preempted in the middle of its claim finish. A yield at first, then short
// sleeps; about 15 ms in all over the bounded passes, spent only in a crowd.
namespace {
void _tlv_backoff(int pass) {
  if (pass < 4) {
    sched_yield();
    return;
  }
  long ns = 50000L << (pass - 4 < 6 ? pass - 4 : 6);
  struct timespec ts = {0, ns < 2000000L ? ns : 2000000L};
  nanosleep(&ts, nullptr);
}
}  // namespace

// How long a patient allocation (QVI_TLV_PATIENT) may wait in all for the
// claimant of an unsplit run to go on, in CLOCK_MONOTONIC_COARSE ms. In a
// crowd of 2,000 nice-19 starts beside busy loops, a claimant preempted in
// its claim ran again only after 2-4 s.
#define QV_UNSPLIT_WAIT_MS 10000
// The pause between two looks while waiting so: from 2 ms, doubling up to
// 64 ms. A crowd of waiters that woke every 2 ms would take the processor
// from the very claimant they wait for.
#define QV_UNSPLIT_PAUSE_FIRST_NS 2000000L
#define QV_UNSPLIT_PAUSE_SHIFT_MAX 5

// A claim of a free record longer than any piece the merge leaves, not yet
// split: it hides the rest of that run from every other allocation. Only a
// fresh segment, or one a merge of an earlier release left, holds such a run.
namespace {
QV_START_TEXT bool _tlv_unsplit_claim(const VX_TLV_TYPE *r) {
  return qv_atomic_load(&r->type) == VX_TLV_INIT && qv_atomic_load(&r->length) > QV_TLV_FREE_MAX;
}

QV_START_TEXT uint64_t _tlv_coarse_ms() {
  struct timespec ts;
  if (qv_os::qv_os_clock_call(CLOCK_MONOTONIC_COARSE, &ts) != 0) return 0;
  return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

// True while waiting for the claim r is worth it: it has been split meanwhile,
// or its claimant (the owner it wrote, with that start time) is running or
// waiting for a processor. A claimant that is stopped, gone, or not known
// yet may hold it for good: an allocation does not wait for it.
QV_START_TEXT bool _tlv_claimant_going_on(const VX_TLV_TYPE *r) {
  if (!_tlv_unsplit_claim(r)) return true;
  uint64_t id = qv_atomic_load(&r->owner.id);
  uint64_t start = qv_atomic_load(&r->owner.starttime);
  int32_t pid = qv_tlv_owner_pid(id);
  if (id == 0 || start == 0 || pid <= 0) return false;
  proc_stat st;
  if (!qv_os::qv_os_get_proc_stat_line(pid, &st)) return !_tlv_unsplit_claim(r);
  bool running = st.state == 'R' || st.state == 'D';
  return (running && qv_os::qv_os_get_proc_starttime(pid, &st) == start) || !_tlv_unsplit_claim(r);
}
}  // namespace

// True for a record that a search from the hint may skip for good: one in
// use until a deletion, or free but too short for any request that starts
// at the hint until a merge makes it longer. Deletions and merges lower the
// hint first.
namespace {
QV_START_TEXT bool _tlv_settled(uint64_t t, uint64_t len) {
  return t == VX_TLV_DETAILS || t == VX_TLV_FNAMES || t >= VX_TLV_SOCKETS ||
         (t == VX_TLV_EMPTY && len < QV_TLV_HINT_MIN);
}
}  // namespace

// Where one allocation's search stands.
namespace {
struct _walk_state {
  VX_TLV_TYPE *low;   // where a pass from the beginning starts (the hint)
  VX_TLV_TYPE *stop;  // first record from `low` that is not settled, or null
  bool from_low;      // the walk has gone on unbroken from `low`
};
}  // namespace

// The walk of the allocator: first fit from `start`, restarting at the hint
// (or the first record) when the pass began below it or met a transition in
// progress.
namespace {
QV_START_TEXT _walk_result _tlv_alloc_walk(VX_TLV_TYPE **out, _walk_state *ws, VX_TLV_TYPE *start, int pass,
                                           int max_pass, bool patient, uint64_t type, size_t length, uint64_t minlen,
                                           const void *value, int32_t pid, int32_t ppid, uint64_t stime) {
  VX_TLV_TYPE *r = start;
  bool transitioning = false;
  int lost = 0;
  int spin_budget = QV_INIT_SPIN_BUDGET;
  // The last unsplit claim this pass stepped over, and when the wait for
  // such claims began.
  VX_TLV_TYPE *unsplit = nullptr;
  bool waiting = false;
  uint64_t wait_from = 0;
  int looks = 0;
  ws->from_low = r == ws->low;
  ws->stop = nullptr;
  while (pass <= max_pass) {
    // The type first: an allocator stores the length before the final type,
    // so a final type read here comes with the length that goes with it.
    uint64_t t = _tlv_wait_init(r, &spin_budget);
    uint64_t len = 0;
    if (!_tlv_valid_len(r, &len)) return lost ? WALK_CONTENDED : WALK_NO_ROOM;
    if (ws->from_low && !ws->stop && !_tlv_settled(t, len)) ws->stop = r;
    if (t == VX_TLV_EMPTY && len >= minlen) {
      _claim_result c = _tlv_claim(r, len, type, length, minlen, value, pid, ppid, stime);
      if (c == CLAIM_OK) {
        *out = r;
        return WALK_CLAIMED;
      }
      if (++lost > QV_MAX_LOST_CLAIMS) return WALK_CONTENDED;
      if (c == CLAIM_STALE) {
        r = ws->low;
        ws->from_low = true;
        ws->stop = nullptr;
        transitioning = false;
      }
      continue;  // look at r again, with the length its winner leaves
    }
    if (t == VX_TLV_LOOPTOP) {
      if (!transitioning && pass != 0) return lost ? WALK_CONTENDED : WALK_NO_ROOM;
      // Out of passes behind a claim of a whole run: as long as its claimant
      // goes on, the run comes free within the claimant's next turn on a
      // processor, which a loaded host may give it only seconds later.
      // Passes go on, without counting, while it does.
      bool wait_more = false;
      if (pass == max_pass && patient && unsplit) {
        uint64_t now = _tlv_coarse_ms();
        if (!waiting) wait_from = now;
        waiting = true;
        wait_more = now != 0 && now - wait_from < QV_UNSPLIT_WAIT_MS && _tlv_claimant_going_on(unsplit);
      }
      if (wait_more) {
        struct timespec ts = {
            0, QV_UNSPLIT_PAUSE_FIRST_NS << (looks < QV_UNSPLIT_PAUSE_SHIFT_MAX ? looks : QV_UNSPLIT_PAUSE_SHIFT_MAX)};
        looks++;
        nanosleep(&ts, nullptr);
      } else if (transitioning) {
        _tlv_backoff(pass);
      }
      r = ws->low;
      ws->from_low = true;
      ws->stop = nullptr;
      if (!wait_more) pass++;
      transitioning = false;
      unsplit = nullptr;
      continue;
    }
    if (t == VX_TLV_INIT || t == VX_TLV_DELETE) transitioning = true;
    if (t == VX_TLV_INIT && len > QV_TLV_FREE_MAX) unsplit = r;
    // Valid with length len, so r + 56 + len is still inside the segment.
    r = (VX_TLV_TYPE *)((unsigned char *)r + QV_TLV_OVERHEAD + len);
  }
  return WALK_CONTENDED;
}
}  // namespace

// Raises the free-space hint from `seen` to the first record the walk found
// not settled (at worst LOOPTOP), unless a deletion came between.
namespace {
QV_START_TEXT void _tlv_hint_raise(ControlBlockTLV *cb, uint64_t seen, const _walk_state &ws, tlvSharedSegType_t *seg) {
  // Without a stop the walk ended at a damaged record: nothing is known.
  if (!ws.from_low || !ws.stop) return;
  uint64_t off = (uint64_t)((uintptr_t)ws.stop - (uintptr_t)seg);
  if (off <= (seen & QV_TLV_HINT_OFF_MASK)) return;
  uint64_t expected = seen;
  qv_atomic_cas_acq_rel(&cb->tlvFreeHint, &expected, (seen & ~QV_TLV_HINT_OFF_MASK) | off);
}

void _tlv_count_failure(ControlBlockTLV *cb, uint64_t type) {
  qv_atomic_add(&cb->tlvFailCount, 1);
  qv_atomic_add(type == VX_TLV_PROC ? &cb->procFailCount : &cb->tableFailCount, 1);
}

// Walks of the allocator made by this process.
QV_HOT_DATA uint64_t _walks;

// Arms the fail-fast test after a walk found no room for `minlen` bytes:
// until the daemon's next merge stamps a new lastTlvDefrag, requests of that
// size or larger are refused without a walk. Within one merge period the
// length only goes down; a new period stores the length first and the time
// last with release, so that a reader that sees the time sees its length.
// A merge during the walk may have made room: then nothing is armed.
void _tlv_arm_fail_fast(ControlBlockTLV *cb, uint64_t entry_defrag, uint64_t minlen) {
  if (qv_atomic_load_acquire(&cb->lastTlvDefrag) != entry_defrag) return;
  if (qv_atomic_load_acquire(&cb->tlvFailTime) == entry_defrag) {
    uint64_t cur = qv_atomic_load(&cb->tlvFailLen);
    while ((cur == 0 || minlen < cur) && !qv_atomic_cas_weak_relaxed(&cb->tlvFailLen, &cur, minlen)) {}
    return;
  }
  qv_atomic_store(&cb->tlvFailLen, minlen);
  qv_atomic_store_release(&cb->tlvFailTime, entry_defrag);
}
}  // namespace

uint64_t qvi_tlv_walks(void) { return qv_atomic_load(&_walks); }

void qvi_tlv_count_lost(uint64_t type) {
  if (tlvSharedSegType_t *seg = qv_tlv_segment_get()) _tlv_count_failure(&seg->control, type);
}

VX_TLV_TYPE *qvi_tlv_create(uint64_t type, size_t length, const void *value, int32_t pid, int32_t ppid,
                            uint64_t stime) {
  qvi_tlv_outcome how;
  return qvi_tlv_create_how(type, length, value, pid, ppid, stime, 0, &how);
}

namespace {
// qvi_tlv_create_how, its search beginning at `from` (the process's own
// record, or a record claimed ahead for a child) when that lies above the
// hint.
QV_START_TEXT VX_TLV_TYPE *_tlv_create_from(VX_TLV_TYPE *from, uint64_t type, size_t length, const void *value,
                                            int32_t pid, int32_t ppid, uint64_t stime, unsigned flags,
                                            qvi_tlv_outcome *outcome) {
  *outcome = QVI_TLV_REFUSED;
  tlvSharedSegType_t *seg = qvi_tlv_init(1);
  if (!seg) {
    qvi_log(QVI_LOG_ERR, 60, "shared memory not initialized.");
    return nullptr;
  }
  ControlBlockTLV *cb = &seg->control;
  if (length > QV_TLV_FRESH_EMPTY_LENGTH) {
    if (!(flags & QVI_TLV_UNCOUNTED)) _tlv_count_failure(cb, type);
    return nullptr;
  }
  uint64_t minlen = ((uint64_t)length + 7u) & ~(uint64_t)7u;
  // The failure's time before its length (see _tlv_arm_fail_fast).
  uint64_t entry_defrag = qv_atomic_load_acquire(&cb->lastTlvDefrag);
  bool fail_current = qv_atomic_load_acquire(&cb->tlvFailTime) == entry_defrag;
  uint64_t entry_fail_len = qv_atomic_load(&cb->tlvFailLen);

  if ((pid == 0 || stime == 0) && type != VX_TLV_DETAILS) {
    qvi_log(QVI_LOG_ERR, 60, "NULL params pid %d ppid %d stime %lld type %lld ospid %d osppid %d", (int)pid, (int)ppid,
            (long long)stime, (long long)type, (int)getpid(), (int)getppid());
    if (!(flags & QVI_TLV_UNCOUNTED)) _tlv_count_failure(cb, type);
    return nullptr;
  }

  // Fail fast: a request at least as large as one that found no room since
  // the last merge cannot succeed either.
  if (entry_fail_len != 0 && fail_current && minlen >= entry_fail_len) {
    *outcome = QVI_TLV_NO_ROOM;
    if (!(flags & QVI_TLV_UNCOUNTED)) _tlv_count_failure(cb, type);
    return nullptr;
  }

  // Below the hint no record is free with QV_TLV_HINT_MIN bytes: a search
  // for that much from the hint picks the record a search from the first
  // record would. A smaller request searches from the first record.
  uint64_t hint = qv_atomic_load_acquire(&cb->tlvFreeHint);
  _walk_state ws = {minlen >= QV_TLV_HINT_MIN ? qv_tlv_hint_record(hint) : g_tlv.first, nullptr, false};
  if (!ws.low) ws.low = g_tlv.first;
  VX_TLV_TYPE *self = from;
  // A damaged own record must not end every walk of this process.
  if (self && !qv_tlv_valid(self)) self = nullptr;
  // Below the hint there is nothing to find.
  if (self && self <= ws.low) self = nullptr;
  VX_TLV_TYPE *start = self ? self : ws.low;
  int pass = self ? 0 : 1;
  int max_pass = (flags & QVI_TLV_NO_SLEEP) ? QV_MAX_PASS_NO_SLEEP : QV_MAX_PASS;
  bool patient = (flags & (QVI_TLV_PATIENT | QVI_TLV_NO_SLEEP)) == QVI_TLV_PATIENT;

  VX_TLV_TYPE *r = nullptr;
  // Not for a claim ahead of a fork: the counter's page has been shared with
  // the child of the last fork, and the store would copy it.
  if (!(flags & QVI_TLV_UNCOUNTED)) qv_atomic_fetch_add_relaxed(&_walks, 1);
  _walk_result res =
      _tlv_alloc_walk(&r, &ws, start, pass, max_pass, patient, type, length, minlen, value, pid, ppid, stime);
  // A deletion and a merge meanwhile may have taken the hint's record into
  // the free record before it: a walk that ended at a record no longer
  // valid goes once more from the first record.
  if (res == WALK_NO_ROOM && ws.low != g_tlv.first &&
      (qv_atomic_load(&cb->tlvFreeHint) & ~QV_TLV_HINT_OFF_MASK) != (hint & ~QV_TLV_HINT_OFF_MASK)) {
    ws.low = g_tlv.first;
    if (!(flags & QVI_TLV_UNCOUNTED)) qv_atomic_fetch_add_relaxed(&_walks, 1);
    res = _tlv_alloc_walk(&r, &ws, g_tlv.first, 1, max_pass, patient, type, length, minlen, value, pid, ppid, stime);
  }
  if (res != WALK_CONTENDED) _tlv_hint_raise(cb, hint, ws, seg);
  if (res == WALK_CLAIMED) {
    // Room for the failed size clears the mark; a smaller record found a
    // smaller hole, which says nothing about the larger sizes.
    if (entry_fail_len != 0 && minlen >= entry_fail_len) qv_atomic_cas(&cb->tlvFailLen, entry_fail_len, 0);
    qv_atomic_add(&cb->tlvCreateCount, 1);
    *outcome = QVI_TLV_MADE;
    return r;
  }
  // Only a walk that found no room arms the fail-fast test: a failure in a
  // crowd of allocations says nothing about the free space, and arming on it
  // would refuse every later request of this size until the next merge.
  if (res == WALK_NO_ROOM) _tlv_arm_fail_fast(cb, entry_defrag, minlen);
  *outcome = res == WALK_NO_ROOM ? QVI_TLV_NO_ROOM : QVI_TLV_CONTENDED;
  if ((res == WALK_NO_ROOM || !(flags & QVI_TLV_RETRY_LATER)) && !(flags & QVI_TLV_UNCOUNTED))
    _tlv_count_failure(cb, type);
  return nullptr;
}
}  // namespace

QV_START_TEXT VX_TLV_TYPE *qvi_tlv_create_how(uint64_t type, size_t length, const void *value, int32_t pid,
                                              int32_t ppid, uint64_t stime, unsigned flags, qvi_tlv_outcome *outcome) {
  return _tlv_create_from(qv_atomic_load_acquire(&g_tlv.self), type, length, value, pid, ppid, stime, flags, outcome);
}

QV_START_TEXT VX_TLV_TYPE *qvi_tlv_claim_ahead(size_t length, const void *value, int32_t pid, int32_t ppid,
                                               uint64_t stime, VX_TLV_TYPE *after) {
  qvi_tlv_outcome how;
  // From the record after `after`: a walk waits a while at a record still
  // INIT, and a claim stays INIT until its child takes it.
  VX_TLV_TYPE *from = after ? qv_tlv_next(after) : nullptr;
  if (!from) from = qv_atomic_load_acquire(&g_tlv.self);
  // An INIT type is the claim's own: the record stays claimed once filled.
  return _tlv_create_from(from, VX_TLV_INIT, length, value, pid, ppid, stime,
                          QVI_TLV_NO_SLEEP | QVI_TLV_RETRY_LATER | QVI_TLV_UNCOUNTED, &how);
}

QV_FORK_TEXT bool qvi_tlv_take_claim(VX_TLV_TYPE *r, uint64_t parent_owner, int32_t pid, int32_t ppid, uint64_t stime) {
  if (!qv_atomic_cas(&r->owner.id, parent_owner, qv_tlv_owner_id(pid, ppid))) return false;
  qv_atomic_store(&r->owner.starttime, stime);
  return true;
}

QV_FORK_TEXT void qvi_tlv_publish_claim(VX_TLV_TYPE *r, uint64_t type) {
  // The daemon holds a claim as DELETE only while it compares its owner,
  // which is now ours: it stores INIT back within a few instructions.
  for (int spins = 0;; spins++) {
    uint64_t t = VX_TLV_INIT;
    if (qv_atomic_cas_acq_rel(&r->type, &t, type) || t != VX_TLV_DELETE) return;
    if (spins < 64) __builtin_ia32_pause();
    else sched_yield();
  }
}

QV_START_TEXT VX_TLV_TYPE *qvi_tlv_create_for_proc(uint64_t type, size_t length, const void *value,
                                                   TrackProcess *proc) {
  if (!proc) return nullptr;
  VX_TLV_TYPE *r = qvi_tlv_create(type, length, value, proc->id.pid, proc->id.ppid, proc->id.starttime);
  tlvSharedSegType_t *seg = qv_tlv_segment_get();
  if (!r || !seg) return r;
  uintptr_t proc_rec = (uintptr_t)proc - QV_TLV_HDR_SIZE;
  uint64_t off = (uint64_t)(proc_rec - (uintptr_t)seg) / 8;
  // Other writers set and clear bits of the flag word with atomic or/and
  // meanwhile: the offset field is replaced in one compare-and-swap.
  uint64_t f = qv_atomic_load(&r->f);
  while (!qv_atomic_cas_weak_relaxed(&r->f, &f, (f & ~QV_TLVF_PROC_OFF_MASK) | (off & QV_TLVF_PROC_OFF_MASK))) {}
  return r;
}

// First record of `type` from `from` while records are valid, below `to`
// (null: no limit) and not LOOPTOP.
namespace {
VX_TLV_TYPE *_tlv_find_segment(uint64_t type, VX_TLV_TYPE *from, VX_TLV_TYPE *to) {
  VX_TLV_TYPE *r = from;
  uint64_t len = 0;
  while (_tlv_valid_len(r, &len) && (!to || r < to)) {
    uint64_t t = qv_atomic_load(&r->type);
    if (t == VX_TLV_LOOPTOP) break;
    if (t == type) return r;
    r = (VX_TLV_TYPE *)((unsigned char *)r + QV_TLV_OVERHEAD + len);
  }
  return nullptr;
}
}  // namespace

VX_TLV_TYPE *qvi_tlv_find(uint64_t type, VX_TLV_TYPE *current, VX_TLV_TYPE *start) {
  if (!qv_tlv_segment_get()) return nullptr;
  VX_TLV_TYPE *after = nullptr;
  if (current) {
    VX_TLV_TYPE *a = _tlv_following(current);
    if (qv_tlv_valid(a)) after = a;
  }
  if (start == g_tlv.first) start = nullptr;
  if (start && start == after) return nullptr;
  if (!start) return _tlv_find_segment(type, after ? after : g_tlv.first, nullptr);
  if (after && after <= start) return _tlv_find_segment(type, after, start);
  VX_TLV_TYPE *r = _tlv_find_segment(type, after ? after : start, nullptr);
  return r ? r : _tlv_find_segment(type, g_tlv.first, start);
}

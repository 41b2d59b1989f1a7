// Segment 'X' as the daemon and the library share it: the process-local
// handle, attach and fresh layout, validation and walking of the record
// chain, deletion and merging of free records, control bits and rings.
#include <stdlib.h>
#include <sys/shm.h>
#include <time.h>
#include <unistd.h>

#include "qv_kclock.h"
#include "qv_placement.h"
#include "qv_shm_utils.h"
#include "qv_tlv.h"

using namespace qv_shm;

// In initialised data with the library's other small words: a forked
// child writes it, and a page of its own would be one more copied page.
__attribute__((section(".data.qv_hot"))) qv_tlv_handle_t g_tlv;

extern "C" {
__attribute__((visibility("default"))) detailSegType *qv_detailSeg[detailInstanceCount];
}

// Guards the attach of 'X' between the threads of one process: 0, or the pid
// of the process whose thread is attaching. A thread that finds an attach in
// progress does not wait for it; it sees no segment yet. A child forked in
// the middle of an attach finds its parent's pid and may attach itself.
namespace {
QV_START_DATA int _tlv_init_state;

bool _tlv_init_begin(void) {
  int me = (int)getpid();
  int seen = 0;
  if (qv_atomic_cas_acq_rel(&_tlv_init_state, &seen, me)) return true;
  return seen != me && qv_atomic_cas_acq_rel(&_tlv_init_state, &seen, me);
}
}  // namespace

// How long an attacher waits for a creator to finish the fresh layout.
#define QV_LAYOUT_WAIT_STEPS 200
#define QV_LAYOUT_WAIT_STEP_NS 1000000L

namespace {
inline uint64_t *_u64_at(const void *p) { return (uint64_t *)p; }

void _tlv_write_fresh_layout(tlvSharedSegType_t *seg) {
  unsigned char *base = (unsigned char *)seg;
  VX_TLV_TYPE *first = (VX_TLV_TYPE *)(base + QV_TLV_FIRST_OFFSET);
  VX_TLV_TYPE *last = (VX_TLV_TYPE *)(base + QV_TLV_LOOPTOP_OFFSET);
  qv_atomic_store(&seg->version, QV_TLV_SEG_VERSION);
  qv_atomic_store(&seg->endVal, QV_TLV_END_MARKER);
  qv_atomic_store(&first->type, VX_TLV_EMPTY);
  qv_atomic_store(&first->length, QV_TLV_FRESH_EMPTY_LENGTH);
  qv_atomic_store(&first->startVal, QV_TLV_START_MARKER);
  qv_atomic_store(_u64_at(qv_tlv_payload(first) + QV_TLV_FRESH_EMPTY_LENGTH), QV_TLV_END_MARKER);
  qv_atomic_store(&last->type, VX_TLV_LOOPTOP);
  qv_atomic_store(&last->length, 0);
  qv_atomic_store(&last->startVal, QV_TLV_START_MARKER);
  qv_atomic_store(_u64_at(qv_tlv_payload(last)), QV_TLV_END_MARKER);
  // Attachers wait for this word: everything above is visible once it is.
  qv_atomic_store_release(&seg->tlvLastOffset, QV_TLV_LOOPTOP_OFFSET);
}
}  // namespace

// Waits (bounded) until the creator of a segment has stored tlvLastOffset.
// True when it holds the only valid value: LOOPTOP always ends the segment.
// A segment of this version that the daemon has merged was laid out before
// its first merge (a merge walks the records): its merge stamp, on the
// control page every start reads anyway, spares a new process the page
// that holds tlvLastOffset.
namespace {
bool _tlv_wait_for_layout(tlvSharedSegType_t *seg) {
  if (qv_atomic_load(&seg->version) == QV_TLV_SEG_VERSION && qv_atomic_load_acquire(&seg->control.lastTlvDefrag) != 0)
    return true;
  for (int i = 0; i <= QV_LAYOUT_WAIT_STEPS; i++) {
    uint64_t off = qv_atomic_load_acquire(&seg->tlvLastOffset);
    if (off == QV_TLV_LOOPTOP_OFFSET) return true;
    if (off != 0) return false;
    struct timespec ts = {0, QV_LAYOUT_WAIT_STEP_NS};
    nanosleep(&ts, nullptr);
  }
  return false;
}
}  // namespace

namespace {
// Opens 'X' for _tlv_init_with: as qv_shm_open_size, with `ctx` for the
// opener's own use.
typedef int (*_tlv_open_fn)(int create, void **addr, void *ctx);

int _tlv_open_plain(int create, void **addr, void *) {
  return qv_shm_open_size(QV_TLV_SEG_ID, create, addr, QV_TLV_SEG_SIZE);
}

QV_START_TEXT tlvSharedSegType_t *_tlv_init_with(int createNew, _tlv_open_fn open, void *ctx) {
  tlvSharedSegType_t *seg = qv_atomic_load_acquire(&g_tlv.segment);
  if (seg) return seg;
  if (!_tlv_init_begin()) return qv_atomic_load_acquire(&g_tlv.segment);
  // Another thread may have finished its attach since the first look.
  seg = qv_atomic_load_acquire(&g_tlv.segment);
  if (seg) {
    qv_atomic_store_release(&_tlv_init_state, 0);
    return seg;
  }

  void *addr = nullptr;
  int r = open(createNew, &addr, ctx);
  if (r == 0) {
    qv_atomic_store_release(&_tlv_init_state, 0);
    return nullptr;
  }
  seg = (tlvSharedSegType_t *)addr;
  if (r == 2) {
    _tlv_write_fresh_layout(seg);
  } else if (!_tlv_wait_for_layout(seg)) {
    shmdt(addr);
    qv_atomic_store_release(&_tlv_init_state, 0);
    return nullptr;
  }
  g_tlv.first = (VX_TLV_TYPE *)((unsigned char *)seg + QV_TLV_FIRST_OFFSET);
  g_tlv.last = (VX_TLV_TYPE *)((unsigned char *)seg + QV_TLV_LOOPTOP_OFFSET);
  qv_atomic_store_release(&g_tlv.segment, seg);
  qv_atomic_store_release(&_tlv_init_state, 0);
  return seg;
}
}  // namespace

QV_START_TEXT tlvSharedSegType_t *qv_tlv_init(int createNew) {
  return _tlv_init_with(createNew, _tlv_open_plain, nullptr);
}

QV_START_TEXT tlvSharedSegType_t *qv_tlv_segment_get(void) { return qv_atomic_load_acquire(&g_tlv.segment); }

namespace qv_shm {
void _tlv_detach_handle(void) {
  tlvSharedSegType_t *seg = qv_atomic_exchange_acq_rel(&g_tlv.segment, (tlvSharedSegType_t *)nullptr);
  if (!seg) return;
  g_tlv.first = nullptr;
  g_tlv.last = nullptr;
  g_tlv.self = nullptr;
  shmdt(seg);
  qv_atomic_store_release(&_tlv_init_state, 0);
}
}  // namespace qv_shm

bool qv_shm_init(int createNew) { return qv_tlv_init(createNew) != nullptr; }

#if !QV_LIBRARY_SIDE
namespace {
// Nobody else creates 'X' before the daemon's start-up, so a layout missing
// then is never finished.
const char *_tlv_never_completed(const void *addr) {
  uint64_t off = qv_atomic_load_acquire(&((const tlvSharedSegType_t *)addr)->tlvLastOffset);
  return off == QV_TLV_LOOPTOP_OFFSET ? nullptr : "never completed";
}

struct _tlv_start {
  uid_t trusted;
  qv_shm_report_fn report;
};

int _tlv_open_at_start(int create, void **addr, void *ctx) {
  const _tlv_start *start = (const _tlv_start *)ctx;
  qv_shm_faults faults;
  int r =
      qv_shm_open_trusted(QV_TLV_SEG_ID, create, addr, QV_TLV_SEG_SIZE, start->trusted, _tlv_never_completed, &faults);
  if (faults.why && start->report) start->report(QV_TLV_SEG_ID, &faults, r);
  return r;
}
}  // namespace

bool qv_shm_init_daemon(uid_t trusted_uid, qv_shm_report_fn report) {
  // What an earlier look attached is checked again like any other.
  _tlv_detach_handle();
  _tlv_start start = {trusted_uid, report};
  return _tlv_init_with(1, _tlv_open_at_start, &start) != nullptr;
}
#endif

// ---------------------------------------------------------------------------
// Validation and walking. Lengths are read once and every derived address is
// bounded by the segment before it is dereferenced.

namespace qv_shm {
QV_FORK_TEXT bool _tlv_valid_len(const VX_TLV_TYPE *p, uint64_t *len_out) {
  tlvSharedSegType_t *seg = qv_tlv_segment_get();
  if (!seg || !p) return false;
  uintptr_t a = (uintptr_t)p;
  uintptr_t first = (uintptr_t)seg + QV_TLV_FIRST_OFFSET;
  uintptr_t last = (uintptr_t)seg + QV_TLV_LOOPTOP_OFFSET;
  if (a < first || a > last || (a & 7u) != 0) return false;
  if (qv_atomic_load(&p->startVal) != QV_TLV_START_MARKER) return false;
  uint64_t len = qv_atomic_load_acquire(&p->length);
  // A record ends where the next one starts, at LOOPTOP at the latest, so a
  // damaged length can neither leave the segment nor cover LOOPTOP.
  uint64_t room = 0;
  if (a < last) {
    if (last - a < QV_TLV_OVERHEAD) return false;
    room = (uint64_t)(last - a) - QV_TLV_OVERHEAD;
  }
  if ((len & 7u) != 0 || len > room) return false;
  if (qv_atomic_load(_u64_at((const unsigned char *)p + QV_TLV_HDR_SIZE + len)) != QV_TLV_END_MARKER) return false;
  if (len_out) *len_out = len;
  return true;
}
}  // namespace qv_shm

QV_FORK_TEXT bool qv_tlv_valid(const VX_TLV_TYPE *p) { return _tlv_valid_len(p, nullptr); }

// Address of the record that follows p by p's current length, or null when
// that would leave the chain's range.
namespace qv_shm {
VX_TLV_TYPE *_tlv_following(const VX_TLV_TYPE *p) {
  tlvSharedSegType_t *seg = qv_tlv_segment_get();
  if (!seg || !p) return nullptr;
  uintptr_t a = (uintptr_t)p;
  uintptr_t first = (uintptr_t)seg + QV_TLV_FIRST_OFFSET;
  uintptr_t last = (uintptr_t)seg + QV_TLV_LOOPTOP_OFFSET;
  if (a < first || a >= last || last - a < QV_TLV_OVERHEAD) return nullptr;
  uint64_t len = qv_atomic_load_acquire(&p->length);
  if (len > (uint64_t)(last - a) - QV_TLV_OVERHEAD) return nullptr;
  return (VX_TLV_TYPE *)(a + QV_TLV_OVERHEAD + (uintptr_t)len);
}
}  // namespace qv_shm

VX_TLV_TYPE *qv_tlv_next(const VX_TLV_TYPE *p) {
  if (!qv_tlv_segment_get()) return nullptr;
  if (!p) return qv_tlv_valid(g_tlv.first) ? g_tlv.first : nullptr;
  uint64_t type = qv_atomic_load(&p->type);
  if (type == VX_TLV_LOOPTOP || type == VX_TLV_END) return nullptr;
  VX_TLV_TYPE *q = _tlv_following(p);
  return qv_tlv_valid(q) ? q : nullptr;
}

namespace {
const char _tlvTypeStr[12][9] = {
    "END     ", "EMPTY   ", "LOOPTOP ", "DETAILS ", "DELETE  ", "FNAMES  ",
    "INIT    ", "SOCKETS ", "PROC    ", "THREAD  ", "COUNTS  ", "UNKNOWN",
};
}  // namespace

const char *qv_tlv_type_string(uint64_t type) {
  return _tlvTypeStr[type > VX_TLV_TYPE_MAX ? VX_TLV_TYPE_MAX + 1 : type];
}

// ---------------------------------------------------------------------------
// Deleting and merging.

// Free space carries no owner: an allocator writes its own right after it
// claims a record, so the owner of a record being claimed (INIT) is either 0
// (the claim has just begun) or the claimant's, never an earlier holder's.
// That is what lets the daemon tell a claim whose process has ended.
namespace {
void _tlv_clear_owner(VX_TLV_TYPE *r) {
  qv_atomic_store(&r->owner.id, 0);
  qv_atomic_store(&r->owner.starttime, 0);
}
}  // namespace

void qv_tlv_delete(VX_TLV_TYPE *p) {
  if (!p) return;
  tlvSharedSegType_t *seg = qv_tlv_segment_get();
  uintptr_t a = (uintptr_t)p;
  if (!seg || a < (uintptr_t)seg || a >= (uintptr_t)seg + QV_TLV_SEG_SIZE) {
    free(p);
    return;
  }
  if (!qv_tlv_valid(p)) return;
  uint64_t type = qv_atomic_load(&p->type);
  // INIT and DELETE belong to an allocation or a merge in progress.
  if (type < VX_TLV_DETAILS || type == VX_TLV_DELETE || type == VX_TLV_INIT) return;
  // The active bit goes first: once the type is EMPTY an allocator may claim
  // the record and write its own flag word, which must not be overwritten.
  qv_atomic_fetch_and_relaxed(&p->f, ~QV_TLVF_ACTIVE);
  // Held as DELETE while its owner is cleared (see _tlv_clear_owner).
  if (!qv_atomic_cas(&p->type, type, VX_TLV_DELETE)) return;
  // The free-space hint goes below the record before it is free, so that no
  // allocation's search can begin above free space.
  qv_tlv_hint_lower(p);
  _tlv_clear_owner(p);
  qv_atomic_store_release(&p->type, VX_TLV_EMPTY);
}

void qv_tlv_hint_lower(const VX_TLV_TYPE *p) {
  tlvSharedSegType_t *seg = qv_tlv_segment_get();
  if (!seg) return;
  uint64_t off = (uint64_t)((uintptr_t)p - (uintptr_t)seg);
  uint64_t h = qv_atomic_load(&seg->control.tlvFreeHint);
  for (;;) {
    uint64_t cur = h & QV_TLV_HINT_OFF_MASK;
    uint64_t low = cur != 0 && off < cur ? off : cur;
    uint64_t next = ((h & ~QV_TLV_HINT_OFF_MASK) + QV_TLV_HINT_GEN_ONE) | low;
    if (qv_atomic_cas_acq_rel(&seg->control.tlvFreeHint, &h, next)) return;
  }
}

QV_START_TEXT VX_TLV_TYPE *qv_tlv_hint_record(uint64_t hint) {
  tlvSharedSegType_t *seg = qv_tlv_segment_get();
  if (!seg) return nullptr;
  uint64_t off = hint & QV_TLV_HINT_OFF_MASK;
  if (off <= QV_TLV_FIRST_OFFSET || off > QV_TLV_LOOPTOP_OFFSET) return g_tlv.first;
  VX_TLV_TYPE *r = (VX_TLV_TYPE *)((unsigned char *)seg + off);
  return qv_tlv_valid(r) ? r : g_tlv.first;
}

namespace {
qv_tlv_census _census;

// Counts a free record of `len` payload bytes in the walk's census.
void _census_free(uint64_t len) {
  _census.free_records++;
  _census.free_bytes += len;
  if (len > _census.largest_free) _census.largest_free = len;
}

// Notes a record being claimed, as the walk met it.
void _census_claim(const VX_TLV_TYPE *r) {
  _census.claims++;
  if (_census.listed >= QV_TLV_CENSUS_CLAIMS) return;
  qv_tlv_claim &c = _census.claim[_census.listed++];
  c.offset = (uint64_t)((uintptr_t)r - (uintptr_t)qv_tlv_segment_get());
  c.length = qv_atomic_load(&r->length);
  c.owner_id = qv_atomic_load(&r->owner.id);
  c.starttime = qv_atomic_load(&r->owner.starttime);
}

// Makes a merged run free space again, cut into pieces of QV_TLV_FREE_MAX
// payload bytes and a last one of at most that: markers first, the type
// last, so that no allocator can claim a piece before it is whole. Walkers
// that still read the run's longer length step over the pieces to its end
// marker, which is the last piece's. A run that `grew` from records too short to hold the free-space
// hint may lie below it: the hint comes down to it first, as for a deletion.
// Returns the pieces made.
int _tlv_close_run(VX_TLV_TYPE *run, bool grew) {
  uint64_t len = qv_atomic_load(&run->length);
  if (grew && len >= QV_TLV_HINT_MIN) {
    qv_tlv_hint_lower(run);
    _census.hint_lowered++;
  }
  _tlv_clear_owner(run);
  qv_atomic_store(&run->startVal, QV_TLV_START_MARKER);
  qv_atomic_store(_u64_at(qv_tlv_payload(run) + len), QV_TLV_END_MARKER);
  int pieces = 1;
  const uint64_t piece = QV_TLV_FREE_MAX;
  while (len > QV_TLV_FREE_MAX) {
    VX_TLV_TYPE *n = (VX_TLV_TYPE *)(qv_tlv_payload(run) + piece + 8);
    len -= piece + QV_TLV_OVERHEAD;
    qv_atomic_store(&n->type, VX_TLV_DELETE);
    qv_atomic_store(&n->length, len);
    _tlv_clear_owner(n);
    qv_atomic_store(&n->f, 0);
    qv_atomic_store(_u64_at(qv_tlv_payload(run) + piece), QV_TLV_END_MARKER);
    qv_atomic_store(&n->startVal, QV_TLV_START_MARKER);
    qv_atomic_store_release(&run->length, piece);
    _census_free(piece);
    qv_atomic_store_release(&run->type, VX_TLV_EMPTY);
    run = n;
    pieces++;
  }
  _census_free(len);
  qv_atomic_store_release(&run->type, VX_TLV_EMPTY);
  return pieces;
}
}  // namespace

int qv_tlv_defrag(void) { return qv_tlv_walk_merging(nullptr, nullptr); }

int qv_tlv_walk_merging(void (*fn)(VX_TLV_TYPE *r, void *ctx), void *ctx) {
  return qv_tlv_walk_merging_ahead(fn, ctx, nullptr, 0);
}

int qv_tlv_walk_merging_ahead(void (*fn)(VX_TLV_TYPE *r, void *ctx), void *ctx, const uint32_t *ahead, size_t n) {
  tlvSharedSegType_t *seg = qv_tlv_segment_get();
  if (!seg) return 0;
  int closed = 0;
  VX_TLV_TYPE *run = nullptr;
  bool grew = false;  // the run took in a record after its first
  // The hints are loaded a batch at a time, well ahead of the walk: loads
  // with nothing between them are outstanding together, where one load per
  // record would wait for each miss in turn.
  const size_t kAhead = 32, kBatch = 16;
  size_t cursor = 0, loaded = 0;
  uint64_t sink = 0;
  _census = qv_tlv_census();
  for (VX_TLV_TYPE *r = qv_tlv_next(nullptr); r; r = qv_tlv_next(r)) {
    if (ahead) {
      uint64_t off = (uint64_t)((uintptr_t)r - (uintptr_t)seg);
      while (cursor < n && ahead[cursor] <= off) cursor++;
      if (loaded < cursor) loaded = cursor;
      if (loaded < n && loaded < cursor + kAhead) {
        size_t end = loaded + kBatch < n ? loaded + kBatch : n;
        for (; loaded < end; loaded++) {
          // The word before a record is its predecessor's end marker.
          uint64_t want = ahead[loaded];
          if (want >= QV_TLV_FIRST_OFFSET + 8 && want + 8 <= QV_TLV_SEG_SIZE && (want & 7u) == 0)
            sink += qv_atomic_load(_u64_at((const unsigned char *)seg + want - 8));
        }
      }
    }
    uint64_t type = qv_atomic_load(&r->type);
    // A run grows only while it stays one piece: free space kept in pieces
    // lets allocations go on past a piece whose claimant is off the
    // processor (or dead) between its claim and its split.
    if (type == VX_TLV_EMPTY && run &&
        qv_atomic_load(&run->length) + QV_TLV_OVERHEAD + qv_atomic_load(&r->length) > QV_TLV_FREE_MAX) {
      closed += _tlv_close_run(run, grew);
      run = nullptr;
    }
    if (type == VX_TLV_EMPTY && qv_atomic_cas(&r->type, VX_TLV_EMPTY, VX_TLV_DELETE)) {
      if (qv_atomic_load(&r->owner.id) != 0) _census.owned_free++;
      if (!run) {
        run = r;
        grew = false;
        continue;
      }
      grew = true;
      // r was valid a moment ago and is ours now, so the new run length stays
      // inside the segment.
      uint64_t len = qv_atomic_load(&run->length) + qv_atomic_load(&r->length) + QV_TLV_OVERHEAD;
      qv_atomic_store_release(&run->length, len);
      qv_atomic_store(_u64_at(qv_tlv_payload(run) + len), 0);
      qv_atomic_store(&r->startVal, 0);
      r = run;
      continue;
    }
    if (run) {
      closed += _tlv_close_run(run, grew);
      run = nullptr;
    }
    if (type == VX_TLV_INIT) _census_claim(r);
    if (fn) fn(r, ctx);
  }
  if (run) closed += _tlv_close_run(run, grew);
  _census.complete = true;
  if (closed) {
    uint64_t now = 0;
    qv_current_time(&now);
    qv_atomic_store(&seg->control.lastTlvDefrag, now);
  }
  __asm__ volatile("" : : "r"(sink));
  return closed;
}

const qv_tlv_census &qv_tlv_census_last(void) { return _census; }

bool qv_tlv_reclaim_claim(VX_TLV_TYPE *r, uint64_t owner_id, uint64_t starttime) {
  if (owner_id == 0 || !qv_tlv_valid(r)) return false;
  if (!qv_atomic_cas(&r->type, VX_TLV_INIT, VX_TLV_DELETE)) return false;
  // A change of the owner means the caller looked at another claim than
  // this one, or the claim passed on meanwhile: a record claimed for the
  // child of a fork passes from the parent to the child by a compare-and-swap
  // of the owner word, so only the same swap here may take it from its owner.
  if (qv_atomic_load(&r->owner.starttime) != starttime || !qv_atomic_cas(&r->owner.id, owner_id, 0)) {
    qv_atomic_store_release(&r->type, VX_TLV_INIT);
    return false;
  }
  qv_tlv_hint_lower(r);
  _tlv_clear_owner(r);
  qv_atomic_store(&r->f, 0);
  qv_atomic_store_release(&r->type, VX_TLV_EMPTY);
  return true;
}

VX_TLV_TYPE *qv_tlv_traverse_type(const TrackProcess *proc, uint64_t type, const VX_TLV_TYPE *after, int active_only) {
  for (VX_TLV_TYPE *r = qv_tlv_next(after); r; r = qv_tlv_next(r)) {
    if (qv_atomic_load(&r->type) != type) continue;
    if (active_only && !(qv_atomic_load(&r->f) & QV_TLVF_ACTIVE)) continue;
    if (proc) {
      uint64_t id = qv_atomic_load(&r->owner.id);
      if (qv_tlv_owner_pid(id) != proc->id.pid) continue;
      if (proc->id.ppid != 0 && qv_tlv_owner_ppid(id) != proc->id.ppid) continue;
      if (proc->id.starttime != 0 && qv_atomic_load(&r->owner.starttime) != proc->id.starttime) continue;
    }
    return r;
  }
  return nullptr;
}

uint64_t *qv_lastAgentShmHarvestTimeAddr(void) {
  tlvSharedSegType_t *seg = qv_tlv_segment_get();
  return seg ? &seg->control.lastAgentShmHarvestTime : nullptr;
}

// ---------------------------------------------------------------------------
// Control bits.

bool qv_testFeatureBit(int f) {
  tlvSharedSegType_t *seg = qv_tlv_segment_get();
  if (!seg || f < 0 || f / 64 > 3) return false;
  return (qv_atomic_load(&seg->control.feature_bits[f / 64]) & (1ULL << (f % 64))) != 0;
}

bool qv_setFeatureBit(int f, int on) {
  tlvSharedSegType_t *seg = qv_tlv_segment_get();
  if (!seg || f < 0 || f / 64 > 3) return false;
  uint64_t bit = 1ULL << (f % 64);
  if (on) qv_atomic_or(&seg->control.feature_bits[f / 64], bit);
  else qv_atomic_and(&seg->control.feature_bits[f / 64], ~bit);
  return true;
}

// Ring of a ring feature (5 to 8), or VX_DETAIL_ID_UNKNOWN.
namespace {
int _feature_ring(int f) {
  switch (f) {
    case VX_CONTROL_SOCK_DETAIL:
    case VX_CONTROL_FILE_DETAIL: return VX_DETAIL_ID_EVENT;
    case VX_CONTROL_LOG_URL: return VX_DETAIL_ID_URL;
    case VX_CONTROL_LOG_SQL: return VX_DETAIL_ID_SQL;
    default: return VX_DETAIL_ID_UNKNOWN;
  }
}

inline detailSegType *_ring(int id) { return qv_atomic_load_acquire(&qv_detailSeg[id]); }
}  // namespace

QV_START_TEXT bool qv_control_is_enabled(int f) {
  if (f == VX_CONTROL_UNKNOWN || f == VX_CONTROL_MAX) return false;
  int id = _feature_ring(f);
  if (id == VX_DETAIL_ID_UNKNOWN) return qv_testFeatureBit(f);
  if (!qv_testFeatureBit(f)) return false;
  if (_ring(id)) return true;
  return qv_details_start(id, QV_DETAIL_SEG_ID_BASE + id);
}

bool qv_control_set_enabled(int f, int on) {
  if (f == VX_CONTROL_UNKNOWN || f == VX_CONTROL_MAX) return false;
  int id = _feature_ring(f);
  if (id == VX_DETAIL_ID_UNKNOWN) return qv_setFeatureBit(f, on);
  if (on && !_ring(id)) qv_details_start(id, QV_DETAIL_SEG_ID_BASE + id);
  bool changed = qv_setFeatureBit(f, on);
  return _ring(id) != nullptr && changed;
}

QV_START_TEXT bool qv_shm_flag_tsc_no_good(void) { return qv_control_is_enabled(VX_CONTROL_TSC_NOGOOD); }
bool qv_shm_flag_svc_verbose(void) { return qv_control_is_enabled(VX_CONTROL_SVC_VERBOSE); }
bool qv_shm_flag_lib_log(void) { return qv_control_is_enabled(VX_CONTROL_LIB_LOG); }

// ---------------------------------------------------------------------------
// Rings.

bool qv_details_start(int id, int shmSegNum) {
  if (id < 0 || id >= detailInstanceCount) return false;
  if (_ring(id)) return true;
  void *addr = nullptr;
  int r = qv_shm_open_size(shmSegNum, QV_LIBRARY_SIDE ? 0 : 1, &addr, QV_DETAIL_SEG_SIZE);
  if (r == 0) return false;
  detailSegType *ring = (detailSegType *)addr;
  if (r == 2) {
    qv_atomic_store(&ring->minOff, 0);
    qv_atomic_store(&ring->tailOff, 0);
    qv_atomic_store(&ring->headOff, 0);
    // Writers take a ring with maxOff 0 as not ready yet.
    qv_atomic_store_release(&ring->maxOff, QV_DETAIL_MAX_OFF);
  }
  detailSegType *expected = nullptr;
  if (!qv_atomic_cas_acq_rel(&qv_detailSeg[id], &expected, ring)) shmdt(addr);  // another thread attached it first
  return true;
}

int qv_counts_add(const VX_TLV_TYPE *r, uint64_t proc_id, uint64_t *sums) {
  uint64_t len = qv_atomic_load(&r->length);
  if (len < QV_COUNTS_HEAD) return 0;
  const TrackCounts *h = (const TrackCounts *)qv_tlv_payload(const_cast<VX_TLV_TYPE *>(r));
  uint64_t id = qv_atomic_load_acquire(&h->procId);
  if (id == 0 || proc_id == 0) return 0;
  if (id != proc_id) return id < proc_id ? -1 : 0;
  uint64_t first = qv_atomic_load(&h->first), n = qv_atomic_load(&h->slots);
  if (first < QV_COUNTS_HEAD || first > len || first % 8 != 0 || n > (len - first) / sizeof(TrackCountSlot)) return 0;
  const TrackCountSlot *slot = (const TrackCountSlot *)((const unsigned char *)h + first);
  for (uint64_t i = 0; i < n; i++)
    for (int k = 0; k < QV_CNT_KINDS; k++) sums[k] += qv_atomic_load(&slot[i].v[k]);
  return 1;
}

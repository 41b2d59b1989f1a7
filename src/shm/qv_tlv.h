// The chain of TLV records in segment 'X': attach, walk, validate, delete
// and merge (names beginning qv_tlv_, daemon and library), and the lock-free
// allocator and searches of the library (names beginning qvi_tlv_).
//
// A record changes hands only by compare-and-swap on its `type` word. Every
// address is checked against the attached segment before it is read, so a
// damaged chain ends walks and fails allocations; it never faults.
//
// Segments are created exclusively: of two creators at once, the loser attaches
// the winner's segment. A segment of another size is refused; an attacher of
// 'X' waits at most about 200 ms for the creator to publish the layout (LOOPTOP
// offset, stored last) and refuses any other LOOPTOP offset. Every record
// address and length is bounded by the segment and LOOPTOP and must be 8-byte
// aligned before it is read through.
//
// Allocation: a record is checked again after it is won and given back when the
// view was out of date. A loser retries at the same record once the winner
// published its split (at most 64 times); a pass that met allocations in
// progress is repeated after a yield or short sleep, up to 16 passes and about
// 15 ms, so a crowd of starting processes loses no records and no allocation
// waits without bound. Only an allocation that found no room arms the fail-fast
// test. Deletion clears the active bit before the type becomes EMPTY and never
// deletes a record being allocated or merged; a merged run gets its markers
// back before it becomes EMPTY. Payloads are written with word-sized atomic
// stores, since walkers with an old view may read them as headers.
// lastAgentShmHarvestTime is accessed with the atomic helpers; a stamp later
// than now gives an interval of 0.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "track.h"

// Process-local handle of the attached segment 'X'.
struct qv_tlv_handle_t {
  tlvSharedSegType_t *segment;  // attached segment, or null
  VX_TLV_TYPE *first;           // first record, segment + 4120
  VX_TLV_TYPE *last;            // the LOOPTOP record
  VX_TLV_TYPE *self;            // this process's own PROC record (library)
};
extern qv_tlv_handle_t g_tlv;

// ---------------------------------------------------------------------------
// Both sides.

// Attaches segment 'X', creating and laying it out when `createNew` and it
// does not exist. Returns the segment or null; later calls return the handle
// already held. A segment still being laid out by its creator is waited for a
// bounded time; one of the wrong size or with a bad LOOPTOP offset is refused.
tlvSharedSegType_t *qv_tlv_init(int createNew);

// The attached segment or null.
tlvSharedSegType_t *qv_tlv_segment_get(void);

// True when p lies between the first and the LOOPTOP record, is 8-aligned,
// carries the start marker, and its end marker (inside the segment) holds
// the end marker value.
bool qv_tlv_valid(const VX_TLV_TYPE *p);

// Next valid record after p (the first record for null), or null at LOOPTOP,
// at an END record, or before a record that is not valid.
VX_TLV_TYPE *qv_tlv_next(const VX_TLV_TYPE *p);

// Name of a type code ("EMPTY   " and so on, blank-padded to 8 characters);
// "UNKNOWN" above VX_TLV_TYPE_MAX.
const char *qv_tlv_type_string(uint64_t type);

// Frees a record: one outside segment 'X' is the caller's heap copy and goes
// back to the heap; a valid shared record of type DETAILS, FNAMES, SOCKETS,
// PROC or THREAD (and codes above 9) becomes EMPTY with `active` and its
// owner cleared (held as DELETE meanwhile). END, EMPTY, LOOPTOP and records
// being allocated or merged are left alone.
void qv_tlv_delete(VX_TLV_TYPE *p);

// Lowers the free-space hint to p when it lies above, and counts a deletion
// in it; called before a record becomes free.
void qv_tlv_hint_lower(const VX_TLV_TYPE *p);

// The record a hint value points at when it is valid, else the first record
// (null when 'X' is not attached).
VX_TLV_TYPE *qv_tlv_hint_record(uint64_t hint);

// Merges runs of adjacent EMPTY records (daemon), into pieces as above, and
// clears their owners. Stamps lastTlvDefrag when it met any free record.
// Returns the number of free records it left.
int qv_tlv_defrag(void);

// qv_tlv_defrag and a walk in one pass over the chain: calls fn(r, ctx) for
// every valid record that is not free (LOOPTOP and END included), after the
// run of free records before it is closed. fn may delete records; one freed
// behind the walk is merged at the next pass. Returns the free records it
// left. Fills the census (qv_tlv_census_last).
int qv_tlv_walk_merging(void (*fn)(VX_TLV_TYPE *r, void *ctx), void *ctx);

// The same walk, given the ascending segment offsets of the records a
// previous walk met (`ahead`, n of them): while at a record it asks the
// processor for those a few places further on, so that the cache and TLB
// misses of a chain of thousands of records overlap instead of following
// one another. The offsets are only hints: any may be stale.
int qv_tlv_walk_merging_ahead(void (*fn)(VX_TLV_TYPE *r, void *ctx), void *ctx, const uint32_t *ahead, size_t n);

// Free space as the merge keeps it: runs of free records are merged into
// one record of at most QV_TLV_FREE_MAX payload bytes, and a longer one (the
// fresh segment's) is cut into pieces of that size. A claimant stopped or
// killed between its claim and its split then holds one piece (1.25% of the
// segment); the others' allocations go on to the next. The largest record
// the library makes is about 33 KiB.
#define QV_TLV_FREE_MAX (128u * 1024u)

// A record being claimed (INIT), as the last merging walk met it.
struct qv_tlv_claim {
  uint64_t offset;     // from the segment's start
  uint64_t length;     // its payload length then
  uint64_t owner_id;   // 0 while the claimant has not yet written its owner
  uint64_t starttime;  // the claimant's start time, once written
};
#define QV_TLV_CENSUS_CLAIMS 32
// What the last merging walk (qv_tlv_walk_merging*) found: the free records
// it closed and the records being claimed.
struct qv_tlv_census {
  bool complete = false;      // a walk ran to its end
  uint64_t free_records = 0;  // free records the merge left
  uint64_t free_bytes = 0;    // their payload bytes
  uint64_t largest_free = 0;  // the largest one's payload bytes
  // Free records met with an owner: freed by an earlier release, which kept
  // the owner of free space.
  uint64_t owned_free = 0;
  // Merged runs that brought the free-space hint down, each counted in the
  // hint's upper half as a deletion is.
  uint64_t hint_lowered = 0;
  uint64_t claims = 0;  // records met in INIT
  uint64_t listed = 0;  // of them, listed in `claim`
  qv_tlv_claim claim[QV_TLV_CENSUS_CLAIMS];
};
const qv_tlv_census &qv_tlv_census_last(void);

// Returns the claimed (INIT) record r to the free space when its owner still
// reads (owner_id, starttime), the values the caller found to belong to a
// process that has ended. False when r is no longer that claim. Never call
// it for a claim whose owner may be alive: it may still write the record.
bool qv_tlv_reclaim_claim(VX_TLV_TYPE *r, uint64_t owner_id, uint64_t starttime);

// Next record of `type` after `after` (null: from the beginning) owned by
// `proc` when given (pid; ppid and start time unless 0 in proc), and active
// when `active_only`; null when none.
VX_TLV_TYPE *qv_tlv_traverse_type(const TrackProcess *proc, uint64_t type, const VX_TLV_TYPE *after, int active_only);

// Address of lastAgentShmHarvestTime, or null when 'X' is not attached.
uint64_t *qv_lastAgentShmHarvestTimeAddr(void);

// ---------------------------------------------------------------------------
// Library side.

tlvSharedSegType_t *qvi_tlv_init(int createNew);
bool qvi_tlv_valid(const VX_TLV_TYPE *p);
VX_TLV_TYPE *qvi_tlv_next(const VX_TLV_TYPE *p);

// qvi_tlv_init; true when segment 'X' is attached afterwards.
bool qvi_shm_init(int createNew);

// Detaches segment 'X' and clears the handle.
void qvi_tlv_detach_segment(void);

// Detaches every attached ring (clearing its qv_detailSeg slot) and 'X'.
void qvi_shm_close(void);

// Records this process's own PROC record (null after fork), where later
// allocations start their search.
void qvi_tlv_proc_new(VX_TLV_TYPE *new_self);

// Allocates a record of `type` with a `length`-byte payload copied from
// `value` (zeros for null), owned by (pid, ppid, stime); the type is stored
// last, `active` stays clear. Null when the segment is missing, the owner is
// missing (pid or stime 0, unless DETAILS), the segment is full, or the chain
// is damaged. Never blocks: at most 16 passes over the chain, about 15 ms of
// pauses in all when other allocations are in flight (longer only for
// QVI_TLV_PATIENT).
VX_TLV_TYPE *qvi_tlv_create(uint64_t type, size_t length, const void *value, int32_t pid, int32_t ppid, uint64_t stime);

// How an allocation ended.
enum qvi_tlv_outcome {
  QVI_TLV_MADE,
  QVI_TLV_REFUSED,    // no segment, no owner, or larger than any record
  QVI_TLV_NO_ROOM,    // the segment is full (or the chain damaged)
  QVI_TLV_CONTENDED,  // gave up behind allocations or merges in progress
};
// The caller tries again later: a failure in a crowd is not counted.
#define QVI_TLV_RETRY_LATER 1u
// Called from a wrapped call: passes are separated by yields only, never by
// sleeps, so the call is not held up by more than a few yields.
#define QVI_TLV_NO_SLEEP 2u
// Neither a failure nor the walk is counted: the caller falls back to an
// allocation that is, and writes none of its own pages.
#define QVI_TLV_UNCOUNTED 4u
// A process's own record at its start, which no later call may retry: out of
// passes behind the claim of a whole run of free space not yet split (a fresh
// segment's), the search goes on while that claimant runs or waits for a
// processor, up to 10 s. Not with QVI_TLV_NO_SLEEP.
#define QVI_TLV_PATIENT 8u

// qvi_tlv_create with `flags` (QVI_TLV_*) that also tells how it ended.
VX_TLV_TYPE *qvi_tlv_create_how(uint64_t type, size_t length, const void *value, int32_t pid, int32_t ppid,
                                uint64_t stime, unsigned flags, qvi_tlv_outcome *outcome);

// A record claimed ahead for the child of a fork: claimed as INIT by the
// parent (owner `parent_owner` with start time `stime`, the payload filled
// from `value`) and left INIT. The parent clears the owner's start time just
// before its fork and gives the record back with qv_tlv_reclaim_claim when
// the fork fails. Null when no record was claimed (uncounted). The search
// for room begins after `after` (default: at the process's own record), as
// the child's own would begin at its record.
VX_TLV_TYPE *qvi_tlv_claim_ahead(size_t length, const void *value, int32_t pid, int32_t ppid, uint64_t stime,
                                 VX_TLV_TYPE *after = nullptr);

// The child's side: takes the record from its parent by a compare-and-swap of
// the owner word from `parent_owner` to (pid, ppid), then writes its own start
// time. False when the daemon gave the record back first (the parent ended):
// the record is not the child's, and nothing of it was written.
bool qvi_tlv_take_claim(VX_TLV_TYPE *r, uint64_t parent_owner, int32_t pid, int32_t ppid, uint64_t stime);

// Stores the final type of a record taken with qvi_tlv_take_claim, waiting
// out the daemon's brief hold (DELETE) of a claim it found passing on.
void qvi_tlv_publish_claim(VX_TLV_TYPE *r, uint64_t type);

// Counts a record of `type` that could not be made (when a caller that
// asked for QVI_TLV_RETRY_LATER gives up).
void qvi_tlv_count_lost(uint64_t type);

// Walks of the chain this process's allocations have made (a request the
// fail-fast test refuses makes none).
uint64_t qvi_tlv_walks(void);

// qvi_tlv_create owned by the process of `proc` (the payload of its PROC
// record), with `proc_off` pointing back at that record. Null for null proc.
VX_TLV_TYPE *qvi_tlv_create_for_proc(uint64_t type, size_t length, const void *value, TrackProcess *proc);

// Circular search for the next record of `type` after `current`, from just
// after `start` (the own PROC record) round to `start`; null when none or
// when the circle is closed. Owners are not compared.
VX_TLV_TYPE *qvi_tlv_find(uint64_t type, VX_TLV_TYPE *current, VX_TLV_TYPE *start);

// Adds one to procCreateCount and returns the new value (0 when 'X' is not
// attached).
uint64_t qvi_get_unique_proc_id(void);

// The records of one kind that this process created, so that it can tell
// what it holds without walking the chain (which would touch every page of
// the segment). Process-local, lock-free and async-signal-safe; a forked
// child clears its copy. A record the daemon freed, or whose place was
// reused, drops out at the next look.
#define QVI_HELD_MAX 64
struct qvi_held_records {
  VX_TLV_TYPE *rec[QVI_HELD_MAX];
  int overflow;  // a record could not be listed: only a walk tells
};

// Lists a record this process has just created.
void qvi_held_add(qvi_held_records *h, VX_TLV_TYPE *r);
// Forgets every record (a forked child holds none of its parent's).
void qvi_held_clear(qvi_held_records *h);

// Calls fn(rec) for every listed record that is still valid, of `type`, and
// `mine`; the others leave the list. False when the list is incomplete, so
// the caller must walk the chain instead.
template <typename Mine, typename Fn>
bool qvi_held_each(qvi_held_records *h, uint64_t type, Mine mine, Fn fn) {
  for (VX_TLV_TYPE *&slot : h->rec) {
    VX_TLV_TYPE *r = qv_atomic_load_acquire(&slot);
    if (!r) continue;
    if (qvi_tlv_valid(r) && qv_atomic_load(&r->type) == type && mine(r)) {
      fn(r);
      continue;
    }
    VX_TLV_TYPE *expected = r;
    qv_atomic_cas_acq_rel(&slot, &expected, (VX_TLV_TYPE *)nullptr);
  }
  return !qv_atomic_load(&h->overflow);
}

// ---------------------------------------------------------------------------
// Shared by the two sides' sources; not for other modules.

// qv_tlv_valid that also gives the length it read (read once, so the caller
// steps by the same value that was checked).
namespace qv_shm {
bool _tlv_valid_len(const VX_TLV_TYPE *p, uint64_t *len_out);
}  // namespace qv_shm
// p + 56 + p's length when that stays within the chain's range, else null.
namespace qv_shm {
VX_TLV_TYPE *_tlv_following(const VX_TLV_TYPE *p);
}  // namespace qv_shm
// Detaches 'X' and clears g_tlv.
namespace qv_shm {
void _tlv_detach_handle(void);
}  // namespace qv_shm

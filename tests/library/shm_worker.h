// One monitored process's share of the concurrency tests, written without
// libstdc++ so that the 64-bit test children and the 32-bit helper program
// run the very same code against one segment 'X': create an own PROC record,
// then allocate, fill, check and free records, some freed by the process
// itself and some handed to the daemon-side thread by a mark in the payload.
#pragma once

#include <sched.h>
#include <stdint.h>
#include <time.h>
#include <unistd.h>

#include "qv_tlv.h"

// Word 0 of a payload whose owner is done with it; the daemon-side thread
// deletes such records. Its high half is larger than any pid.
#define SHM_WORKER_RELEASED 0xF1A9F1A9F1A9F1A9ULL
#define SHM_WORKER_MIX 0x9E3779B97F4A7C15ULL

// Exit codes of a worker; 0 is success.
enum {
  SHM_WORKER_OK = 0,
  SHM_WORKER_NO_SEGMENT = 10,
  SHM_WORKER_NO_PROC = 11,
  SHM_WORKER_NOTHING_ALLOCATED = 12,
  SHM_WORKER_BAD_RECORD = 13,
  SHM_WORKER_OVERWRITTEN = 14,
};

// Payload word 0 is the tag: pid, number of pattern words and a counter.
static inline uint64_t shm_worker_tag(int32_t pid, uint32_t nwords, uint32_t counter) {
  return ((uint64_t)(uint32_t)pid << 32) | ((uint64_t)(nwords & 0xFFFFu) << 16) | (counter & 0xFFFFu);
}
static inline uint32_t shm_worker_tag_words(uint64_t tag) { return (uint32_t)(tag >> 16) & 0xFFFFu; }

// A deadline `seconds` ahead on the monotonic clock, and whether it has
// passed: the waits of this code and of the 32-bit helper end on the
// clock, as the tests' own do (they link no test library), never after a
// count of tries, which an idle processor runs through at once.
static inline struct timespec shm_worker_deadline(int seconds) {
  struct timespec d;
  clock_gettime(CLOCK_MONOTONIC, &d);
  d.tv_sec += seconds;
  return d;
}
static inline int shm_worker_passed(const struct timespec *d) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec > d->tv_sec || (now.tv_sec == d->tv_sec && now.tv_nsec >= d->tv_nsec);
}

static inline uint64_t *shm_worker_words(VX_TLV_TYPE *r) { return (uint64_t *)qv_tlv_payload(r); }

static inline void shm_worker_fill(VX_TLV_TYPE *r, uint64_t tag) {
  uint64_t *w = shm_worker_words(r);
  uint32_t n = shm_worker_tag_words(tag);
  for (uint32_t k = 1; k < n; k++) __atomic_store_n(&w[k], tag ^ (k * SHM_WORKER_MIX), __ATOMIC_RELAXED);
  __atomic_store_n(&w[0], tag, __ATOMIC_RELEASE);
}

// True when the pattern that word 0 announces is intact.
static inline bool shm_worker_intact(VX_TLV_TYPE *r) {
  uint64_t *w = shm_worker_words(r);
  uint64_t tag = __atomic_load_n(&w[0], __ATOMIC_ACQUIRE);
  uint32_t n = shm_worker_tag_words(tag);
  if ((uint64_t)n * 8 > __atomic_load_n(&r->length, __ATOMIC_RELAXED)) return false;
  for (uint32_t k = 1; k < n; k++)
    if (__atomic_load_n(&w[k], __ATOMIC_RELAXED) != (tag ^ (k * SHM_WORKER_MIX))) return false;
  return true;
}

static inline uint32_t shm_worker_rand(uint32_t *state) {
  *state ^= *state << 13;
  *state ^= *state >> 17;
  *state ^= *state << 5;
  return *state;
}

struct shm_worker_slot {
  VX_TLV_TYPE *rec;
  uint64_t tag;
  uint64_t type;
};

// Runs `iterations` steps; returns one of the exit codes above.
static inline int shm_worker_run(uint32_t seed, int iterations) {
  if (!qvi_tlv_init(0)) return SHM_WORKER_NO_SEGMENT;
  int32_t pid = (int32_t)getpid();
  int32_t ppid = (int32_t)getppid();
  uint64_t stime = 1000000u + (uint64_t)pid;
  uint64_t owner = qv_tlv_owner_id(pid, ppid);
  uint32_t rnd = seed ? seed : 1u;

  qvi_tlv_proc_new(nullptr);
  // The other workers may hold the whole segment for a moment, until the
  // daemon-side thread frees what they hand back.
  const struct timespec until = shm_worker_deadline(30);
  VX_TLV_TYPE *proc = nullptr;
  while (!(proc = qvi_tlv_create(VX_TLV_PROC, sizeof(TrackProcess), nullptr, pid, ppid, stime)) &&
         !shm_worker_passed(&until))
    sched_yield();
  if (!proc) return SHM_WORKER_NO_PROC;
  TrackProcess *tp = (TrackProcess *)qv_tlv_payload(proc);
  tp->id.pid = pid;
  tp->id.ppid = ppid;
  tp->id.starttime = stime;
  if (sizeof(void *) == 4) tp->flags |= QV_PROCF_IS_32ON64;
  qv_atomic_or(&proc->f, QV_TLVF_ACTIVE);
  qvi_tlv_proc_new(proc);
  uint64_t proc_off = (uint64_t)((uintptr_t)proc - (uintptr_t)qv_tlv_segment_get()) / 8;

  struct shm_worker_slot live[24];
  int nlive = 0;
  int allocated = 0;
  uint32_t counter = 0;
  for (int i = 0; i < iterations; i++) {
    bool alloc = nlive == 0 || (nlive < 24 && shm_worker_rand(&rnd) % 3 != 0);
    if (alloc) {
      uint32_t nwords = 1 + shm_worker_rand(&rnd) % 256;
      size_t size = (size_t)nwords * 8 - shm_worker_rand(&rnd) % 8;
      uint64_t type = (shm_worker_rand(&rnd) & 1) ? VX_TLV_SOCKETS : VX_TLV_FNAMES;
      VX_TLV_TYPE *r = qvi_tlv_create_for_proc(type, size, nullptr, tp);
      if (!r) {
        sched_yield();
        continue;
      }
      if (__atomic_load_n(&r->type, __ATOMIC_ACQUIRE) != type || r->owner.id != owner || r->owner.starttime != stime ||
          r->length < nwords * 8u || (r->f & QV_TLVF_PROC_OFF_MASK) != proc_off)
        return SHM_WORKER_BAD_RECORD;
      uint64_t tag = shm_worker_tag(pid, nwords, ++counter);
      shm_worker_fill(r, tag);
      qv_atomic_or(&r->f, QV_TLVF_ACTIVE);
      live[nlive].rec = r;
      live[nlive].tag = tag;
      live[nlive].type = type;
      nlive++;
      allocated++;
      continue;
    }
    int k = (int)(shm_worker_rand(&rnd) % (uint32_t)nlive);
    VX_TLV_TYPE *r = live[k].rec;
    if (__atomic_load_n(&r->type, __ATOMIC_ACQUIRE) != live[k].type || r->owner.id != owner ||
        shm_worker_words(r)[0] != live[k].tag || !shm_worker_intact(r))
      return SHM_WORKER_OVERWRITTEN;
    if (shm_worker_rand(&rnd) & 1) qv_tlv_delete(r);
    else __atomic_store_n(&shm_worker_words(r)[0], SHM_WORKER_RELEASED, __ATOMIC_RELEASE);
    live[k] = live[--nlive];
  }
  // The records still held stay behind, like those of a process that exits;
  // the test checks them once every worker is gone.
  for (int k = 0; k < nlive; k++)
    if (shm_worker_words(live[k].rec)[0] != live[k].tag || !shm_worker_intact(live[k].rec))
      return SHM_WORKER_OVERWRITTEN;
  return allocated > 0 ? SHM_WORKER_OK : SHM_WORKER_NOTHING_ALLOCATED;
}

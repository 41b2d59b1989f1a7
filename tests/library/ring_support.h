// A detail ring for tests: either process memory (unit tests) or a System V
// segment that forked writers share, laid out the way the daemon creates
// one, and a reader that consumes records the way a careful ring reader does:
// it waits for a record's `active` byte, takes the record, clears its bytes
// (so that stale bytes never look like a finished record on the next lap)
// and only then moves tailOff on, with release.
#pragma once

#include <stdint.h>
#include <string.h>
#include <sys/shm.h>

#include <string>
#include <vector>

#include "qv_details.h"
#include "qv_shm_utils.h"

namespace ring_test {

struct Record {
  uint64_t offset;
  uint64_t type;
  uint64_t length;
  int32_t pid, ppid;
  uint64_t starttime;
  std::string payload;
};

inline unsigned char *data_of(detailSegType *seg) { return (unsigned char *)seg + sizeof(detailSegType); }

inline void init_header(detailSegType *seg) {
  memset(seg, 0, sizeof *seg);
  seg->u.reserved = QV_DETAIL_SEG_VERSION;
  seg->maxOff = QV_DETAIL_MAX_OFF;
}

// A ring in this process's memory, installed as qv_detailSeg[id] for the
// fixture's lifetime.
class HeapRing {
 public:
  explicit HeapRing(int id) : id_(id), mem_(QV_DETAIL_SEG_SIZE / 8, 0) {
    seg_ = (detailSegType *)mem_.data();
    init_header(seg_);
    qv_detailSeg[id_] = seg_;
  }
  ~HeapRing() { qv_detailSeg[id_] = nullptr; }
  detailSegType *seg() { return seg_; }

 private:
  int id_;
  std::vector<uint64_t> mem_;
  detailSegType *seg_;
};

// A ring in a private System V segment (children of fork share it),
// installed as qv_detailSeg[id].
class ShmRing {
 public:
  explicit ShmRing(int id) : id_(id) {
    shmid_ = shmget(IPC_PRIVATE, QV_DETAIL_SEG_SIZE, IPC_CREAT | 0600);
    if (shmid_ < 0) return;
    void *p = shmat(shmid_, nullptr, 0);
    shmctl(shmid_, IPC_RMID, nullptr);  // goes away with the last detach
    if (p == (void *)-1) return;
    seg_ = (detailSegType *)p;
    init_header(seg_);
    qv_detailSeg[id_] = seg_;
  }
  ~ShmRing() {
    qv_detailSeg[id_] = nullptr;
    if (seg_) shmdt(seg_);
  }
  detailSegType *seg() { return seg_; }

 private:
  int id_;
  int shmid_ = -1;
  detailSegType *seg_ = nullptr;
};

inline bool record_active(const unsigned char *rec) {
  return __atomic_load_n(rec + QV_DETAIL_ACTIVE_BYTE, __ATOMIC_ACQUIRE) == QV_DETAIL_ACTIVE_VALUE;
}

// Reads the header and payload of the record at offset `off` (no checks).
inline Record read_record(detailSegType *seg, uint64_t off) {
  const unsigned char *rec = data_of(seg) + off;
  Record r;
  r.offset = off;
  memcpy(&r.type, rec + 8, 8);
  memcpy(&r.length, rec + 16, 8);
  memcpy(&r.pid, rec + 24, 4);
  memcpy(&r.ppid, rec + 28, 4);
  memcpy(&r.starttime, rec + 32, 8);
  if (r.offset + QV_DETAIL_REC_HDR + r.length <= QV_DETAIL_DATA_SIZE)
    r.payload.assign((const char *)rec + QV_DETAIL_REC_HDR, r.length);
  return r;
}

enum class Step { kEmpty, kPending, kRecord, kWrapped, kBroken };

// Takes one record at the tail. kPending: the record at the tail is claimed
// but not yet finished.
inline Step take(detailSegType *seg, Record *out, std::string *why) {
  uint64_t t = qv_atomic_load(&seg->tailOff);
  uint64_t h = qv_atomic_load_acquire(&seg->headOff);
  if (t == h) return Step::kEmpty;
  unsigned char *rec = data_of(seg) + t;
  if (!record_active(rec)) return Step::kPending;
  uint64_t start;
  memcpy(&start, rec, 8);
  Record r = read_record(seg, t);
  if (start != QV_TLV_START_MARKER) {
    *why = "bad start marker at " + std::to_string(t);
    return Step::kBroken;
  }
  if (r.type == VX_TLV_DETAILS_LOOP) {
    memset(rec, 0, QV_DETAIL_REC_HDR);
    qv_atomic_store_release(&seg->tailOff, qv_atomic_load(&seg->minOff));
    return Step::kWrapped;
  }
  if (t + QV_DETAIL_REC_HDR + r.length > qv_atomic_load(&seg->maxOff)) {
    *why = "record beyond maxOff at " + std::to_string(t);
    return Step::kBroken;
  }
  *out = r;
  memset(rec, 0, QV_DETAIL_REC_HDR + r.length);
  qv_atomic_store_release(&seg->tailOff, t + QV_DETAIL_REC_HDR + r.length);
  return Step::kRecord;
}

// Every finished record from tail to head (the ring is left consumed).
inline std::vector<Record> drain(detailSegType *seg) {
  std::vector<Record> out;
  std::string why;
  for (;;) {
    Record r;
    Step s = take(seg, &r, &why);
    if (s == Step::kRecord) out.push_back(r);
    else if (s != Step::kWrapped) break;
  }
  return out;
}

}  // namespace ring_test

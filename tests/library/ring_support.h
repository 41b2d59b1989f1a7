// A detail ring for tests: either process memory (unit tests) or a System V
// segment that forked writers share, laid out the way the daemon creates
// one, read with the daemon's own ring reader.
#pragma once

#include <stdint.h>
#include <string.h>
#include <sys/shm.h>
#include <time.h>

#include <string>
#include <vector>

#include "qv_detail_ring_reader.h"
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

inline uint64_t now_us() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000 + (uint64_t)ts.tv_nsec / 1000;
}

// The daemon's reader of one ring, taking one record at a time. kPending:
// the record at the tail is claimed but not yet finished.
class Reader {
 public:
  explicit Reader(int ring) { qv_ring_reader_init(&r_, ring); }
  ~Reader() { qv_ring_reader_free(&r_); }
  Reader(const Reader &) = delete;
  Reader &operator=(const Reader &) = delete;

  Step take(detailSegType *seg, Record *out, std::string *why) {
    qv_ring_record rec;
    switch (qv_ring_take(&r_, seg, now_us(), &rec)) {
      case qv_ring_step::empty: return Step::kEmpty;
      case qv_ring_step::pending: return Step::kPending;
      case qv_ring_step::wrapped: return Step::kWrapped;
      case qv_ring_step::unusable: *why = "ring header unusable"; return Step::kBroken;
      case qv_ring_step::broken:
        *why = std::string(qv_ring_fault_text(r_.fault)) + " at " + std::to_string(r_.fault_off);
        return Step::kBroken;
      case qv_ring_step::record: break;
    }
    out->offset = rec.offset;
    out->type = rec.type;
    out->length = rec.length;
    out->pid = rec.pid;
    out->ppid = rec.ppid;
    out->starttime = 0;
    out->payload.assign((const char *)rec.payload, rec.length);
    qv_ring_consume(&r_, seg, &rec);
    return Step::kRecord;
  }
  const qv_ring_reader &state() const { return r_; }

 private:
  qv_ring_reader r_;
};

// The id under which `seg` is installed in qv_detailSeg, else -1.
inline int ring_id_of(detailSegType *seg) {
  for (int id = 0; id < detailInstanceCount; id++)
    if (qv_detailSeg[id] == seg) return id;
  return -1;
}

// Every finished record from tail to head (the ring is left consumed).
// `ring` says which record types belong (-1: the id `seg` is installed as).
inline std::vector<Record> drain(detailSegType *seg, int ring = -1) {
  if (ring < 0) ring = ring_id_of(seg);
  std::vector<Record> out;
  std::string why;
  Reader reader(ring);
  for (;;) {
    Record r;
    Step s = reader.take(seg, &r, &why);
    if (s == Step::kRecord) out.push_back(r);
    else if (s != Step::kWrapped) break;
  }
  return out;
}

}  // namespace ring_test

// Test helpers for the socket tables: a process record for the test process,
// loopback sockets, and a stand-in for the daemon's side of the writer-word
// protocol (claim, harvest, release or delete).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <vector>

#include "qv_shm_utils.h"
#include "qv_socket.h"
#include "qv_tlv.h"

namespace socket_test {

inline uint64_t now_us_1601() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return ((uint64_t)tv.tv_sec + 11644473600ULL) * 1000000ULL + (uint64_t)tv.tv_usec;
}

// Attaches (creating) segment 'X', forgets the library's socket state and
// makes a PROC record for this process started `age_s` seconds ago.
inline TrackProcess *make_process(int age_s = 1) {
  if (!qvi_tlv_init(1)) return nullptr;
  stlv_cache_clean(0);
  qvi_sd_caches_clear();
  for (size_t w = 0; w < QV_SOCKLIST_WORDS; w++) g_socklist[w] = 0;
  uint64_t start = now_us_1601() - (uint64_t)age_s * 1000000ULL;
  VX_TLV_TYPE *rec = qvi_tlv_create(VX_TLV_PROC, sizeof(TrackProcess), nullptr, getpid(), getppid(), start);
  if (!rec) return nullptr;
  TrackProcess *p = (TrackProcess *)qv_tlv_payload(rec);
  p->id.pid = getpid();
  p->id.ppid = getppid();
  p->id.starttime = start;
  qv_atomic_or(&rec->f, QV_TLVF_ACTIVE);
  qvi_tlv_proc_new(rec);
  return p;
}

inline VX_TLV_TYPE *record_of(TrackProcess *p) { return (VX_TLV_TYPE *)((char *)p - QV_TLV_HDR_SIZE); }

// This process's SOCKETS records in chain order.
inline std::vector<VX_TLV_TYPE *> tables_of(const TrackProcess *p) {
  std::vector<VX_TLV_TYPE *> out;
  for (VX_TLV_TYPE *r = qv_tlv_next(nullptr); r; r = qv_tlv_next(r))
    if (qv_atomic_load(&r->type) == VX_TLV_SOCKETS && qv_tlv_owner_pid(qv_atomic_load(&r->owner.id)) == p->id.pid &&
        qv_atomic_load(&r->owner.starttime) == p->id.starttime)
      out.push_back(r);
  return out;
}

inline TrackSocketExtended *table(VX_TLV_TYPE *r) { return (TrackSocketExtended *)qv_tlv_payload(r); }

// The slots that lie in a SOCKETS record: its count, bounded by its length.
struct slot_range {
  TrackSocket *b, *e;
  TrackSocket *begin() const { return b; }
  TrackSocket *end() const { return e; }
};
inline slot_range slots_of(VX_TLV_TYPE *r) {
  TrackSocket *b = table(r)->sockets;
  return {b, b + qv_sock_table_count(r)};
}
// Every slot of a process's tables.
inline std::vector<TrackSocket *> slots_of(const TrackProcess *p) {
  std::vector<TrackSocket *> out;
  for (VX_TLV_TYPE *r : tables_of(p))
    for (TrackSocket &s : slots_of(r)) out.push_back(&s);
  return out;
}

inline uint32_t writer_of(VX_TLV_TYPE *r) { return __atomic_load_n(&table(r)->flags.writer, __ATOMIC_ACQUIRE); }

inline uint32_t field(const TrackSocket *s, uint32_t mask, uint32_t shift) {
  return qv_sockf_get(__atomic_load_n(&s->flag, __ATOMIC_RELAXED), mask, shift);
}
inline uint32_t status(const TrackSocket *s) { return field(s, QV_SOCKF_STATUS_MASK, QV_SOCKF_STATUS_SHIFT); }
inline uint32_t role(const TrackSocket *s) { return field(s, QV_SOCKF_CLISER_MASK, QV_SOCKF_CLISER_SHIFT); }
inline uint32_t type(const TrackSocket *s) { return field(s, QV_SOCKF_TYPE_MASK, QV_SOCKF_TYPE_SHIFT); }

inline struct sockaddr_in loopback(int port = 0) {
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

inline int port_of(int fd) {
  struct sockaddr_in a;
  socklen_t l = sizeof a;
  getsockname(fd, (struct sockaddr *)&a, &l);
  return ntohs(a.sin_port);
}

// A UDP socket bound to 127.0.0.1 on a free port.
inline int udp_socket() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a = loopback();
  bind(fd, (struct sockaddr *)&a, sizeof a);
  return fd;
}

// A connected loopback TCP pair; *listener keeps the listening socket.
inline bool tcp_pair(int *client, int *server, int *listener) {
  *listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a = loopback();
  if (bind(*listener, (struct sockaddr *)&a, sizeof a) != 0 || listen(*listener, 8) != 0) return false;
  a = loopback(port_of(*listener));
  *client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (connect(*client, (struct sockaddr *)&a, sizeof a) != 0) return false;
  *server = accept4(*listener, nullptr, nullptr, SOCK_CLOEXEC);
  return *server >= 0;
}

// The daemon's side, as its harvest does it: claim the table when it has no
// writer, take (and reset) every slot's counters, free closed slots, then
// delete a claimed table that is all free or hand it back.
struct Harvest {
  uint64_t bytes_rd = 0, bytes_wr = 0;
  int claimed = 0, deleted = 0, freed = 0;
};

inline void clear_closed_slot(TrackSocket *s) {
  __atomic_store_n(&s->flag, 0u, __ATOMIC_RELAXED);
  uint64_t *w = (uint64_t *)((char *)s + 8);
  for (size_t i = 0; i < (sizeof(TrackSocket) - 8) / 8; i++) __atomic_store_n(&w[i], (uint64_t)0, __ATOMIC_RELAXED);
  __atomic_store_n(&s->sd, (int32_t)QV_SD_FREE, __ATOMIC_RELEASE);
}

inline void harvest_table(VX_TLV_TYPE *rec, Harvest *h) {
  TrackSocketExtended *t = table(rec);
  uint32_t idle = QV_SOCK_WRITER_BASE;
  bool claimed = __atomic_compare_exchange_n(&t->flags.writer, &idle, QV_SOCK_WRITER_CLAIMED, false, __ATOMIC_ACQ_REL,
                                             __ATOMIC_ACQUIRE);
  h->claimed += claimed;
  uint64_t free_slots = 0;
  for (auto &s : slots_of(rec)) {
    if (__atomic_load_n(&s.sd, __ATOMIC_ACQUIRE) == QV_SD_FREE) {
      free_slots++;
      continue;
    }
    h->bytes_rd += __atomic_exchange_n(&s.sio.bytesRd, (uint64_t)0, __ATOMIC_RELAXED);
    h->bytes_wr += __atomic_exchange_n(&s.sio.bytesWr, (uint64_t)0, __ATOMIC_RELAXED);
    uint32_t f = __atomic_load_n(&s.flag, __ATOMIC_ACQUIRE);
    if (qv_sockf_get(f, QV_SOCKF_STATUS_MASK, QV_SOCKF_STATUS_SHIFT) == VX_SOCK_CLOSED) {
      clear_closed_slot(&s);
      free_slots++;
      h->freed++;
    }
  }
  if (!claimed) return;
  if (free_slots == qv_sock_table_count(rec)) {
    qv_tlv_delete(rec);
    h->deleted++;
  } else {
    __atomic_store_n(&t->flags.writer, QV_SOCK_WRITER_BASE, __ATOMIC_RELEASE);
  }
}

inline void harvest_process(const TrackProcess *p, Harvest *h) {
  for (VX_TLV_TYPE *r : tables_of(p)) harvest_table(r, h);
  tlvSharedSegType_t *seg = qv_tlv_segment_get();
  qv_atomic_add(&seg->control.lastAgentShmHarvestTime, 1);
}

// The owner of the latest process record made for `pid`, or of none ({0, 0}).
// Records of earlier processes stay in the segment, and once pids wrap round
// one of them may carry the same pid.
inline tlvOwner_t latest_owner(int pid) {
  tlvOwner_t owner{0, 0};
  uint64_t made = 0;
  for (VX_TLV_TYPE *r = qv_tlv_next(nullptr); r; r = qv_tlv_next(r)) {
    if (qv_atomic_load(&r->type) != VX_TLV_PROC || qv_tlv_owner_pid(r->owner.id) != pid) continue;
    const TrackProcess *p = (const TrackProcess *)qv_tlv_payload(r);
    if (owner.id == 0 || p->uname.fields.procCreateCount > made) {
      owner = {r->owner.id, r->owner.starttime};
      made = p->uname.fields.procCreateCount;
    }
  }
  return owner;
}

// Whether `r` belongs to the process `owner` names (from latest_owner()).
inline bool owned_by(const VX_TLV_TYPE *r, const tlvOwner_t &owner) {
  return owner.id != 0 && r->owner.id == owner.id && r->owner.starttime == owner.starttime;
}

// The socket slots of every SOCKETS record of the latest process with `pid`
// (a copy), read from segment 'X' attached afresh.
inline std::vector<TrackSocket> socket_slots(int pid) {
  std::vector<TrackSocket> out;
  qvi_tlv_detach_segment();
  if (!qv_tlv_init(0)) return out;
  tlvOwner_t owner = latest_owner(pid);
  for (VX_TLV_TYPE *r = qv_tlv_next(nullptr); r; r = qv_tlv_next(r)) {
    if (qv_atomic_load(&r->type) != VX_TLV_SOCKETS || !owned_by(r, owner)) continue;
    const TrackSocketExtended *t = (const TrackSocketExtended *)qv_tlv_payload(r);
    for (uint64_t i = 0; i < qv_sock_table_count(r); i++)
      if (t->sockets[i].sd != QV_SD_FREE) out.push_back(t->sockets[i]);
  }
  return out;
}

}  // namespace socket_test

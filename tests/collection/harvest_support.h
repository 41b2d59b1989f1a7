// Records built on the heap for the harvest tests: exactly as long as the
// header says, so that the sanitizer build catches any read past a table.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "qv_filename.h"
#include "qv_socket.h"
#include "track.h"

namespace harvest_test {

struct free_deleter {
  void operator()(void *p) const { std::free(p); }
};
using record_ptr = std::unique_ptr<VX_TLV_TYPE, free_deleter>;

inline record_ptr make_record(uint64_t type, uint64_t length, int32_t pid = 4242,
                              uint64_t start = 13000000000000000ULL) {
  auto *r = static_cast<VX_TLV_TYPE *>(std::calloc(1, QV_TLV_HDR_SIZE + length));
  r->startVal = QV_TLV_START_MARKER;
  r->type = type;
  r->length = length;
  r->owner.id = qv_tlv_owner_id(pid, 1);
  r->owner.starttime = start;
  r->f = QV_TLVF_ACTIVE;
  return record_ptr(r);
}

inline TrackSocketExtended *sock_table(VX_TLV_TYPE *r) {
  return reinterpret_cast<TrackSocketExtended *>(qv_tlv_payload(r));
}

// A SOCKETS record of `slots` free slots (in a buffer of the largest table,
// so that the compiler sees no access beyond it).
inline record_ptr make_sock_record(uint64_t slots = 100) {
  record_ptr r = make_record(VX_TLV_SOCKETS, sizeof(TrackSocketExtended));
  r->length = qv_sock_table_bytes(slots);
  TrackSocketExtended *t = sock_table(r.get());
  t->flags.writer = QV_SOCK_WRITER_BASE;
  t->count = slots;
  for (uint64_t i = 0; i < slots; i++) t->sockets[i].sd = QV_SD_FREE;
  return r;
}

inline void set_ipv4(SockAddr *a, const char *ip, uint16_t port) {
  a->addr.in4.sin_family = AF_INET;
  a->addr.in4.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a->addr.in4.sin_addr);
}

inline SockFlags flags_of(uint32_t type, uint32_t status, uint32_t cliser, uint32_t method = 0, uint32_t extra = 0) {
  SockFlags f = extra;
  f = qv_sockf_with(f, QV_SOCKF_TYPE_MASK, QV_SOCKF_TYPE_SHIFT, type);
  f = qv_sockf_with(f, QV_SOCKF_STATUS_MASK, QV_SOCKF_STATUS_SHIFT, status);
  f = qv_sockf_with(f, QV_SOCKF_CLISER_MASK, QV_SOCKF_CLISER_SHIFT, cliser);
  f = qv_sockf_with(f, QV_SOCKF_METHOD_MASK, QV_SOCKF_METHOD_SHIFT, method);
  return f;
}

inline void set_time64(qv_shm_timeval *t, int64_t sec, int64_t usec) {
  t->allbits[0] = t->allbits[1] = 0;
  t->w64.tv_sec = sec;
  t->w64.tv_usec = usec;
}
inline void set_time32(qv_shm_timeval *t, int32_t sec, int32_t usec) {
  t->allbits[0] = t->allbits[1] = 0;
  t->w32.tv_sec = sec;
  t->w32.tv_usec = usec;
}

// 100 ns since 1601 of a Unix time.
inline uint64_t win100ns(int64_t sec, int64_t usec) {
  return ((uint64_t)sec + 11644473600ULL) * 10000000ULL + (uint64_t)usec * 10;
}

inline TrackFilesExtended_t *fnames_table(VX_TLV_TYPE *r) {
  return reinterpret_cast<TrackFilesExtended_t *>(qv_tlv_payload(r));
}

// An FNAMES record of `count` free entries of `size`-byte name slots; the
// record's length can be cut short by `shortfall` bytes.
inline record_ptr make_fnames_record(uint64_t count, uint64_t size, uint64_t shortfall = 0) {
  uint64_t len = qv_fnames_payload_size(count, size) - shortfall;
  record_ptr r = make_record(VX_TLV_FNAMES, len);
  TrackFilesExtended_t *t = fnames_table(r.get());
  t->flags.writer = QV_FNAMES_WRITER_BASE;
  t->entrycount = count;
  t->entrysize = size;
  if (shortfall == 0)
    for (uint64_t i = 0; i < count; i++) qv_fnames_entry(t, i)->fd = QV_FFD_FREE;
  return r;
}

inline void set_entry(TrackFilesExtended_t *t, uint64_t i, VX_FileFD fd, FileFlags flags, const std::string &name) {
  FileEntryHdr *e = qv_fnames_entry(t, i);
  e->fd = fd;
  e->flag = flags;
  std::memset(qv_fnames_entry_name(e), 0, t->entrysize);
  std::memcpy(qv_fnames_entry_name(e), name.data(), std::min<size_t>(name.size(), t->entrysize - 1));
}

}  // namespace harvest_test

#include "qv_shm_dump.h"

#include <arpa/inet.h>
#include <string.h>
#include <time.h>

#include <cstdlib>
#include <map>
#include <utility>
#include <vector>

#include "qv_details.h"
#include "qv_filename.h"
#include "qv_tlv.h"
#include "qv_utils.h"

namespace {

constexpr uint64_t kSegSize = QV_TLV_SEG_SIZE;
constexpr uint64_t kFirst = QV_TLV_FIRST_OFFSET;
constexpr int kTypeSlots = 50;

// A 10 MiB segment image; every read is bounded by it and goes through a
// copy, so damaged lengths and unaligned records cannot fault.
struct SegView {
  const unsigned char *base;

  // Copies up to `avail` bytes at `off` into `dst` (dst_size bytes, the rest
  // zeroed), never past the segment.
  void copy(void *dst, size_t dst_size, uint64_t off, uint64_t avail) const {
    memset(dst, 0, dst_size);
    if (off >= kSegSize) return;
    uint64_t n = dst_size;
    if (n > avail) n = avail;
    if (n > kSegSize - off) n = kSegSize - off;
    memcpy(dst, base + off, n);
  }
  uint64_t u64(uint64_t off) const {
    uint64_t v = 0;
    copy(&v, sizeof v, off, sizeof v);
    return v;
  }
};

struct PidTotals {
  uint64_t records = 0;
  uint64_t bytes = 0;
};

// Key of a process's records: owner pid and start time, as the harvest
// groups them.
using OwnerKey = std::pair<int32_t, uint64_t>;

// Slot sums of one COUNTS record and the process record number it names.
struct CountSums {
  uint64_t proc_id;
  uint64_t v[QV_CNT_KINDS];
};

struct DumpState {
  uint64_t type_count[kTypeSlots] = {};
  uint64_t type_bytes[kTypeSlots] = {};
  int tlv_count = 0;
  uint32_t name_count = 0;
  uint64_t name_len = 0;
  uint64_t total = 0;
  std::map<int32_t, PidTotals> pids;
  std::map<OwnerKey, std::vector<CountSums>> counts;  // gathered before the records are printed
};

const char *const kFeatureNames[10] = {"Unknown",     "SVC-verbose", "Lib-verbose", "FileIgnore", "TSC-No-Good",
                                       "Sock-detail", "File-detail", "URL-log",     "SQL-log",    "Max"};

// The LOOPTOP offset the walk may trust: the stored one when a LOOPTOP
// header fits there, else the fixed position at the end of the segment.
uint64_t _looptop_bound(const SegView &s) {
  uint64_t last = s.u64(offsetof(tlvSharedSegType_t, tlvLastOffset));
  if (last < kFirst || last > kSegSize - QV_TLV_OVERHEAD) return QV_TLV_LOOPTOP_OFFSET;
  return last;
}

// The validity test of the record chain, on the image: between the first
// and the LOOPTOP record, 8-aligned, both markers in place inside the segment.
bool _valid(const SegView &s, uint64_t off, const VX_TLV_TYPE &h, uint64_t last) {
  if (off < kFirst || off > last || off % 8 != 0) return false;
  if (h.startVal != QV_TLV_START_MARKER) return false;
  if (h.length > kSegSize || off + QV_TLV_HDR_SIZE + h.length + 8 > kSegSize) return false;
  return s.u64(off + QV_TLV_HDR_SIZE + h.length) == QV_TLV_END_MARKER;
}

// The head and slots of a COUNTS record, bounded by its length as the
// harvest bounds them; false when they do not fit.
bool _counts_of(const SegView &s, uint64_t poff, uint64_t avail, TrackCounts *head, uint64_t *slots) {
  s.copy(head, sizeof *head, poff, avail);
  if (avail < QV_COUNTS_HEAD) return false;
  uint64_t first = head->first, n = head->slots;
  if (first < QV_COUNTS_HEAD || first > avail || first % 8 != 0 || n > (avail - first) / sizeof(TrackCountSlot))
    return false;
  *slots = n;
  return true;
}

void _counts_lines(FILE *f, const SegView &s, uint64_t poff, uint64_t avail) {
  TrackCounts head;
  uint64_t n = 0;
  bool fits = _counts_of(s, poff, avail, &head, &n);
  fprintf(f, "\t\t\tTLV-Counts procCount: %lu slots: %lu\n", (unsigned long)head.procId, (unsigned long)head.slots);
  if (!fits) {
    fprintf(f, "\t\t\t\tCorrupt TLV\n");
    return;
  }
  for (uint64_t i = 0; i < n; i++) {
    TrackCountSlot slot;
    s.copy(&slot, sizeof slot, poff + head.first + i * sizeof slot, sizeof slot);
    fprintf(f, "\t\t\t\tslot[%lu] tid: %lu fio.rd: %lu fio.wr: %lu tio.rd: %lu tio.wr: %lu recv: %lu send: %lu\n",
            (unsigned long)i, (unsigned long)slot.owner, (unsigned long)slot.v[QV_CNT_FILE_RD],
            (unsigned long)slot.v[QV_CNT_FILE_WR], (unsigned long)slot.v[QV_CNT_SOCK_RD],
            (unsigned long)slot.v[QV_CNT_SOCK_WR], (unsigned long)slot.v[QV_CNT_SOCK_RCV],
            (unsigned long)slot.v[QV_CNT_SOCK_SND]);
  }
}

// Remembers the slot sums of a COUNTS record for its process's totals.
void _gather_counts(const SegView &s, uint64_t off, const VX_TLV_TYPE &h, uint64_t avail, DumpState &st) {
  TrackCounts head;
  uint64_t n = 0;
  if (!_counts_of(s, off + QV_TLV_HDR_SIZE, avail, &head, &n) || head.procId == 0) return;
  CountSums c = {head.procId, {}};
  for (uint64_t i = 0; i < n; i++) {
    TrackCountSlot slot;
    s.copy(&slot, sizeof slot, off + QV_TLV_HDR_SIZE + head.first + i * sizeof slot, sizeof slot);
    for (int k = 0; k < QV_CNT_KINDS; k++) c.v[k] += slot.v[k];
  }
  st.counts[OwnerKey(qv_tlv_owner_pid(h.owner.id), h.owner.starttime)].push_back(c);
}

void _proc_lines(FILE *f, const SegView &s, uint64_t poff, uint64_t avail, const VX_TLV_TYPE &h, const DumpState &st) {
  TrackProcess p;
  s.copy(&p, sizeof p, poff, avail);
  fprintf(f, "\t\t\tpid: %d ppid: %d flags: 0x%lX\n\t\t\tname: %.*s\n", p.id.pid, p.id.ppid, (unsigned long)p.flags,
          (int)strnlen(p.id.name, sizeof p.id.name), p.id.name);
  if (p.flags & QV_PROCF_SNAPSHOT) fprintf(f, "\t\t\tSnapshot\n");
  const TrackUnameExtended_t &u = p.uname;
  fprintf(f, "\t\t\tTLV-Unames (%ld)\n", (long)(poff + offsetof(TrackProcess, uname)));
  fprintf(f, "\t\t\texittime: %lX\n", (unsigned long)u.fields.exittime);
  fprintf(f, "\t\t\tusertime: %lX\n", (unsigned long)u.fields.usertimeAtExit);
  fprintf(f, "\t\t\tsystime: %lX\n", (unsigned long)u.fields.systemtimeAtExit);
  fprintf(f, "\t\t\tlibver: %u\n", qv_get_libver(&p));
  fprintf(f, "\t\t\tuname: %.*s\n", (int)strnlen(u.name, sizeof u.name), u.name);
  fprintf(f, "\t\t\tcmdline: %.*s\n", (int)strnlen(u.cmdline, sizeof u.cmdline), u.cmdline);
  fprintf(f, "\t\t\tprocCount: %lu\n", (unsigned long)u.fields.procCreateCount);
  fprintf(f, "\t\t\ttransactions count: %lu\n", (unsigned long)p.transactions.count);
  fprintf(f, "\t\t\t\tsend_num: %lu\n", (unsigned long)p.transactions.send_num);
  fprintf(f, "\t\t\t\trecv_num: %lu\n", (unsigned long)p.transactions.recv_num);
  fprintf(f, "\t\t\t\ttio.bytesread: %lu\n", (unsigned long)p.transactions.tio.bytesRd);
  fprintf(f, "\t\t\t\ttio.byteswrit: %lu\n", (unsigned long)p.transactions.tio.bytesWr);
  fprintf(f, "\t\t\tfio.bytesread: %lu\n", (unsigned long)p.fio.bytesRd);
  fprintf(f, "\t\t\tfio.byteswrit: %lu\n", (unsigned long)p.fio.bytesWr);
  // What the harvest reports: the record's own counts and the slots of
  // every COUNTS record that names this record.
  uint64_t sums[QV_CNT_KINDS] = {
      p.fio.bytesRd,           p.fio.bytesWr,          p.transactions.tio.bytesRd, p.transactions.tio.bytesWr,
      p.transactions.recv_num, p.transactions.send_num};
  auto it = st.counts.find(OwnerKey(qv_tlv_owner_pid(h.owner.id), h.owner.starttime));
  if (it != st.counts.end())
    for (const CountSums &c : it->second)
      if (c.proc_id == u.fields.procCreateCount)
        for (int k = 0; k < QV_CNT_KINDS; k++) sums[k] += c.v[k];
  fprintf(f, "\t\t\ttotals: fio.rd: %lu fio.wr: %lu tio.rd: %lu tio.wr: %lu recv: %lu send: %lu\n",
          (unsigned long)sums[QV_CNT_FILE_RD], (unsigned long)sums[QV_CNT_FILE_WR], (unsigned long)sums[QV_CNT_SOCK_RD],
          (unsigned long)sums[QV_CNT_SOCK_WR], (unsigned long)sums[QV_CNT_SOCK_RCV],
          (unsigned long)sums[QV_CNT_SOCK_SND]);
}

void _sock_flag_words(FILE *f, uint32_t fl) {
  struct Field {
    uint32_t mask, shift;
    const char *one, *two;
  } fields[] = {
      {QV_SOCKF_TYPE_MASK, QV_SOCKF_TYPE_SHIFT, "TCP ", "UDP "},
      {QV_SOCKF_STATUS_MASK, QV_SOCKF_STATUS_SHIFT, "Open ", "Closed "},
      {QV_SOCKF_SAVER_MASK, QV_SOCKF_SAVER_SHIFT, "S4 ", "S6 "},
      {QV_SOCKF_PAVER_MASK, QV_SOCKF_PAVER_SHIFT, "P4 ", "P6 "},
      {QV_SOCKF_CLISER_MASK, QV_SOCKF_CLISER_SHIFT, "Client ", "Server "},
      {QV_SOCKF_METHOD_MASK, QV_SOCKF_METHOD_SHIFT, "Connect ", "Bind/Accept "},
  };
  for (const Field &x : fields) {
    uint32_t v = qv_sockf_get(fl, x.mask, x.shift);
    if (v == 1) fputs(x.one, f);
    if (v == 2) fputs(x.two, f);
  }
}

void _sockets_lines(FILE *f, const SegView &s, uint64_t poff, uint64_t avail) {
  struct {
    socketFlags flags;
    uint64_t count;
  } hdr;
  s.copy(&hdr, sizeof hdr, poff, avail);
  fprintf(f, "\t\t\tTLV-Sockets (0x%lx)\n", (unsigned long)poff);
  fprintf(f, "\t\t\tflags: 0x%lx count: 0x%lX\n", (unsigned long)hdr.flags.writer, (unsigned long)hdr.count);
  uint64_t fit = avail < 16 ? 0 : (avail - 16) / sizeof(TrackSocket);
  uint64_t n = hdr.count < fit ? hdr.count : fit;
  for (uint64_t i = 0; i < n; i++) {
    TrackSocket slot;
    s.copy(&slot, sizeof slot, poff + 16 + i * sizeof(TrackSocket), sizeof slot);
    if (slot.sd == QV_SD_FREE) continue;
    char local[QV_SADDR_LEN + 16], peer[QV_SADDR_LEN + 16];
    qv_ipaddr_fill(&slot.sa, local, sizeof local);
    qv_ipaddr_fill(&slot.pa, peer, sizeof peer);
    fprintf(f, "\t\t\tsd: %d, tid: %lu", slot.sd, (unsigned long)slot.threadID);
    fprintf(f, " flags: 0x%x (", slot.flag);
    _sock_flag_words(f, slot.flag);
    fprintf(f, ") %s:%d -> %s:%d\n", local, ntohs(slot.sa.addr.in4.sin_port), peer, ntohs(slot.pa.addr.in4.sin_port));
    fprintf(f, "\t\t\t\trd: %lu", (unsigned long)slot.sio.bytesRd);
    fprintf(f, " wr: %lu", (unsigned long)slot.sio.bytesWr);
    fprintf(f, " resp: %u\n", slot.num_resps);
  }
}

void _fnames_lines(FILE *f, const SegView &s, uint64_t poff, uint64_t len, uint64_t avail, DumpState &st) {
  TrackFilesExtended_t hdr;
  s.copy(&hdr, sizeof hdr, poff, avail);
  fprintf(f, "\t\t\tTLV-Filenames (%ld)\n", (long)poff);
  fprintf(f, "\t\t\tflags: 0x%lx\n", (unsigned long)hdr.flags.writer);
  fprintf(f, "\t\t\tmax size: %lu\n\t\t\tmax count: %lu\n", (unsigned long)hdr.entrysize,
          (unsigned long)hdr.entrycount);
  // The table must fill the record (up to 55 bytes of allocation slack) and
  // lie wholly inside the segment; counts are compared without overflow.
  uint64_t step = 16 + hdr.entrysize;
  bool fits = hdr.entrysize <= len && avail == len && len >= QV_FNAMES_HDR_SIZE &&
              hdr.entrycount <= (len - QV_FNAMES_HDR_SIZE) / step;
  uint64_t need = fits ? qv_fnames_payload_size(hdr.entrycount, hdr.entrysize) : 0;
  if (!fits || len - need >= 56) {
    fprintf(f, "\t\t\t\tCorrupt TLV\n");
    return;
  }
  int listed = 0;
  for (uint64_t i = 0; i < hdr.entrycount; i++) {
    uint64_t eoff = poff + QV_FNAMES_HDR_SIZE + i * step;
    FileEntryHdr e;
    s.copy(&e, sizeof e, eoff, sizeof e);
    if (e.fd == QV_FFD_FREE) continue;
    const char *name = (const char *)s.base + eoff + sizeof e;
    int nl = (int)strnlen(name, hdr.entrysize);
    if (qv_ffd_generated(e.fd))
      fprintf(f, "\t\t\t\tfile[%lu:%lu", (unsigned long)qv_ffd_tid(e.fd), (unsigned long)qv_ffd_fd32(e.fd));
    else fprintf(f, "\t\t\t\tfile[%lu", (unsigned long)qv_ffd_fd32(e.fd));
    fprintf(f, "]:\t0x%lX\t%.*s\n", (unsigned long)e.flag, nl, name);
    listed++;
    st.name_count++;
    st.name_len += (uint64_t)nl;
  }
  fprintf(f, "\t\t\tcount: %d\n", listed);
}

void _payload_lines(FILE *f, const SegView &s, uint64_t off, const VX_TLV_TYPE &h, uint64_t len, DumpState &st) {
  uint64_t type = h.type;
  uint64_t poff = off + QV_TLV_HDR_SIZE;
  uint64_t room = kSegSize - poff;
  uint64_t avail = len < room ? len : room;
  switch (type) {
    case VX_TLV_END: fprintf(f, "\t\t\tTLV-END!\n"); break;
    case VX_TLV_DETAILS: {
      uint64_t w[5];
      s.copy(w, sizeof w, poff, avail);
      fprintf(f, "\t\t\tTLV-Details\n");
      fprintf(f, "\t\t\theadOff: %lu\n", (unsigned long)w[1]);
      fprintf(f, "\t\t\ttailOff: %lu\n", (unsigned long)w[2]);
      fprintf(f, "\t\t\tminOff: %lu\n", (unsigned long)w[3]);
      fprintf(f, "\t\t\tmaxOff: %lu\n", (unsigned long)w[4]);
      break;
    }
    case VX_TLV_THREAD: {
      struct {
        int32_t tid;
        int32_t pad;
        uint64_t flags;
      } t;
      s.copy(&t, sizeof t, poff, avail);
      fprintf(f, "\t\t\ttid: %d flags: 0x%lX\n", t.tid, (unsigned long)t.flags);
      break;
    }
    case VX_TLV_PROC: _proc_lines(f, s, poff, avail, h, st); break;
    case VX_TLV_COUNTS: _counts_lines(f, s, poff, avail); break;
    case VX_TLV_SOCKETS: _sockets_lines(f, s, poff, avail); break;
    case VX_TLV_FNAMES: _fnames_lines(f, s, poff, len, avail, st); break;
    default: break;
  }
}

}  // namespace

const char *qv_ipaddr_fill(const SockAddr *addr, char *buf, size_t size) {
  if (buf == nullptr || size == 0) return buf;
  buf[0] = 0;
  if (addr == nullptr) return buf;
  size_t stored = strnlen(addr->saddr, sizeof addr->saddr);
  if (stored > 0) {
    size_t n = stored < size - 1 ? stored : size - 1;
    memcpy(buf, addr->saddr, n);
    buf[n] = 0;
    return buf;
  }
  // The 32-byte address union, copied out so that the text conversion may
  // read it as any of its forms.
  detailLogAddr a = {};
  memcpy(&a, &addr->addr, sizeof addr->addr);
  qv_sock_to_saddr(&a, buf, size);
  return buf;
}

void qv_shm_dump_control_decode(FILE *stream, uint64_t bits, int verbose) {
  for (int i = 0; i < 10; i++) {
    bool on = (bits >> i) & 1;
    if (verbose) fprintf(stream, "\t%s = %s\n", kFeatureNames[i], on ? "Enabled" : "Disabled");
    else if (on) fprintf(stream, "%s ", kFeatureNames[i]);
  }
}

void qv_shm_dump_control(FILE *stream, const ControlBlockTLV *control) {
  ControlBlockTLV c;
  memcpy(&c, control, sizeof c);
  fprintf(stream, "Control (%p)\n", (const void *)control);
  fprintf(stream, "\tcontrol code bits: 0x%lX\n", (unsigned long)c.feature_bits[0]);
  qv_shm_dump_control_decode(stream, c.feature_bits[0], 1);
  fprintf(stream, "\tlastAgentShmHarvestTime = %lu\n", (unsigned long)c.lastAgentShmHarvestTime);
  fprintf(stream, "\tlastTlvDefrag = %lu\n", (unsigned long)c.lastTlvDefrag);
  fprintf(stream, "\ttlvFailCount = %lu\n", (unsigned long)c.tlvFailCount);
  fprintf(stream, "\ttlvFailTime = %lu\n", (unsigned long)c.tlvFailTime);
  fprintf(stream, "\ttlvFailLen = %lu\n", (unsigned long)c.tlvFailLen);
  fprintf(stream, "\ttlvCreateCount = %lu\n", (unsigned long)c.tlvCreateCount);
  fprintf(stream, "\tprocCreateCount = %lu\n", (unsigned long)c.procCreateCount);
  fprintf(stream, "\n");
}

void qv_shm_dump_tlv_details(FILE *stream, const void *segment, int brief) {
  if (segment == nullptr) {
    fprintf(stream, "Extended shared memory segment not present\n");
    return;
  }
  SegView s{(const unsigned char *)segment};
  if (!brief) qv_shm_dump_control(stream, (const ControlBlockTLV *)(s.base + offsetof(tlvSharedSegType_t, control)));

  DumpState st;
  const uint64_t last = _looptop_bound(s);
  // A process's totals need the COUNTS records that follow it: they are
  // gathered in a first walk over the valid part of the chain.
  for (uint64_t off = kFirst; !brief && off >= kFirst && off <= last;) {
    VX_TLV_TYPE h;
    s.copy(&h, sizeof h, off, sizeof h);
    if (!_valid(s, off, h, last) || h.type == VX_TLV_END || h.type == VX_TLV_LOOPTOP) break;
    if (h.type == VX_TLV_COUNTS) _gather_counts(s, off, h, h.length, st);
    off += QV_TLV_OVERHEAD + h.length;
  }
  uint64_t off = kFirst;
  while (off >= kFirst && off <= last) {
    VX_TLV_TYPE h;
    s.copy(&h, sizeof h, off, sizeof h);
    uint64_t len = h.length;
    st.total += QV_TLV_OVERHEAD + len;
    if (!_valid(s, off, h, last)) fprintf(stream, "Corrupt TLV\n");
    uint64_t type = h.type;
    if (type == VX_TLV_END || type > VX_TLV_TYPE_MAX) {
      fprintf(stream, "aborting dump due to tlv(%zu) type=%lu/0x%lx\n", (size_t)off, (unsigned long)type,
              (unsigned long)type);
      agent_utils::qv_raw_dump(stream, "tlv details tlv issue", s.base + off, QV_TLV_OVERHEAD);
      break;
    }
    uint64_t span = QV_TLV_OVERHEAD + len;
    st.type_count[type]++;
    st.type_bytes[type] += span;
    if (type != VX_TLV_EMPTY && type != VX_TLV_LOOPTOP) {
      st.tlv_count++;
      PidTotals &p = st.pids[qv_tlv_owner_pid(h.owner.id)];
      p.records++;
      p.bytes += span;
    }
    if (!brief) {
      uint64_t end_off = off + QV_TLV_HDR_SIZE + len;
      uint64_t end_val = (len <= kSegSize && end_off + 8 <= kSegSize) ? s.u64(end_off) : 0;
      fprintf(stream, "\ttlv %s (0x%lx/%lx/%lu)\tlen: %lu / %lu\n", qv_tlv_type_string(type), (unsigned long)off,
              (unsigned long)(off & ~15ULL), (unsigned long)(off & ~15ULL), (unsigned long)len,
              (unsigned long)st.total);
      fprintf(stream, "\t\tpid: %lu ppid: %lu stime: %lu proc_off: 0x%x\n",
              (unsigned long)(uint32_t)qv_tlv_owner_pid(h.owner.id),
              (unsigned long)(uint32_t)qv_tlv_owner_ppid(h.owner.id), (unsigned long)h.owner.starttime,
              (unsigned)((h.f & QV_TLVF_PROC_OFF_MASK) * 8));
      fprintf(stream, "\t\tstartVal: %lX endVal : %lX\n", (unsigned long)h.startVal, (unsigned long)end_val);
    }
    if (type == VX_TLV_LOOPTOP) break;
    if (!brief) _payload_lines(stream, s, off, h, len, st);
    // The next record must lie further on and before the LOOPTOP record.
    if (len > kSegSize) break;
    off += span;
  }

  fprintf(stream, "TLV Count:  %d\n", st.tlv_count);
  if (brief) return;
  uint64_t raw_last = s.u64(offsetof(tlvSharedSegType_t, tlvLastOffset));
  fprintf(stream, "\nFile Stats: name count %u, total name length %u, len/name %u\n", st.name_count,
          (unsigned)st.name_len, st.name_count ? (unsigned)(st.name_len / st.name_count) : 0u);
  fprintf(stream, "tlvLast:  0x%lx\n", (unsigned long)raw_last);
  fprintf(stream, "Total Count:  %lu\n", (unsigned long)(st.total + QV_TLV_HDR_SIZE));
  fprintf(stream, "Total Length: %lu\n\n", (unsigned long)(last + QV_TLV_HDR_SIZE - kFirst));
  for (int t = 0; t < kTypeSlots; t++) {
    if (st.type_count[t] == 0) continue;
    fprintf(stream, "Count[%lu] (%s) %lu\tSize %lu\n", (unsigned long)t, qv_tlv_type_string((uint64_t)t),
            (unsigned long)st.type_count[t], (unsigned long)st.type_bytes[t]);
  }
  fprintf(stream, "\n");
  if (st.pids.empty()) return;
  static const char kDashes[] = "---------------------------------";
  fprintf(stream, "     pid    count     size\n%s\n", kDashes);
  uint64_t records = 0, bytes = 0;
  for (const auto &[pid, p] : st.pids) {
    fprintf(stream, "%8d %8lu %8lu\n", pid, (unsigned long)p.records, (unsigned long)p.bytes);
    records += p.records;
    bytes += p.bytes;
  }
  fprintf(stream, "%s\n", kDashes);
  fprintf(stream, "         %8lu %8lu\n", (unsigned long)records, (unsigned long)bytes);
}

void qv_shm_dump_mem(FILE *stream, int argc, char **argv, const void *segment) {
  if (segment == nullptr) return;
  uint64_t off = 0, len = kSegSize;
  if (argc >= 3 && argv != nullptr && argv[2] != nullptr) {
    off = strtoull(argv[2], nullptr, 10);
    if (off >= kSegSize) return;
    len = kSegSize - off;
    if (argc > 3 && argv[3] != nullptr) {
      uint64_t want = strtoull(argv[3], nullptr, 10);
      if (want < len) len = want;
    }
  }
  agent_utils::qv_raw_dump(stream, nullptr, (const unsigned char *)segment + off, len);
}

void qv_shmem_dump(FILE *stream, int argc, char **argv) {
  char when[64] = "";
  time_t now = time(nullptr);
  struct tm tm;
  if (gmtime_r(&now, &tm) != nullptr) strftime(when, sizeof when, "%Y-%m-%d-H%H-M%M-S%S", &tm);
  fprintf(stream, "Dump timestamp : %s\n\n", when);
  const void *seg = qv_tlv_segment_get();
  qv_shm_dump_tlv_details(stream, seg, 0);
  fprintf(stream, "\n\n");
  qv_shm_dump_mem(stream, argc, argv, seg);
  fprintf(stream, "\n\n");
}

namespace agent_utils {

namespace {

// Hexadecimal text of one line: each 8-byte half from its last byte to its
// first, so that it reads as a big-endian word; missing bytes as blanks.
void _hex_text(const unsigned char *p, size_t n, char out[40]) {
  size_t k = 0;
  for (int half = 0; half < 2; half++) {
    if (half) {
      memcpy(out + k, " : ", 3);
      k += 3;
    }
    for (int b = 7; b >= 0; b--) {
      size_t i = (size_t)(half * 8 + b);
      if (i < n) {
        static const char kHex[] = "0123456789abcdef";
        out[k++] = kHex[p[i] >> 4];
        out[k++] = kHex[p[i] & 15];
      } else {
        out[k++] = ' ';
        out[k++] = ' ';
      }
    }
  }
  out[k] = 0;
}

void _print_line(FILE *f, size_t off, const unsigned char *p, size_t n, const char *hex) {
  char chars[17];
  for (size_t i = 0; i < 16; i++) {
    unsigned char c = i < n ? p[i] : ' ';
    chars[i] = (c < 0x20 || c > 0x7F) ? '.' : (char)c;
  }
  chars[16] = 0;
  fprintf(f, "0x%08x (%08d) : %s : %s\n", (unsigned)off, (int)off, hex, chars);
}

}  // namespace

void qv_raw_dump(FILE *stream, const char *title, const void *data, size_t length) {
  if (title != nullptr) fprintf(stream, "%s\n", title);
  const unsigned char *d = (const unsigned char *)data;
  char prev[40] = "", cur[40];
  size_t run = 0, run_off = 0;
  for (size_t off = 0; off < length; off += 16) {
    size_t n = length - off < 16 ? length - off : 16;
    _hex_text(d + off, n, cur);
    if (off > 0 && strcmp(cur, prev) == 0) {
      run++;
      run_off = off;
      continue;
    }
    if (run == 1) _print_line(stream, run_off, d + run_off, 16, prev);
    else if (run > 1) fprintf(stream, "[0x%06x]\n", (unsigned)run);
    run = 0;
    _print_line(stream, off, d + off, n, cur);
    memcpy(prev, cur, sizeof prev);
  }
  if (run > 0) {
    if (run > 1) fprintf(stream, "[0x%06x]\n", (unsigned)(run - 1));
    _print_line(stream, run_off, d + run_off, 16, prev);
  }
}

}  // namespace agent_utils

// Byte layouts of the System V segments shared by the daemon, the 64-bit
// library and the 32-bit library. Every field has a fixed width and every
// 64-bit field is aligned to 8 bytes (alignas, so that -m32 lays the structures
// out exactly like the 64-bit build); flag words are 64-bit values read with
// the masks below, never C bit-fields, so that their bit positions do not
// depend on the compiler. Offsets and sizes are checked at the end of the file.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "qv_atomic.h"

#define QV_U64 alignas(8) uint64_t

// ---------------------------------------------------------------------------
// Segment keys and sizes.

#define QV_SHM_KEY_BASE 0xACD53100u
#define QV_SHM_ID_DEFAULT 'R'  // a segment id of 0 stands for this one

#define QV_TLV_SEG_ID 'X'
#define QV_TLV_SEG_SIZE 0xA00000u  // 10 MiB
#define QV_DETAIL_SEG_SIZE 0x200000u

// Version words written by a segment's creator.
#define QV_TLV_SEG_VERSION 2u
#define QV_DETAIL_SEG_VERSION 3u
#define QV_OTHER_SEG_VERSION 1u

// ---------------------------------------------------------------------------
// TLV records.

#define QV_TLV_START_MARKER 0xcafebabecafebabeULL
#define QV_TLV_END_MARKER 0xdeadbeefdeadbeefULL

// Record header size and the header plus end marker that every record adds
// to its payload; the next record starts at record + QV_TLV_OVERHEAD + length.
#define QV_TLV_HDR_SIZE 48u
#define QV_TLV_OVERHEAD 56u

// Record type codes.
enum qv_tlv_type_code : uint64_t {
  VX_TLV_END = 0,      // ends a walk
  VX_TLV_EMPTY = 1,    // free space
  VX_TLV_LOOPTOP = 2,  // the last record, length 0
  VX_TLV_DETAILS = 3,  // detail-ring header inside 'X'; may have no owner
  VX_TLV_DELETE = 4,   // free space being merged by a defragmentation
  VX_TLV_FNAMES = 5,   // file-name table of a process
  VX_TLV_INIT = 6,     // being filled by an allocation
  VX_TLV_SOCKETS = 7,  // socket table of a process
  VX_TLV_PROC = 8,     // process record (TrackProcess)
  VX_TLV_THREAD = 9,   // thread record
  VX_TLV_COUNTS = 10,  // byte counters of a process's threads (TrackCounts)
  VX_TLV_TYPE_MAX = 10,
};

// Owner of a record: `id` is pid << 32 | ppid as one 64-bit value (on
// little-endian x86 the ppid comes first in memory), `starttime` the owning
// process's start time in microseconds since 1601-01-01.
struct tlvOwner_t {
  QV_U64 id;
  QV_U64 starttime;
};

static inline uint64_t qv_tlv_owner_id(int32_t pid, int32_t ppid) {
  return ((uint64_t)(uint32_t)pid << 32) | (uint32_t)ppid;
}
static inline int32_t qv_tlv_owner_pid(uint64_t id) { return (int32_t)(uint32_t)(id >> 32); }
static inline int32_t qv_tlv_owner_ppid(uint64_t id) { return (int32_t)(uint32_t)id; }

// `TLVFlags` word of a record header.
#define QV_TLVF_ACTIVE (1ULL << 63)        // live writer; to be harvested
#define QV_TLVF_PROC_OFF_MASK 0xFFFFFFULL  // bits 23..0: PROC record offset / 8
typedef uint64_t TLVFlags;

// `VX_TLV_TYPE`: the 48-byte record header; `length` payload bytes follow,
// then an 8-byte end marker.
typedef struct qv_tlv_type_struct {
  QV_U64 startVal;                   // QV_TLV_START_MARKER
  alignas(8) qv_atomic_size_t type;  // type code; claimed by compare-and-swap
  QV_U64 length;                     // payload bytes, a multiple of 8
  tlvOwner_t owner;
  alignas(8) TLVFlags f;
} VX_TLV_TYPE;

static inline unsigned char *qv_tlv_payload(VX_TLV_TYPE *r) { return (unsigned char *)r + QV_TLV_HDR_SIZE; }

// ---------------------------------------------------------------------------
// Header of segment 'X'.

// `ControlBlockTLV`: feature bits and counters, 4096 bytes.
union ControlBlockTLV {
  QV_U64 allocated[512];
  struct {
    QV_U64 feature_bits[4];          // only word 0 is used
    QV_U64 lastAgentShmHarvestTime;  // daemon's monotonic microseconds
    QV_U64 lastTlvDefrag;            // microseconds since 1601 of the last merge
    alignas(8) qv_atomic_size_t tlvFailCount;
    QV_U64 tlvFailTime;  // lastTlvDefrag when the failures began
    QV_U64 tlvFailLen;   // rounded size of the last failed allocation
    alignas(8) qv_atomic_size_t tlvCreateCount;
    alignas(8) qv_atomic_size_t procCreateCount;
    // Where the first-fit search for a record of at least QV_TLV_HINT_MIN
    // bytes may begin: below the byte offset in bits 31..0 every record is
    // in use or free with fewer bytes (0: the first record). Bits 63..32
    // count the deletions and merges that may lower the offset, so an
    // allocator that walked from an older hint cannot raise it past room
    // made meanwhile. Written 0 by the segment's creator.
    alignas(8) qv_atomic_size_t tlvFreeHint;
    // Allocations that failed, of PROC records and of all other records.
    alignas(8) qv_atomic_size_t procFailCount;
    alignas(8) qv_atomic_size_t tableFailCount;
  };
};

// `tlvSharedSegType_t`: the first 4120 bytes of segment 'X'; the first record
// follows at offset 4120.
struct tlvSharedSegType_t {
  QV_U64 version;
  ControlBlockTLV control;
  QV_U64 tlvLastOffset;  // LOOPTOP offset; stored last, with release
  QV_U64 endVal;         // QV_TLV_END_MARKER, the end marker before the first record
};

#define QV_TLV_FIRST_OFFSET ((uint64_t)sizeof(tlvSharedSegType_t))
// The LOOPTOP record always ends exactly at the end of the segment.
#define QV_TLV_LOOPTOP_OFFSET ((uint64_t)QV_TLV_SEG_SIZE - QV_TLV_OVERHEAD)
#define QV_TLV_FRESH_EMPTY_LENGTH (QV_TLV_LOOPTOP_OFFSET - QV_TLV_FIRST_OFFSET - QV_TLV_OVERHEAD)

// Fields of tlvFreeHint.
#define QV_TLV_HINT_OFF_MASK 0xFFFFFFFFULL
#define QV_TLV_HINT_GEN_ONE (1ULL << 32)
// Free records shorter than this do not hold the hint back: the remainders
// that splits leave at the ends of pieces and holes would otherwise keep it
// near the first record, and every process start would read the records of
// all the processes above them (a page fault a page: System V segments get
// no fault-around). Every process start asks for this much, the payload of
// its process record; smaller requests search from the first record.
#define QV_TLV_HINT_MIN 1632u

// ---------------------------------------------------------------------------
// Control feature bits: feature n is the bit 1 << n of feature_bits[0].

enum controlFeatureType {
  VX_CONTROL_UNKNOWN = 0,
  VX_CONTROL_SVC_VERBOSE = 1,
  VX_CONTROL_LIB_LOG = 2,
  VX_CONTROL_FILE_IGNORE = 3,
  VX_CONTROL_TSC_NOGOOD = 4,
  VX_CONTROL_SOCK_DETAIL = 5,  // ring 'S'
  VX_CONTROL_FILE_DETAIL = 6,  // ring 'S'
  VX_CONTROL_LOG_URL = 7,      // ring 'U'
  VX_CONTROL_LOG_SQL = 8,      // ring 'T'
  VX_CONTROL_MAX = 9,
};

// ---------------------------------------------------------------------------
// Detail rings 'S', 'T' and 'U'.

// The ring of id n lives in the segment of id 82 + n.
enum detailIdType {
  VX_DETAIL_ID_UNKNOWN = 0,
  VX_DETAIL_ID_EVENT = 1,
  VX_DETAIL_ID_SQL = 2,
  VX_DETAIL_ID_URL = 3,
  detailInstanceCount = 4,
};

#define QV_DETAIL_SEG_ID_BASE 82
#define QV_DETAIL_MAX_OFF 0x1FFFA0u

// `detailSegType`: the 48-byte header of a ring segment. Ring offsets count
// from the end of this header.
struct detailSegType {
  union {
    struct {
      uint32_t version;
      uint32_t unused;
    } head;
    QV_U64 reserved;  // the creator writes the whole word as the version, 3
  } u;
  QV_U64 unused;
  alignas(8) qv_atomic_size_t headOff;  // where the next record is written
  alignas(8) qv_atomic_size_t tailOff;  // oldest record not yet consumed
  alignas(8) qv_atomic_size_t minOff;   // where writing resumes after a wrap
  alignas(8) qv_atomic_size_t maxOff;   // highest offset a record may start at
};

// ---------------------------------------------------------------------------
// `TrackProcess`: the payload of a PROC record (1632 bytes).

// `Exclude_Reason_t`, kept in the `excluded` field of ProcFlags.
enum Exclude_Reason_t {
  IS_INCLUDED = 0,
  EXCLUDED_SECCOMP = 1,
  EXCLUDED_DYNAMIC = 2,
  EXCLUDED_CONFIG = 3,
  EXCLUDED_ERROR = 4,
};

// `ProcFlags` word.
typedef uint64_t ProcFlags;
#define QV_PROCF_INJECTED (1ULL << 63)
#define QV_PROCF_IS_GOLANG (1ULL << 62)
#define QV_PROCF_SLP (1ULL << 61)
#define QV_PROCF_UNUSED_SUP (1ULL << 60)
#define QV_PROCF_IS_32ON64 (1ULL << 59)
#define QV_PROCF_SNAPSHOT (1ULL << 58)
#define QV_PROCF_PARENT (1ULL << 57)
#define QV_PROCF_LIBVER_SHIFT 49
#define QV_PROCF_LIBVER_MASK (0xFFULL << QV_PROCF_LIBVER_SHIFT)
#define QV_PROCF_HAS_SOCK (1ULL << 48)
#define QV_PROCF_STALE (1ULL << 47)
#define QV_PROCF_EXITED (1ULL << 46)
#define QV_PROCF_EXCLUDED_SHIFT 41
#define QV_PROCF_EXCLUDED_MASK (0x1FULL << QV_PROCF_EXCLUDED_SHIFT)
#define QV_PROCF_NAME_LOOKUP (1ULL << 40)
#define QV_PROCF_HAS_EXEC (1ULL << 39)
#define QV_PROCF_REPORT_EXITED (1ULL << 38)

static inline uint64_t qv_procflags_excluded(ProcFlags f) {
  return (f & QV_PROCF_EXCLUDED_MASK) >> QV_PROCF_EXCLUDED_SHIFT;
}
static inline ProcFlags qv_procflags_with_excluded(ProcFlags f, uint64_t reason) {
  return (f & ~QV_PROCF_EXCLUDED_MASK) | ((reason << QV_PROCF_EXCLUDED_SHIFT) & QV_PROCF_EXCLUDED_MASK);
}

// `UnameFlags` word of TrackUnameExtended_t.
typedef uint64_t UnameFlags;
#define QV_UNAMEF_PSTATE_DEFINED (1ULL << 63)
#define QV_UNAMEF_EUID_DEFINED (1ULL << 62)
#define QV_UNAMEF_CMDLINE_TRUNCATED (1ULL << 61)

#define QV_PROC_NAME_LEN 260
#define QV_UNAME_NAME_LEN 128
#define QV_UNAME_CMDLINE_LEN 1024

// `TrackUnameExtended_t` (1288 bytes).
typedef struct TrackUnameExt_t {
  alignas(8) UnameFlags flags;
  union {
    QV_U64 allocated[16];
    struct {
      QV_U64 exittime;
      QV_U64 usertimeAtExit;
      QV_U64 systemtimeAtExit;
      QV_U64 rss;
      QV_U64 majflt;
      QV_U64 minflt;
      QV_U64 childProcsAggregated;
      QV_U64 euid;
      QV_U64 libver;
      QV_U64 procCreateCount;
    } fields;
  };
  char name[QV_UNAME_NAME_LEN];
  char cmdline[QV_UNAME_CMDLINE_LEN];
} TrackUnameExtended_t;

struct TrackProcessId {
  int32_t pid;
  int32_t ppid;
  QV_U64 starttime;  // microseconds since 1601-01-01 UTC
  char name[QV_PROC_NAME_LEN];
};

struct TrackIo {
  QV_U64 bytesRd;
  QV_U64 bytesWr;
};

struct TrackTransactions {
  QV_U64 count;
  TrackIo tio;
  QV_U64 send_num;
  QV_U64 recv_num;
};

struct TrackProcess {
  alignas(8) ProcFlags flags;
  TrackProcessId id;
  TrackTransactions transactions;
  TrackIo fio;
  TrackUnameExtended_t uname;
};

// ---------------------------------------------------------------------------
// `TrackCounts`: the payload of a COUNTS record, counters that the threads of
// one process record add to instead of the record's own (which only a process
// with one thread writes). Each slot is written by one thread at a time, with
// plain (unlocked) 8-byte stores; a thread that ends gives its slot up and
// the next thread to take it goes on adding to the same values, so the
// process's count of a kind is the record's counter plus that kind summed
// over every slot of every COUNTS record that names the record.

// Kinds of count, in a slot's `v` and on the process record.
enum qv_count_kind {
  QV_CNT_FILE_RD = 0,   // fio.bytesRd
  QV_CNT_FILE_WR = 1,   // fio.bytesWr
  QV_CNT_SOCK_RD = 2,   // transactions.tio.bytesRd
  QV_CNT_SOCK_WR = 3,   // transactions.tio.bytesWr
  QV_CNT_SOCK_RCV = 4,  // transactions.recv_num
  QV_CNT_SOCK_SND = 5,  // transactions.send_num
  QV_CNT_KINDS = 6,
};

// One thread's slot: one cache line, so that threads never share one.
struct TrackCountSlot {
  QV_U64 v[QV_CNT_KINDS];
  QV_U64 owner;  // thread id of the writer; 0 while free
  QV_U64 unused;
};

#define QV_COUNTS_LINE 64u
#define QV_COUNTS_HEAD 24u
// Payload bytes of a COUNTS record of `n` slots: the head, room to start the
// slots on a cache line, the slots.
#define QV_COUNTS_LENGTH(n) (QV_COUNTS_HEAD + QV_COUNTS_LINE - 8u + (n) * (uint64_t)sizeof(TrackCountSlot))

struct TrackCounts {
  // uname.fields.procCreateCount of the process record whose counts these
  // are; stored last, with release (0: not yet filled in).
  QV_U64 procId;
  QV_U64 first;  // payload offset of slot 0
  QV_U64 slots;  // number of slots
};

// ---------------------------------------------------------------------------
// Layout checks: these hold in the 64-bit and in the 32-bit build.

static_assert(sizeof(VX_TLV_TYPE) == 48, "record header");
static_assert(offsetof(VX_TLV_TYPE, startVal) == 0, "");
static_assert(offsetof(VX_TLV_TYPE, type) == 8, "");
static_assert(offsetof(VX_TLV_TYPE, length) == 16, "");
static_assert(offsetof(VX_TLV_TYPE, owner) == 24, "");
static_assert(offsetof(VX_TLV_TYPE, owner.id) == 24, "");
static_assert(offsetof(VX_TLV_TYPE, owner.starttime) == 32, "");
static_assert(offsetof(VX_TLV_TYPE, f) == 40, "");
static_assert(alignof(VX_TLV_TYPE) == 8, "");
static_assert(sizeof(tlvOwner_t) == 16, "");

static_assert(sizeof(ControlBlockTLV) == 4096, "control block");
static_assert(sizeof(tlvSharedSegType_t) == 4120, "segment header");
static_assert(offsetof(tlvSharedSegType_t, version) == 0, "");
static_assert(offsetof(tlvSharedSegType_t, control) == 8, "");
static_assert(offsetof(tlvSharedSegType_t, control.feature_bits) == 8, "");
static_assert(offsetof(tlvSharedSegType_t, control.lastAgentShmHarvestTime) == 40, "");
static_assert(offsetof(tlvSharedSegType_t, control.lastTlvDefrag) == 48, "");
static_assert(offsetof(tlvSharedSegType_t, control.tlvFailCount) == 56, "");
static_assert(offsetof(tlvSharedSegType_t, control.tlvFailTime) == 64, "");
static_assert(offsetof(tlvSharedSegType_t, control.tlvFailLen) == 72, "");
static_assert(offsetof(tlvSharedSegType_t, control.tlvCreateCount) == 80, "");
static_assert(offsetof(tlvSharedSegType_t, control.procCreateCount) == 88, "");
static_assert(offsetof(tlvSharedSegType_t, control.tlvFreeHint) == 96, "");
static_assert(QV_TLV_HINT_MIN == sizeof(TrackProcess), "a process start searches from the hint");
static_assert(offsetof(tlvSharedSegType_t, control.procFailCount) == 104, "");
static_assert(offsetof(tlvSharedSegType_t, control.tableFailCount) == 112, "");
static_assert(offsetof(tlvSharedSegType_t, tlvLastOffset) == 4104, "");
static_assert(offsetof(tlvSharedSegType_t, endVal) == 4112, "");
static_assert(QV_TLV_FIRST_OFFSET == 4120, "");
static_assert(QV_TLV_LOOPTOP_OFFSET == 0x9FFFC8, "");
static_assert(QV_TLV_FRESH_EMPTY_LENGTH == 10481528, "");

static_assert(sizeof(detailSegType) == 48, "ring header");
static_assert(offsetof(detailSegType, u) == 0, "");
static_assert(offsetof(detailSegType, unused) == 8, "");
static_assert(offsetof(detailSegType, headOff) == 16, "");
static_assert(offsetof(detailSegType, tailOff) == 24, "");
static_assert(offsetof(detailSegType, minOff) == 32, "");
static_assert(offsetof(detailSegType, maxOff) == 40, "");

static_assert(sizeof(TrackUnameExtended_t) == 1288, "uname block");
static_assert(offsetof(TrackUnameExtended_t, flags) == 0, "");
static_assert(offsetof(TrackUnameExtended_t, fields.exittime) == 8, "");
static_assert(offsetof(TrackUnameExtended_t, fields.libver) == 72, "");
static_assert(offsetof(TrackUnameExtended_t, fields.procCreateCount) == 80, "");
static_assert(offsetof(TrackUnameExtended_t, name) == 136, "");
static_assert(offsetof(TrackUnameExtended_t, cmdline) == 264, "");

static_assert(sizeof(TrackProcess) == 1632, "PROC payload");
static_assert(offsetof(TrackProcess, flags) == 0, "");
static_assert(offsetof(TrackProcess, id.pid) == 8, "");
static_assert(offsetof(TrackProcess, id.ppid) == 12, "");
static_assert(offsetof(TrackProcess, id.starttime) == 16, "");
static_assert(offsetof(TrackProcess, id.name) == 24, "");
static_assert(offsetof(TrackProcess, transactions.count) == 288, "");
static_assert(offsetof(TrackProcess, transactions.tio.bytesRd) == 296, "");
static_assert(offsetof(TrackProcess, transactions.tio.bytesWr) == 304, "");
static_assert(offsetof(TrackProcess, transactions.send_num) == 312, "");
static_assert(offsetof(TrackProcess, transactions.recv_num) == 320, "");
static_assert(offsetof(TrackProcess, fio.bytesRd) == 328, "");
static_assert(offsetof(TrackProcess, fio.bytesWr) == 336, "");
static_assert(offsetof(TrackProcess, uname) == 344, "");

static_assert(sizeof(TrackCountSlot) == QV_COUNTS_LINE, "count slot");
static_assert(offsetof(TrackCountSlot, v) == 0, "");
static_assert(offsetof(TrackCountSlot, owner) == 48, "");
static_assert(sizeof(TrackCounts) == QV_COUNTS_HEAD, "COUNTS head");
static_assert(offsetof(TrackCounts, procId) == 0, "");
static_assert(offsetof(TrackCounts, first) == 8, "");
static_assert(offsetof(TrackCounts, slots) == 16, "");

// Detail records: the records the library appends to the rings 'S', 'T' and
// 'U' (socket and file detail lines, SQL and URL captures), the 144-byte
// header of SQL and URL records. The layouts are shared with the daemon's
// ring reader.
//
// Ring records are packed byte-exact: a record (and each of its 64-bit header
// words) may start at any byte offset, so every header word is accessed with
// memcpy, never through an aligned load or store.
//
// Writers: a ring whose header offsets cannot describe its data area (maxOff
// beyond it, minOff not below maxOff, head or tail out of range) gets no
// records, and a record that could never fit is dropped. Writers give up after
// a bounded number of lost head claims. The wrap record carries the `active`
// bit like every record, so a reader tells a finished wrap from a claim in
// progress. A new ring publishes maxOff last; maxOff 0 means not ready.
#pragma once

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "qv_utils.h"
#include "track.h"

// ---------------------------------------------------------------------------
// Ring records.

// Detail record types (the `type` word of a ring record).
enum detailRecordType : uint64_t {
  VX_TLV_DETAILS_UNKNOWN = 0,
  VX_TLV_DETAILS_LOOP = 1,  // wrap record: reading continues at minOff
  VX_TLV_DETAILS_SOCK = 2,  // socket detail line, NUL-terminated ('S')
  VX_TLV_DETAILS_FILE = 3,  // file detail line, NUL-terminated ('S')
  VX_TLV_DETAILS_URL = 4,   // detailLogType + captured text ('U')
  VX_TLV_DETAILS_SQL = 5,   // detailLogType + captured text ('T')
  VX_TLV_DETAILS_MAX = 6,
};

// A ring record has the 48-byte header of a TLV record and no end marker;
// the next record starts at record + 48 + length.
#define QV_DETAIL_REC_HDR 48u
// Bytes of a ring segment after its header.
#define QV_DETAIL_DATA_SIZE (QV_DETAIL_SEG_SIZE - (uint32_t)sizeof(detailSegType))
// Offset within a record header of the byte that holds `active` (bit 63 of
// the flag word at offset 40). It is written last, with release, as one byte,
// so a reader sees it set only once the whole record is in place, whatever
// the record's alignment.
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define QV_DETAIL_ACTIVE_BYTE 47u
#else
#define QV_DETAIL_ACTIVE_BYTE 40u
#endif
#define QV_DETAIL_ACTIVE_VALUE 0x80u

// Longest socket or file detail line, with its NUL.
#define QV_DETAIL_LINE_MAX 2048u

// A `timeval` in shared memory. The 64-bit build stores seconds and
// microseconds as two 64-bit words; the 32-bit build as two 32-bit words
// followed by 8 zero bytes.
struct qv_shm_timeval {
  union {
    struct {
      int64_t tv_sec;
      int64_t tv_usec;
    } w64;
    struct {
      int32_t tv_sec;
      int32_t tv_usec;
      uint32_t pad297;
      uint32_t pad299;
    } w32;
    QV_U64 allbits[2];
  };
};

// Stores `tv` in the form of this build.
static inline void qv_shm_timeval_set(qv_shm_timeval *dst, const struct timeval *tv) {
  qv_shm_timeval v;
  v.allbits[0] = v.allbits[1] = 0;
  if (sizeof(long) == 8) {
    v.w64.tv_sec = (int64_t)tv->tv_sec;
    v.w64.tv_usec = (int64_t)tv->tv_usec;
  } else {
    v.w32.tv_sec = (int32_t)tv->tv_sec;
    v.w32.tv_usec = (int32_t)tv->tv_usec;
  }
  qv_atomic_store(&dst->allbits[0], v.allbits[0]);
  qv_atomic_store(&dst->allbits[1], v.allbits[1]);
}

// `detailLogAddr` (56 bytes): an address of a SQL or URL record.
union detailLogAddr {
  struct sockaddr_in in4;
  struct sockaddr_in6 in6;
  struct {
    uint16_t str_family;  // QV_SOCK_FAMILY_PATH
    uint16_t str_port;
    char str_addr[46];
    char unused[6];
  } str;
  QV_U64 allbits[7];
};

// `detailLogType` (144 bytes): the header of SQL and URL payloads.
struct detailLogType {
  union {
    struct {
      int32_t pid;
      int32_t ppid;
    } id;
    QV_U64 allbits0;
  };
  union {
    struct {
      uint8_t event;  // EventType
      uint8_t app;    // AppType of the process
      uint8_t log;    // CollectorLogType: 1 or 2 URL, 3 SQL
      uint8_t unused;
      int32_t fd;  // descriptor the data passed through
    } ev;
    QV_U64 allbits1;
  };
  union {
    qv_shm_timeval tv;  // wall-clock time of the capture
    QV_U64 allbits2[2];
  };
  detailLogAddr local;
  detailLogAddr peer;
};

static_assert(sizeof(qv_shm_timeval) == 16, "");
static_assert(sizeof(detailLogAddr) == 56, "");
static_assert(sizeof(detailLogType) == 144, "");
static_assert(offsetof(detailLogType, ev.event) == 8, "");
static_assert(offsetof(detailLogType, ev.log) == 10, "");
static_assert(offsetof(detailLogType, ev.fd) == 12, "");
static_assert(offsetof(detailLogType, tv) == 16, "");
static_assert(offsetof(detailLogType, local) == 32, "");
static_assert(offsetof(detailLogType, peer) == 88, "");

// ---------------------------------------------------------------------------
// Appending (library).

struct TrackSocket;

// Appends one record of `type` with `len` payload bytes to ring `ring`
// (detailIdType). 1, or 0 when the ring is not attached, is full, its header
// is damaged, or the record cannot fit its data area: the record is dropped.
// Lock-free and async-signal-safe.
int qv_details_put(int ring, uint64_t type, size_t len, int32_t pid, int32_t ppid, const void *data);

// Socket line kinds.
enum qv_sock_line_kind {
  QV_SOCK_LINE_RX = 0,  // "s.rx"
  QV_SOCK_LINE_TX = 1,  // "s.tx"
  QV_SOCK_LINE_OP = 2,  // "s.op"
  QV_SOCK_LINE_CL = 3,  // "s.cl"
};

// Writes one socket detail line of `kind` for `slot` into ring 'S'. 1 also
// when socket details are off; 0 when the line was dropped (ring full or
// missing, nested inside another line on this thread, clock unreadable).
// Fills the slot's empty address texts first.
int qv_details_sock(int kind, int32_t pid, int32_t ppid, TrackSocket *slot, int64_t n);
int qv_details_sock_open(int32_t pid, int32_t ppid, TrackSocket *slot);
int qv_details_sock_close(int32_t pid, int32_t ppid, TrackSocket *slot);
int qv_details_sock_rx(int32_t pid, int32_t ppid, TrackSocket *slot, int64_t n);
int qv_details_sock_tx(int32_t pid, int32_t ppid, TrackSocket *slot, int64_t n);

// Appends a formatted file line (`len` bytes including its NUL) to ring 'S'.
int qv_details_file(int32_t pid, int32_t ppid, size_t len, const char *line);

// File detail lines. Each writes nothing and returns 1 when file details are
// off; 0 when the line was dropped. Paths are the caller's texts, escaped
// into the line and shortened (never mid-character) to fit it.
//   "f.op": descriptor, open letters ("rwctaex" order), path
int qv_details_file_open(int32_t pid, int32_t ppid, int fd, const char *letters, const char *path);
//   "f.cl": descriptor
int qv_details_file_close(int32_t pid, int32_t ppid, int fd);
//   "f.dl" followed by `suffix` ("" for unlink, ".dir" for a directory)
int qv_details_file_delete(int32_t pid, int32_t ppid, const char *suffix, const char *path);
//   "f.mv": old path, new path
int qv_details_file_rename(int32_t pid, int32_t ppid, const char *from, const char *to);

// One SQL (header log 3, ring 'T') or URL (log 1 or 2, ring 'U') record: the
// header followed by `len` bytes of text. 0 for any other log value or when
// the record was dropped.
int qv_details_sql_or_url(const detailLogType *header, size_t len, const char *text);

// The reading side of a detail ring (the one reader of that ring). The
// library's writers claim space by moving headOff and publish a record by
// setting its `active` byte last, with release; the reader:
//   - takes the record at tailOff only once its `active` byte reads set
//     (acquire); a claimed record that is not yet finished is retried later;
//   - copies the header and payload out of the ring and checks the copy, so
//     a writer that overruns the record meanwhile (the writers' ABA window
//     over a whole lap) cannot make it read outside the ring;
//   - after use clears the record (so its bytes never look finished on the
//     next lap) and then stores the new tailOff with release.
// Every offset and length is checked against the ring's data area and the
// head: a record that fails a check empties the ring (tailOff = headOff),
// so reading restarts cleanly with the next record written.
//
// Depends on the shared-memory layouts only, so that the library's tests can
// drive it in both word sizes; the caller does the logging.
//
// A record claimed but not finished for 5 s counts as a failed check. The copy
// is checked for its start marker, its ring's type, a payload at least as long
// as its type needs and an unchanged header. Socket and file lines are read
// with strnlen within their payload; an SQL or URL payload shorter than its
// 144-byte header is a fault. A path address is read only from its own 46-byte
// field. No pointer is formed from an offset read from the ring (message
// addresses are computed as numbers). A ring whose header offsets describe no
// data area is logged and laid out afresh. The caller's line for a fault
// carries numbers a writer chose, so it is held to one a minute per ring and
// kind of fault, with the count of those left out.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "qv_details.h"

enum class qv_ring_step {
  empty,     // tailOff == headOff
  pending,   // the record at the tail is claimed but not yet finished
  record,    // *out holds a record; consume or leave it
  wrapped,   // a wrap record was consumed; reading goes on at minOff
  broken,    // a check failed and the ring was emptied; see `why`
  unusable,  // the ring header's offsets describe no data area; nothing done
};

// Why a ring was emptied.
enum class qv_ring_fault {
  none,
  bad_marker,     // no start marker at the tail
  bad_type,       // type 0, above 5, or not of this ring
  short_payload,  // shorter than its type needs
  past_end,       // runs past the head or the data area
  torn,           // the header changed while the record was copied
  stuck,          // claimed but never finished
};

struct qv_ring_record {
  uint64_t offset;  // in the data area
  uint64_t type;
  uint64_t length;  // payload bytes
  int32_t pid, ppid;
  const unsigned char *payload;  // the reader's copy, valid until the next take
};

// A claimed record that stays unfinished this long is taken to belong to a
// writer that died between its claim and its last store.
constexpr uint64_t QV_RING_STUCK_US = 5000000;

struct qv_ring_reader {
  int ring;  // detailIdType: decides which record types belong
  unsigned char *buf;
  size_t cap;
  uint64_t pending_off;    // offset of a pending record, UINT64_MAX: none
  uint64_t pending_since;  // caller's clock (us) when it was first seen
  // Set by a broken step.
  qv_ring_fault fault;
  uint64_t fault_off;
  uint64_t fault_type;
  uint64_t fault_length;
  int32_t fault_pid;
  // Counters since the reader was made.
  uint64_t records, wraps, emptied;
};

void qv_ring_reader_init(qv_ring_reader *r, int ring);
void qv_ring_reader_free(qv_ring_reader *r);

// One step at the tail of `seg`. `now_us` is any monotonic microsecond clock
// (it times unfinished records). With qv_ring_step::record the record is not
// yet consumed: call qv_ring_consume to move on, or nothing to leave it for
// the next call.
qv_ring_step qv_ring_take(qv_ring_reader *r, detailSegType *seg, uint64_t now_us, qv_ring_record *out);

// Clears the record just taken and moves tailOff past it (release).
void qv_ring_consume(qv_ring_reader *r, detailSegType *seg, const qv_ring_record *rec);

// Lays out a ring whose header qv_ring_take found unusable afresh (empty,
// the whole data area in use); records in it are dropped.
void qv_ring_reset(qv_ring_reader *r, detailSegType *seg);

// Minimum payload length of each record type (0 for types that are not
// records of any ring).
uint64_t qv_ring_min_length(uint64_t type);

const char *qv_ring_fault_text(qv_ring_fault fault);

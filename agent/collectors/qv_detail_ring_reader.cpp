#include "qv_detail_ring_reader.h"

#include <stdlib.h>
#include <string.h>

#include "qv_atomic.h"

namespace {

unsigned char *data_of(detailSegType *seg) { return (unsigned char *)seg + sizeof(detailSegType); }

// The ring's offsets, read once per step; a header that cannot describe its
// data area makes the ring unusable (the writers refuse it too).
bool ring_limits(detailSegType *seg, uint64_t *min_off, uint64_t *max_off) {
  uint64_t mx = qv_atomic_load_acquire(&seg->maxOff);
  uint64_t mn = qv_atomic_load(&seg->minOff);
  if (mx > QV_DETAIL_DATA_SIZE - QV_DETAIL_REC_HDR || mn >= mx || mx - mn < 2 * QV_DETAIL_REC_HDR) return false;
  *min_off = mn;
  *max_off = mx;
  return true;
}

bool type_of_ring(int ring, uint64_t type) {
  switch (ring) {
    case VX_DETAIL_ID_EVENT: return type == VX_TLV_DETAILS_SOCK || type == VX_TLV_DETAILS_FILE;
    case VX_DETAIL_ID_SQL: return type == VX_TLV_DETAILS_SQL;
    case VX_DETAIL_ID_URL: return type == VX_TLV_DETAILS_URL;
    default: return false;
  }
}

// Zeroes [from, to) of the data area.
void clear_span(detailSegType *seg, uint64_t from, uint64_t to) {
  if (to > from) memset(data_of(seg) + from, 0, to - from);
}

// Empties the ring after a failed check: every record up to the head is
// dropped and its bytes cleared, so none of them looks finished later.
qv_ring_step empty_ring(qv_ring_reader *r, detailSegType *seg, uint64_t t, uint64_t h, uint64_t min_off,
                        uint64_t max_off, qv_ring_fault fault, const unsigned char *hdr) {
  r->fault = fault;
  r->fault_off = t;
  r->fault_type = 0;
  r->fault_length = 0;
  r->fault_pid = 0;
  if (hdr) {
    memcpy(&r->fault_type, hdr + 8, 8);
    memcpy(&r->fault_length, hdr + 16, 8);
    memcpy(&r->fault_pid, hdr + 24, 4);
  }
  if (t <= max_off) {
    if (h > t) {
      clear_span(seg, t, h);
    } else {
      clear_span(seg, t, max_off + QV_DETAIL_REC_HDR);
      clear_span(seg, min_off, h);
    }
  }
  r->pending_off = UINT64_MAX;
  r->emptied++;
  qv_atomic_store_release(&seg->tailOff, h);
  return qv_ring_step::broken;
}

}  // namespace

void qv_ring_reader_init(qv_ring_reader *r, int ring) {
  memset(r, 0, sizeof *r);
  r->ring = ring;
  r->pending_off = UINT64_MAX;
}

void qv_ring_reader_free(qv_ring_reader *r) {
  free(r->buf);
  r->buf = nullptr;
  r->cap = 0;
}

uint64_t qv_ring_min_length(uint64_t type) {
  switch (type) {
    case VX_TLV_DETAILS_SOCK:
    case VX_TLV_DETAILS_FILE: return 1;  // at least the NUL
    case VX_TLV_DETAILS_URL:
    case VX_TLV_DETAILS_SQL: return sizeof(detailLogType);
    default: return 0;
  }
}

qv_ring_step qv_ring_take(qv_ring_reader *r, detailSegType *seg, uint64_t now_us, qv_ring_record *out) {
  uint64_t min_off, max_off;
  if (!ring_limits(seg, &min_off, &max_off)) return qv_ring_step::unusable;
  uint64_t h = qv_atomic_load_acquire(&seg->headOff);
  uint64_t t = qv_atomic_load(&seg->tailOff);
  if (h < min_off || h > max_off) return qv_ring_step::unusable;
  if (t == h) return qv_ring_step::empty;
  if (t < min_off || t > max_off) return empty_ring(r, seg, t, h, min_off, max_off, qv_ring_fault::past_end, nullptr);

  unsigned char *rec = data_of(seg) + t;  // t <= max_off: the header lies in the data area
  if (qv_atomic_load_acquire(rec + QV_DETAIL_ACTIVE_BYTE) != QV_DETAIL_ACTIVE_VALUE) {
    if (r->pending_off != t) {
      r->pending_off = t;
      r->pending_since = now_us;
    } else if (now_us - r->pending_since > QV_RING_STUCK_US) {
      return empty_ring(r, seg, t, h, min_off, max_off, qv_ring_fault::stuck, nullptr);
    }
    return qv_ring_step::pending;
  }
  r->pending_off = UINT64_MAX;

  unsigned char hdr[QV_DETAIL_REC_HDR];
  memcpy(hdr, rec, sizeof hdr);
  uint64_t marker, type, length;
  memcpy(&marker, hdr, 8);
  memcpy(&type, hdr + 8, 8);
  memcpy(&length, hdr + 16, 8);
  if (marker != QV_TLV_START_MARKER) return empty_ring(r, seg, t, h, min_off, max_off, qv_ring_fault::bad_marker, hdr);

  if (type == VX_TLV_DETAILS_LOOP) {
    // A genuine wrap record lies at or after the head's position before the
    // wrap, so the head is now behind it.
    if (length != 0 || h > t) return empty_ring(r, seg, t, h, min_off, max_off, qv_ring_fault::torn, hdr);
    clear_span(seg, t, t + QV_DETAIL_REC_HDR);
    qv_atomic_store_release(&seg->tailOff, min_off);
    r->wraps++;
    return qv_ring_step::wrapped;
  }
  if (!type_of_ring(r->ring, type)) return empty_ring(r, seg, t, h, min_off, max_off, qv_ring_fault::bad_type, hdr);
  if (length < qv_ring_min_length(type))
    return empty_ring(r, seg, t, h, min_off, max_off, qv_ring_fault::short_payload, hdr);
  // The record ends at or before maxOff, and before the head unless the head
  // has wrapped behind it. Compared without overflow: t <= max_off.
  uint64_t room = max_off - t;
  if (room < QV_DETAIL_REC_HDR || length > room - QV_DETAIL_REC_HDR || (h > t && length > h - t - QV_DETAIL_REC_HDR))
    return empty_ring(r, seg, t, h, min_off, max_off, qv_ring_fault::past_end, hdr);

  if (length > r->cap) {
    size_t cap = r->cap ? r->cap : 4096;
    while (cap < length) cap *= 2;
    auto *buf = (unsigned char *)realloc(r->buf, cap);
    if (!buf) return qv_ring_step::pending;  // no memory now: try again later
    r->buf = buf;
    r->cap = cap;
  }
  memcpy(r->buf, rec + QV_DETAIL_REC_HDR, length);
  // A writer that claimed this space over a whole lap may be rewriting it:
  // the copy counts only when the header is still the one checked above.
  if (memcmp(hdr, rec, sizeof hdr) != 0) return empty_ring(r, seg, t, h, min_off, max_off, qv_ring_fault::torn, hdr);

  out->offset = t;
  out->type = type;
  out->length = length;
  memcpy(&out->pid, hdr + 24, 4);
  memcpy(&out->ppid, hdr + 28, 4);
  out->payload = r->buf;
  return qv_ring_step::record;
}

void qv_ring_consume(qv_ring_reader *r, detailSegType *seg, const qv_ring_record *rec) {
  clear_span(seg, rec->offset, rec->offset + QV_DETAIL_REC_HDR + rec->length);
  qv_atomic_store_release(&seg->tailOff, rec->offset + QV_DETAIL_REC_HDR + rec->length);
  r->records++;
}

void qv_ring_reset(qv_ring_reader *r, detailSegType *seg) {
  // Writers take a ring with maxOff 0 as not ready and leave it alone while
  // it is laid out again.
  qv_atomic_store_release(&seg->maxOff, 0);
  clear_span(seg, 0, QV_DETAIL_DATA_SIZE);
  qv_atomic_store(&seg->minOff, 0);
  qv_atomic_store(&seg->tailOff, 0);
  qv_atomic_store(&seg->headOff, 0);
  qv_atomic_store_release(&seg->maxOff, QV_DETAIL_MAX_OFF);
  r->pending_off = UINT64_MAX;
  r->emptied++;
}

const char *qv_ring_fault_text(qv_ring_fault fault) {
  switch (fault) {
    case qv_ring_fault::none: return "none";
    case qv_ring_fault::bad_marker: return "bad start marker";
    case qv_ring_fault::bad_type: return "bad record type";
    case qv_ring_fault::short_payload: return "payload shorter than its type needs";
    case qv_ring_fault::past_end: return "record runs past the head or the data area";
    case qv_ring_fault::torn: return "record changed while it was read";
    case qv_ring_fault::stuck: return "record never finished";
  }
  return "unknown";
}

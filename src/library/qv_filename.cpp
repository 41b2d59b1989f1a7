// Entries are published in an order that lets lookups run without locks:
// the claim (compare-and-swap of the upper fd half) leaves the lower half all
// ones, which no descriptor entry carries; the flag word is written next, and
// the lower half last, with release. A lookup accepts only entries whose lower
// half reads 0 (acquire), so it never sees a descriptor entry without its
// flags, and never matches a rename entry (generated) or a delete entry before
// its closed bit is in place.
#include "qv_filename.h"

#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include "qv_atomic.h"
#include "qv_lib_attrs.h"
#include "qv_os.h"
#include "qv_os_rawsys.h"
#include "qv_placement.h"
#include "qv_scratch.h"
#include "qv_shm_utils.h"
#include "qv_tid.h"
#include "qv_tlv.h"

using namespace qvi;

VX_FILE_BUCKET file_bucket[QV_FILE_BUCKETS] = {
    {48, 8, 64, 0, nullptr}, {128, 8, 32, 0, nullptr}, {336, 8, 16, 0, nullptr},
    {880, 4, 8, 0, nullptr}, {2304, 2, 2, 0, nullptr},
};
QV_HOT_DATA qvi_fd_words g_fd_words_hot[QV_FD_HOT_ROWS];
qvi_fd_words g_fd_words[QV_FD_CACHE_SIZE - QV_FD_HOT_ROWS];
QV_HOT_DATA TrackProcess *g_self_f;
int gather_files = 444;
uint32_t globalFd;

namespace {

// Per bucket, the entry of its current table after the last one claimed,
// where the next search for a free entry begins (a table's entries fill in
// order, and the daemon frees them anywhere).
QV_HOT_DATA uint32_t s_next[QV_FILE_BUCKETS];

const uint64_t kBucketSizes[QV_FILE_BUCKETS] = {48, 128, 336, 880, 2304};
const uint64_t kBucketStart[QV_FILE_BUCKETS] = {8, 8, 8, 4, 2};
const uint64_t kMaxEntries = 64;
// Attempts of one add before it gives up: each failed attempt means another
// thread installed or retired a table meanwhile.
const int kAddAttempts = 8;

// The 32-bit halves of an entry's fd word: the upper one holds fd32, the
// lower one tid and generated. On little-endian the upper half is the second
// 32-bit word in memory.
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
const int kUpperHalf = 1;
#else
const int kUpperHalf = 0;
#endif
uint32_t *_fd_upper(FileEntryHdr *e) { return (uint32_t *)&e->fd + kUpperHalf; }
uint32_t *_fd_lower(FileEntryHdr *e) { return (uint32_t *)&e->fd + (1 - kUpperHalf); }

// Entry `i` of table `g` when it is the open entry of descriptor `fd`.
FileEntryHdr *_open_entry_at(const qv_fnames_geom &g, uint64_t i, uint32_t fd) {
  if (i >= g.count) return nullptr;
  FileEntryHdr *e = g.entry(i);
  if (qv_atomic_load_acquire(_fd_lower(e)) != 0) return nullptr;  // free, unpublished or generated
  if (qv_atomic_load(_fd_upper(e)) != fd) return nullptr;
  if (qv_atomic_load(&e->flag) & QV_FF_CLOSED) return nullptr;
  return e;
}

// The length of the NUL-terminated `s`, at most `max`: a name is measured
// at every add, and byte by byte that was a tenth of what recording a file
// cost. Whole aligned words are read, so none reaches past the page that
// holds the terminating NUL; the bytes after the NUL in its word are read
// and ignored, which the sanitizers would take for an overrun.
typedef uint64_t __attribute__((may_alias)) name_word;
__attribute__((no_sanitize("address", "thread"))) size_t _name_len(const char *s, size_t max) {
  const uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  size_t n = 0;
  for (; n < max && ((uintptr_t)(s + n) & 7) != 0; n++)
    if (s[n] == 0) return n;
  for (; n + 8 <= max; n += 8) {
    uint64_t w = *(const name_word *)(s + n);
    // The lowest byte that is 0 sets its high bit here; bytes above it may
    // too, below it none does.
    uint64_t zero = (w - ones) & ~w & highs;
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    if (zero != 0) return n + ((unsigned)__builtin_ctzll(zero) >> 3);
#else
    if (zero != 0) break;  // the byte loop below finds it
#endif
  }
  while (n < max && s[n] != 0) n++;
  return n;
}

bool _cas32(uint32_t *p, uint32_t expected, uint32_t desired) {
  return qv_atomic_cas_acq_rel_relaxed(p, &expected, desired);
}
bool _cas_ptr(VX_TLV_TYPE **p, VX_TLV_TYPE *expected, VX_TLV_TYPE *desired) {
  return qv_atomic_cas_acq_rel(p, &expected, desired);
}

bool _owned_by_self(const VX_TLV_TYPE *rec, const TrackProcess *self) {
  uint64_t id = qv_atomic_load(&rec->owner.id);
  if (qv_tlv_owner_pid(id) != self->id.pid) return false;
  if (self->id.ppid != 0 && qv_tlv_owner_ppid(id) != self->id.ppid) return false;
  uint64_t st = qv_atomic_load(&self->id.starttime);
  return st == 0 || qv_atomic_load(&rec->owner.starttime) == st;
}

// The table of a cached or found record when it is still the process's own,
// active FNAMES table.
QV_FORK_TEXT qv_fnames_geom _live_table(VX_TLV_TYPE *rec) {
  if (rec == nullptr || !qvi_tlv_valid(rec)) return {};
  if (qv_atomic_load(&rec->type) != VX_TLV_FNAMES || !(qv_atomic_load(&rec->f) & QV_TLVF_ACTIVE)) return {};
  TrackProcess *self = qv_atomic_load(&g_self_f);
  if (self == nullptr || !_owned_by_self(rec, self)) return {};
  return qv_fnames_checked(rec);
}

bool _cache_in_range(VX_FileFD fd) { return !qv_ffd_generated(fd) && qv_ffd_fd32(fd) < QV_FD_CACHE_SIZE; }

// Per cached descriptor, the index of its entry in the cached table, tried
// before the table is searched: a process that opens and closes files one
// after another (tar, cp -r) reuses one descriptor number, whose closed
// entries fill the table ahead of its open one, and every close and first
// read would otherwise search past them. Only a hint: the entry is checked
// as the search checks each one, so a stale index costs the search. Kept
// for the low descriptors such programs use, in the hot data a process
// touches anyway, so that it costs no page of its own.
constexpr uint32_t kHintFds = 128;
QV_HOT_DATA uint8_t s_fd_entry[kHintFds];
static_assert(kMaxEntries <= 256, "an entry index fits a byte");

// One more than the highest descriptor ever cached, raised before the
// entry is written: a forked child clears the cache only up to it, instead
// of reading 8 KB its parent may never have touched (a page fault a page).
QV_HOT_DATA uint32_t s_fd_cache_top;

void _cache_set(VX_FileFD fd, VX_TLV_TYPE *rec, uint64_t index) {
  if (!_cache_in_range(fd)) return;
  uint32_t fd32 = qv_ffd_fd32(fd), top = qv_atomic_load(&s_fd_cache_top);
  while (fd32 >= top && !qv_atomic_cas_weak_release(&s_fd_cache_top, &top, fd32 + 1)) {}
  if (fd32 < kHintFds) qv_atomic_store(&s_fd_entry[fd32], (uint8_t)index);
  qv_atomic_store(&qv_fd_cache[fd32], rec);
}
// Cleared only where set: a descriptor without an entry misses on every
// transfer, and a store of the same null would still take the cache line,
// shared with seven other descriptors, from the threads using them.
void _cache_clear(uint32_t fd32) {
  if (fd32 < QV_FD_CACHE_SIZE) qv_atomic_clear_if_set(&qv_fd_cache[fd32]);
}

// Give up a table's bucket hold once the bucket no longer uses it.
void _bucket_drop(VX_FILE_BUCKET *b, VX_TLV_TYPE *rec) {
  if (_cas_ptr(&b->bucket_tlv, rec, nullptr)) {
    TrackFilesExtended_t *t = (TrackFilesExtended_t *)qv_tlv_payload(rec);
    if (qvi_tlv_valid(rec)) _filename_writer_dec(&t->flags.writer);
  }
}

// The tables this process created and still holds, so that it finds its own
// tables without walking the records of other processes. The list is
// complete: a slot is taken before a table is made, and the cap bounds what
// it must hold (QV_FNAMES_MAX_BYTES over the smallest table, 536 bytes, is
// 489 tables). A listed record the daemon freed, or whose place was reused,
// drops out at the next look. Process-local, lock-free and
// async-signal-safe; a forked child empties it.
const int kOwnMax = 512;
VX_TLV_TYPE *const kOwnTaken = (VX_TLV_TYPE *)1;  // a slot taken for a table being made
constexpr qvi_fd_column<VX_TLV_TYPE *, &qvi_fd_words::own> s_own{};
static_assert(kOwnMax <= QV_FD_CACHE_SIZE, "the list is a column of g_fd_words");
QV_HOT_DATA uint32_t s_own_top;  // slots at and above it were never used
// Payload bytes of the listed tables, summed when the segment's deletion
// count read s_bytes_gen - 1 (0: never), plus the tables made since. Only a
// deletion frees a table, so while the count stays, the sum stays right.
QV_HOT_DATA uint64_t s_bytes;
QV_HOT_DATA uint64_t s_bytes_gen;

// The segment's deletion count (tlvFreeHint's upper half).
uint64_t _deletions(void) {
  tlvSharedSegType_t *seg = qv_tlv_segment_get();
  return seg ? qv_atomic_load_acquire(&seg->control.tlvFreeHint) >> 32 : 0;
}

// A listed record that is still this process's FNAMES table.
bool _own_live(VX_TLV_TYPE *r, const TrackProcess *self) {
  return qvi_tlv_valid(r) && qv_atomic_load(&r->type) == VX_TLV_FNAMES && _owned_by_self(r, self);
}

// Calls fn(rec) for every listed table that is still the process's own; the
// others leave the list.
template <typename Fn>
void _own_each(Fn fn) {
  TrackProcess *self = qv_atomic_load(&g_self_f);
  if (self == nullptr) return;
  uint32_t top = qv_atomic_load_acquire(&s_own_top);
  if (top > (uint32_t)kOwnMax) top = kOwnMax;
  for (uint32_t i = 0; i < top; i++) {
    VX_TLV_TYPE *r = qv_atomic_load_acquire(&s_own[i]);
    if (r == nullptr || r == kOwnTaken) continue;
    if (_own_live(r, self)) {
      fn(r);
      continue;
    }
    _cas_ptr(&s_own[i], r, nullptr);
  }
}

// Takes a free slot for a table about to be made; -1 when none is free.
int _own_take(void) {
  for (int i = 0; i < kOwnMax; i++) {
    if (qv_atomic_load(&s_own[i]) != nullptr || !_cas_ptr(&s_own[i], nullptr, kOwnTaken)) continue;
    uint32_t top = qv_atomic_load(&s_own_top);
    while (top < (uint32_t)i + 1 && !qv_atomic_cas_acq_rel(&s_own_top, &top, (uint32_t)i + 1)) {}
    return i;
  }
  return -1;
}

// Payload bytes of the process's tables: the kept sum while no record was
// deleted since it was taken, else summed again over the list.
uint64_t _bytes_held(uint64_t gen) {
  if (qv_atomic_load_acquire(&s_bytes_gen) == gen + 1) return qv_atomic_load(&s_bytes);
  uint64_t total = 0;
  _own_each([&total](VX_TLV_TYPE *r) { total += qv_atomic_load(&r->length); });
  qv_atomic_store(&s_bytes, total);
  qv_atomic_store_release(&s_bytes_gen, gen + 1);
  return total;
}

QV_FORK_TEXT int _filename_add_instance(VX_FileFD fd, const char *name, FileFlags flag) {
  if (qv_atomic_load(&g_self_f) == nullptr || name == nullptr) return 0;
  size_t file_size = _name_len(name, QV_FILE_NAME_MAX + 1) + 1;
  VX_FILE_BUCKET *b = _file_bucket_find(file_size);
  if (b == nullptr) return 0;
  for (int attempt = 0; attempt < kAddAttempts; attempt++) {
    VX_TLV_TYPE *cur = qv_atomic_load(&b->bucket_tlv);
    if (cur != nullptr) {
      if (_filename_add_at(cur, fd, name, flag, &s_next[b - file_bucket])) return 1;
      _bucket_drop(b, cur);  // full or retired
    }
    VX_TLV_TYPE *nt = _filenames_new(file_size, b);
    if (nt == nullptr) return 0;
    if (_cas_ptr(&b->bucket_tlv, nullptr, nt)) {
      qv_atomic_store(&s_next[b - file_bucket], 0u);
      if (_filename_add_at(nt, fd, name, flag, &s_next[b - file_bucket])) return 1;
    } else {
      // Another thread installed a table first; the empty one waits for the
      // daemon's harvest.
      _filename_writer_dec(&((TrackFilesExtended_t *)qv_tlv_payload(nt))->flags.writer);
    }
  }
  return 0;
}

// The open entry of a descriptor in the process's tables (uncached path).
FileEntryHdr *_find_in_all(uint32_t fd32, uint64_t *slot_size) {
  FileEntryHdr *found = nullptr;
  _own_each([&](VX_TLV_TYPE *r) {
    if (found != nullptr || !(qv_atomic_load(&r->f) & QV_TLVF_ACTIVE)) return;
    found = _filename_find_entry(r, fd32, slot_size);
  });
  return found;
}

// The open entry of a descriptor and its table: descriptors below 1024
// only through the cache (a miss clears the slot), larger ones by searching.
QV_FORK_TEXT FileEntryHdr *_lookup(int fd32, uint64_t *slot_size) {
  if (fd32 == -1) return nullptr;
  uint32_t fd = (uint32_t)fd32;
  VX_TLV_TYPE *rec = nullptr;
  FileEntryHdr *e = nullptr;
  if (fd < QV_FD_CACHE_SIZE) {
    rec = qv_atomic_load(&qv_fd_cache[fd]);
    qv_fnames_geom g = _live_table(rec);
    if (g.t != nullptr) {
      if (fd < kHintFds) e = _open_entry_at(g, qv_atomic_load(&s_fd_entry[fd]), fd);
      if (e == nullptr) e = _filename_find_entry(rec, fd, slot_size);
      else if (slot_size != nullptr) *slot_size = g.size;
    }
    if (e == nullptr) _cache_clear(fd);
  } else {
    e = _find_in_all(fd, slot_size);
  }
  return e;
}

void _mark(int fd32, FileFlags bit) {
  FileEntryHdr *e = qvi_filename_find_entry_by_fd(fd32);
  if (e != nullptr) qv_atomic_fetch_or_relaxed(&e->flag, bit);
}

}  // namespace

// ---------------------------------------------------------------------------

namespace qvi {
int _filename_writer_add(uint32_t *writer, int step) { return qv_table_writer_add(writer, step); }
int _filename_writer_inc(uint32_t *writer) { return _filename_writer_add(writer, 1); }
int _filename_writer_dec(uint32_t *writer) { return _filename_writer_add(writer, -1); }
}  // namespace qvi

QV_FORK_TEXT qv_fnames_geom qv_fnames_checked(VX_TLV_TYPE *rec) {
  if (rec == nullptr) return {};
  TrackFilesExtended_t *t = (TrackFilesExtended_t *)qv_tlv_payload(rec);
  uint64_t len = qv_atomic_load(&rec->length);
  uint64_t count = qv_atomic_load(&t->entrycount), size = qv_atomic_load(&t->entrysize);
  bool size_ok = false;
  for (uint64_t s : kBucketSizes) size_ok = size_ok || s == size;
  if (!size_ok || count == 0 || count > kMaxEntries || qv_fnames_payload_size(count, size) > len) return {};
  return {t, count, size};
}

TrackFilesExtended_t *qv_fnames_table(VX_TLV_TYPE *rec) { return qv_fnames_checked(rec).t; }

int qvi_filename_enabled(void) {
  int g = qv_atomic_load(&gather_files);
  if (g == 444) {
    g = qv_control_is_enabled(VX_CONTROL_FILE_IGNORE) ? 0 : 1;
    qv_atomic_store(&gather_files, g);
  }
  return g;
}

QV_FORK_TEXT void qvi_filename_proc_new(TrackProcess *self) {
  if (self == nullptr) {
    uint32_t own_top = qv_atomic_load(&s_own_top);
    for (uint32_t i = 0; i < own_top && i < (uint32_t)kOwnMax; i++) qv_atomic_clear_if_set(&s_own[i]);
    qv_atomic_clear_if_set(&s_own_top);
    qv_atomic_clear_if_set(&s_bytes_gen);
    for (auto &n : s_next) qv_atomic_clear_if_set(&n);
    for (auto &b : file_bucket) qv_atomic_clear_if_set(&b.bucket_tlv);
    uint32_t top = qv_atomic_load_acquire(&s_fd_cache_top);
    for (uint32_t i = 0; i < top && i < QV_FD_CACHE_SIZE; i++) qv_atomic_clear_if_set(&qv_fd_cache[i]);
  }
  qv_atomic_store(&g_self_f, self);
}

namespace qvi {
VX_FILE_BUCKET *_file_bucket_find(size_t file_size) {
  for (auto &b : file_bucket)
    if (b.bucket_size >= file_size) return &b;
  return nullptr;
}
}  // namespace qvi

namespace {
QV_START_TEXT void _table_init(TrackFilesExtended_t *t, uint64_t count, uint64_t size) {
  qv_atomic_store(&t->entrycount, count);
  qv_atomic_store(&t->entrysize, size);
  for (uint64_t i = 0; i < count; i++) qv_atomic_store(&qv_fnames_entry_sized(t, size, i)->fd, (VX_FileFD)QV_FFD_FREE);
  qv_atomic_store_release(&t->flags.writer, QV_FNAMES_WRITER_BASE + 1);
}

// A new table of `b` with `count` entries, in the list's `slot`: counted,
// the bucket's next table made twice as large, and shown to the daemon.
QV_START_TEXT void _table_adopt(VX_TLV_TYPE *rec, int slot, VX_FILE_BUCKET *b, uint64_t count) {
  qv_atomic_store_release(&s_own[slot], rec);
  qv_atomic_fetch_add_relaxed(&s_bytes, qv_atomic_load(&rec->length));
  // _file_bucket_update: one more table; the next one is twice as large.
  qv_atomic_fetch_add_relaxed(&b->bucket_allocated, 1);
  if (count < b->bucket_count_max) {
    uint64_t next = count * 2 > b->bucket_count_max ? b->bucket_count_max : count * 2;
    qv_atomic_cas_relaxed(&b->bucket_count, &count, next);
  }
  qv_atomic_fetch_or_release(&rec->f, QV_TLVF_ACTIVE);
}
}  // namespace

QV_START_TEXT VX_TLV_TYPE *qvi_filename_claim_ahead(const TrackProcess *self, VX_TLV_TYPE *after) {
  // Only when a standard descriptor has an entry: the child then makes one too.
  if (!qvi_filename_enabled()) return nullptr;
  bool any = false;
  for (int fd = 0; fd <= 2 && !any; fd++) any = qvi_filename_find_entry_by_fd(fd) != nullptr;
  if (!any) return nullptr;
  // The first bucket's: a standard descriptor's name (a terminal, a log
  // file) is short. A child whose names need another keeps it for later.
  VX_FILE_BUCKET *b = &file_bucket[0];
  uint64_t count = qv_atomic_load(&b->bucket_count), size = b->bucket_size;
  VX_TLV_TYPE *rec = qvi_tlv_claim_ahead(qv_fnames_payload_size(count, size), nullptr, self->id.pid, self->id.ppid,
                                         qv_atomic_load(&self->id.starttime), after);
  if (rec != nullptr) _table_init((TrackFilesExtended_t *)qv_tlv_payload(rec), count, size);
  return rec;
}

QV_FORK_TEXT void qvi_filename_take_ahead(VX_TLV_TYPE *rec) {
  TrackProcess *self = qv_atomic_load(&g_self_f);
  if (self == nullptr) return;
  VX_FILE_BUCKET *b = &file_bucket[0];
  uint64_t count = qv_atomic_load(&b->bucket_count), size = b->bucket_size;
  TrackFilesExtended_t *t = (TrackFilesExtended_t *)qv_tlv_payload(rec);
  // Made for this bucket as it was at the fork, which the child shares.
  bool fits = qv_atomic_load(&rec->length) == qv_fnames_payload_size(count, size) &&
              qv_atomic_load(&t->entrycount) == count && qv_atomic_load(&t->entrysize) == size &&
              qv_atomic_load(&b->bucket_tlv) == nullptr;
  int slot = fits ? _own_take() : -1;
  if (slot < 0) {
    qv_tlv_reclaim_claim(rec, qv_tlv_owner_id(self->id.pid, self->id.ppid), qv_atomic_load(&self->id.starttime));
    return;
  }
  // Published at once: other allocators' walks wait a while at a record
  // still INIT.
  qvi_tlv_publish_claim(rec, VX_TLV_FNAMES);
  _table_adopt(rec, slot, b, count);
  if (_cas_ptr(&b->bucket_tlv, nullptr, rec)) qv_atomic_store(&s_next[0], 0u);
  else _filename_writer_dec(&t->flags.writer);  // as _filename_add_instance's lost race
}

namespace qvi {
QV_START_TEXT VX_TLV_TYPE *_filenames_new(size_t, VX_FILE_BUCKET *b) {
  TrackProcess *self = qv_atomic_load(&g_self_f);
  if (self == nullptr || b == nullptr) return nullptr;
  uint64_t bcount = qv_atomic_load(&b->bucket_count), bsize = b->bucket_size;
  uint64_t payload = qv_fnames_payload_size(bcount, bsize);
  // At the cap this costs two loads until the daemon deletes a record.
  uint64_t gen = _deletions();
  if (_bytes_held(gen) + payload > QV_FNAMES_MAX_BYTES) return nullptr;
  int slot = _own_take();
  if (slot < 0) return nullptr;
  VX_TLV_TYPE *rec = qvi_tlv_create_for_proc(VX_TLV_FNAMES, payload, nullptr, self);
  if (rec == nullptr) {
    qv_atomic_store_release(&s_own[slot], (VX_TLV_TYPE *)nullptr);
    return nullptr;
  }
  _table_init((TrackFilesExtended_t *)qv_tlv_payload(rec), bcount, bsize);
  _table_adopt(rec, slot, b, bcount);
  return rec;
}

int _filename_add2tlv(VX_TLV_TYPE *tfe, VX_FileFD fd, const char *filename, FileFlags flag) {
  return _filename_add_at(tfe, fd, filename, flag, nullptr);
}

QV_FORK_TEXT int _filename_add_at(VX_TLV_TYPE *tfe, VX_FileFD fd, const char *filename, FileFlags flag,
                                  uint32_t *next) {
  // Only into the process's own table: a record that changed hands is never
  // written.
  qv_fnames_geom g = _live_table(tfe);
  TrackFilesExtended_t *t = g.t;
  if (t == nullptr) return 0;
  if (!_filename_writer_inc(&t->flags.writer)) return 0;
  int added = 0;
  const uint64_t count = g.count, size = g.size;
  uint64_t start = next ? qv_atomic_load(next) : 0;
  if (start >= count) start = 0;
  for (uint64_t k = 0; k < count && !added; k++) {
    uint64_t i = start + k < count ? start + k : start + k - count;
    FileEntryHdr *e = g.entry(i);
    if (qv_atomic_load(&e->fd) != QV_FFD_FREE) continue;
    if (!_cas32(_fd_upper(e), 0xFFFFFFFFu, qv_ffd_fd32(fd))) continue;
    qv_atomic_store(&e->flag, flag);
    char *slot = qv_fnames_entry_name(e);
    size_t l = _name_len(filename, size - 1);
    qv_copy_words(slot, filename, l);  // also a forked child's first steps
    slot[l] = 0;
    slot[size - 1] = 0;
    // Publishes the entry: see the top of this file.
    qv_atomic_store_release(_fd_lower(e), (uint32_t)fd);
    // Only descriptor entries are cached: a delete entry (fd 0) would evict
    // standard input's entry.
    if (!(flag & (QV_FF_DELETED | QV_FF_MOVE_SOURCE | QV_FF_MOVE_DEST))) _cache_set(fd, tfe, i);
    if (next) qv_atomic_store(next, (uint32_t)(i + 1));
    added = 1;
  }
  _filename_writer_dec(&t->flags.writer);
  return added;
}

FileEntryHdr *_filename_find_entry(VX_TLV_TYPE *tfe, uint32_t fd, uint64_t *slot_size) {
  qv_fnames_geom g = qv_fnames_checked(tfe);
  if (g.t == nullptr) return nullptr;
  for (uint64_t i = 0; i < g.count; i++)
    if (FileEntryHdr *e = _open_entry_at(g, i, fd)) {
      if (slot_size != nullptr) *slot_size = g.size;
      return e;
    }
  return nullptr;
}
}  // namespace qvi

FileEntryHdr *qvi_filename_find_entry_by_fd(int fd32) { return _lookup(fd32, nullptr); }

namespace qvi {
void _qvi_filename_open(int fd32, const char *name, FileFlags flag) {
  if (qvi_filename_find_entry_by_fd(fd32) != nullptr) return;
  _filename_add_instance(qv_ffd_make((uint32_t)fd32, 0, 0), name, flag);
}

void _qvi_filename_dup(int oldfd, int newfd) {
  if (!qvi_filename_enabled()) return;
  uint64_t slot_size = 0;
  FileEntryHdr *e = _lookup(oldfd, &slot_size);
  if (e == nullptr) return;
  // Copied out first, bounded by the slot: the table lies in memory that
  // every local user can write.
  static_assert(QV_FILE_NAME_MAX + 1 <= QVI_SCRATCH_SIZE, "a name fits a scratch buffer");
  qvi_scratch scratch;
  char *name = scratch.get();
  if (name == nullptr) return;
  size_t l = qv_strnlen(qv_fnames_entry_name(e), slot_size - 1);
  memcpy(name, qv_fnames_entry_name(e), l);
  name[l] = 0;
  _qvi_filename_open(newfd, name, qv_atomic_load(&e->flag));
}

void _qvi_filename_read(int fd32) { _mark(fd32, QV_FF_DATA_READ); }
void _qvi_filename_written(int fd32) { _mark(fd32, QV_FF_DATA_WRITTEN); }

void _qvi_filename_close(int fd32) {
  FileEntryHdr *e = qvi_filename_find_entry_by_fd(fd32);
  if (e == nullptr) return;
  _cache_clear((uint32_t)fd32);
  qv_atomic_fetch_or_relaxed(&e->flag, QV_FF_CLOSED);
}

void _qvi_filename_close_entry(FileEntryHdr *entry) {
  if (entry == nullptr) return;
  VX_FileFD fd = qv_atomic_load(&entry->fd);
  if (_cache_in_range(fd)) _cache_clear(qv_ffd_fd32(fd));
  qv_atomic_fetch_or_relaxed(&entry->flag, QV_FF_CLOSED);
}

void _qvi_filename_rename(const char *srcpath, const char *dstpath) {
  uint32_t number = qv_atomic_fetch_add_relaxed(&globalFd, 1u) + 1u;
  VX_FileFD fd = qv_ffd_make(number, (uint32_t)qv_get_tid(), 1);
  _filename_add_instance(fd, srcpath, QV_FF_CLOSED | QV_FF_MOVE_SOURCE);
  _filename_add_instance(fd, dstpath, QV_FF_CLOSED | QV_FF_MOVE_DEST);
}

void _qvi_filename_delete(const char *pathname) {
  _filename_add_instance(qv_ffd_make(0, 0, 0), pathname, QV_FF_CLOSED | QV_FF_DELETED);
}
}  // namespace qvi

void qvi_close_process_files(void) {
  _own_each([](VX_TLV_TYPE *r) {
    qv_fnames_geom g = qv_fnames_checked(r);
    for (uint64_t i = 0; g.t != nullptr && i < g.count; i++) {
      FileEntryHdr *e = g.entry(i);
      if (qv_atomic_load_acquire(_fd_lower(e)) != 0 || (qv_atomic_load(&e->flag) & QV_FF_CLOSED)) continue;
      _qvi_filename_close_entry(e);
    }
  });
}

void qvi_close_process_files_in(uint32_t first, uint32_t last, void (*each)(int fd, void *ctx), void *ctx) {
  _own_each([&](VX_TLV_TYPE *r) {
    qv_fnames_geom g = qv_fnames_checked(r);
    for (uint64_t i = 0; g.t != nullptr && i < g.count; i++) {
      FileEntryHdr *e = g.entry(i);
      if (qv_atomic_load_acquire(_fd_lower(e)) != 0 || (qv_atomic_load(&e->flag) & QV_FF_CLOSED)) continue;
      uint32_t fd = qv_atomic_load(_fd_upper(e));
      if (fd < first || fd > last) continue;
      _qvi_filename_close_entry(e);
      if (each) each((int)fd, ctx);
    }
  });
}

QV_FORK_TEXT void qvi_filename_std_fds(TrackProcess *self, const qv_std_fds *seen) {
  if (self == nullptr || !qvi_filename_enabled()) return;
  for (int fd = 0; fd <= 2; fd++) {
    struct stat st;
    if (seen) st.st_mode = (mode_t)seen->mode[fd];
    else if (fstat(fd, &st) != 0) continue;
    if (st.st_mode == 0 || S_ISSOCK(st.st_mode) || S_ISFIFO(st.st_mode)) continue;
    if (qvi_filename_find_entry_by_fd(fd) != nullptr) continue;
    char target[1024];
    if (seen) {
      // In the walk's folder, by the raw call: the system library's
      // formatting is not among a forked child's first steps.
      const char name[2] = {(char)('0' + fd), '\0'};
      long len = qv_os::qv_sys(SYS_readlinkat, seen->dir, name, target, sizeof target - 1);
      if (len <= 0) continue;
      target[len] = '\0';
    } else if (!qv_os::qv_os_get_fd_target(self->id.pid, fd, target, sizeof target)) {
      continue;
    }
    if (!target[0]) continue;
    _qvi_filename_open(fd, target, fd == 0 ? QV_FF_OPEN_READ : QV_FF_OPEN_WRITE | QV_FF_OPEN_CREATE);
  }
}

// File-name tables: the FNAMES record payload that the library keeps per
// process in segment 'X' (one entry per file opened, renamed or deleted), its
// five name-size buckets, the per-process caches, and the recording functions
// that the file wrappers call after a successful call.
//
// Every recording function is async-signal-safe: no allocation, no stdio, no
// locks. Entries are claimed by compare-and-swap; table geometry read from the
// segment is checked before any entry is touched, since every local user can
// write the segment.
//
// An entry is published in order: claim of the upper descriptor half, flag
// word, then the lower half with release; lookups accept only entries whose
// lower half reads 0 (never one being written, a rename entry, or a delete
// entry before its closed bit). Delete and rename entries never enter the
// descriptor cache (a delete entry, descriptor word 0, would evict standard
// input). Tables reached through the cache are checked (valid, FNAMES, active,
// own process, entry count and slot size within the record) before an entry is
// read; flag bits are set with atomic or, so the library's bits and the
// daemon's monitor bits do not overwrite each other.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "track.h"

// ---------------------------------------------------------------------------
// Layout.

// `VX_FileFD`: fd32 in bits 63..32; for a rename pair tid (low 31 bits of the
// thread id) in bits 31..1 and `generated` in bit 0. All ones: a free entry.
typedef uint64_t VX_FileFD;
#define QV_FFD_FREE 0xFFFFFFFFFFFFFFFFULL
#define QV_FFD_GENERATED 1ULL
static inline VX_FileFD qv_ffd_make(uint32_t fd32, uint32_t tid, int generated) {
  return ((uint64_t)fd32 << 32) | ((uint64_t)(tid & 0x7FFFFFFFu) << 1) | (generated ? QV_FFD_GENERATED : 0);
}
static inline uint32_t qv_ffd_fd32(VX_FileFD f) { return (uint32_t)(f >> 32); }
static inline uint32_t qv_ffd_tid(VX_FileFD f) { return (uint32_t)(f >> 1) & 0x7FFFFFFFu; }
static inline int qv_ffd_generated(VX_FileFD f) { return (int)(f & 1); }

// `FileFlags` word.
typedef uint64_t FileFlags;
#define QV_FF_OPEN_READ (1ULL << 63)
#define QV_FF_OPEN_WRITE (1ULL << 62)
#define QV_FF_OPEN_CREATE (1ULL << 61)
#define QV_FF_OPEN_TRUNCATE (1ULL << 60)
#define QV_FF_OPEN_APPEND (1ULL << 59)
#define QV_FF_OPEN_EXCLUSIVE (1ULL << 58)
#define QV_FF_OPEN_CLOEXEC (1ULL << 57)
#define QV_FF_DATA_READ (1ULL << 47)
#define QV_FF_DATA_WRITTEN (1ULL << 46)
#define QV_FF_CLOSED (1ULL << 45)
#define QV_FF_DELETED (1ULL << 44)
#define QV_FF_MOVE_SOURCE (1ULL << 43)
#define QV_FF_MOVE_DEST (1ULL << 42)
#define QV_FF_MONITOR_SHIFT 40  // 2 bits, written by the daemon's harvest
#define QV_FF_MONITOR_MASK (3ULL << QV_FF_MONITOR_SHIFT)

// `FileEntryHdr`: an entry's 16-byte header; its name slot (entrysize bytes)
// follows.
struct FileEntryHdr {
  alignas(8) VX_FileFD fd;
  alignas(8) FileFlags flag;
};

// Writer word values (the protocol of the socket tables).
#define QV_FNAMES_WRITER_BASE 0x4FEED000u
#define QV_FNAMES_WRITER_CLAIMED 0xFEF1F0F8u

// `TrackFilesExtended_t`: the FNAMES payload header; `entrycount` entries of
// 16 + `entrysize` bytes follow at offset 24.
typedef struct TrackFilesExtended_s {
  struct {
    uint32_t unused;
    uint32_t writer;
  } flags;
  QV_U64 entrycount;  // 2 to 64
  QV_U64 entrysize;   // 48, 128, 336, 880 or 2304
} TrackFilesExtended_t;

#define QV_FNAMES_HDR_SIZE 24u
static_assert(sizeof(TrackFilesExtended_t) == QV_FNAMES_HDR_SIZE, "");
static_assert(sizeof(FileEntryHdr) == 16, "");

// Payload bytes of a table of `count` entries with `size`-byte name slots.
static inline uint64_t qv_fnames_payload_size(uint64_t count, uint64_t size) {
  return QV_FNAMES_HDR_SIZE + count * (16 + size);
}
// Entry i of a table whose name slots are `size` bytes.
static inline FileEntryHdr *qv_fnames_entry_sized(TrackFilesExtended_t *t, uint64_t size, uint64_t i) {
  return (FileEntryHdr *)((unsigned char *)t + QV_FNAMES_HDR_SIZE + i * (16 + size));
}
// Entry i of a table no other process can rewrite meanwhile (a copy, a test's
// own table); a shared one goes through `qv_fnames_geom`.
static inline FileEntryHdr *qv_fnames_entry(TrackFilesExtended_t *t, uint64_t i) {
  return qv_fnames_entry_sized(t, t->entrysize, i);
}
// A shared table's geometry, read and checked once: its entries are found
// from these copies, never from the header again, which any local user may
// rewrite between the check and the use.
struct qv_fnames_geom {
  TrackFilesExtended_t *t;  // null when the record is no sound table
  uint64_t count;
  uint64_t size;
  FileEntryHdr *entry(uint64_t i) const { return qv_fnames_entry_sized(t, size, i); }  // i < count
};
static inline char *qv_fnames_entry_name(FileEntryHdr *e) { return (char *)e + sizeof(FileEntryHdr); }

// ---------------------------------------------------------------------------
// Size buckets and limits.

#define QV_FILE_BUCKETS 5
#define QV_FILE_NAME_MAX 2303  // longest name recorded

// `VX_FILE_BUCKET`.
typedef struct qv_file_bucket {
  uint64_t bucket_size;       // name slot bytes
  uint64_t bucket_count;      // entries of the next table
  uint64_t bucket_count_max;  // bucket_count doubles up to this
  uint64_t bucket_allocated;  // tables created for the bucket
  VX_TLV_TYPE *bucket_tlv;    // the bucket's current table, or null
} VX_FILE_BUCKET;

// FNAMES payload bytes one process may hold in segment 'X' at once (2.5% of
// the segment). The daemon deletes a table only at a harvest, so this bounds
// what a process can take from every other process between two harvests;
// past it, file events are not recorded until the daemon frees tables.
#define QV_FNAMES_MAX_BYTES (256u * 1024u)

#define QV_FD_CACHE_SIZE 1024

// The library's process-local words kept per descriptor 0..1023, side by
// side: a process's first steps, and a forked child's, write those of its
// low descriptors in every cache, which then share one page (each page a
// forked child writes is a page fault). Each cache is read as an array
// through its column (qv_fd_cache[fd], qv_sd_cache[fd], ...).
struct TrackSocket;
struct qvi_fd_words {
  VX_TLV_TYPE *files;       // qv_fd_cache
  FileEntryHdr *mark;       // qvi_mark_cache
  struct TrackSocket *sd;   // qv_sd_cache
  struct TrackSocket *udp;  // qv_sd_udp_cache
  VX_TLV_TYPE *own;         // by slot, not descriptor: the process's own file-name tables
  uint64_t sockbits;        // by word, not descriptor: g_socklist's word of this index
};
// The first rows lie in the library's hot data, the page every process
// and forked child writes first anyway.
#define QV_FD_HOT_ROWS 16
extern qvi_fd_words g_fd_words_hot[QV_FD_HOT_ROWS];
extern qvi_fd_words g_fd_words[QV_FD_CACHE_SIZE - QV_FD_HOT_ROWS];
inline qvi_fd_words &qvi_fd_row(size_t i) {
  return i < QV_FD_HOT_ROWS ? g_fd_words_hot[i] : g_fd_words[i - QV_FD_HOT_ROWS];
}
template <typename T, T qvi_fd_words::*M>
struct qvi_fd_column {
  T &operator[](size_t i) const { return qvi_fd_row(i).*M; }
};

// Process-local state (reset in a forked child by qvi_filename_proc_new).
extern VX_FILE_BUCKET file_bucket[QV_FILE_BUCKETS];
constexpr qvi_fd_column<VX_TLV_TYPE *, &qvi_fd_words::files> qv_fd_cache{};
constexpr qvi_fd_column<FileEntryHdr *, &qvi_fd_words::mark> qvi_mark_cache{};  // see lib_recording.cpp
extern TrackProcess *g_self_f;
extern int gather_files;   // 444 until the first qvi_filename_enabled
extern uint32_t globalFd;  // rename counter

// ---------------------------------------------------------------------------
// Entry points (called after the real call succeeded).

// 1 when file names are gathered; decided on the first call from
// VX_CONTROL_FILE_IGNORE and kept for the process image.
int qvi_filename_enabled(void);
// Sets the owner of the process's tables; null (forked child) also forgets
// every bucket's current table and the descriptor cache.
void qvi_filename_proc_new(TrackProcess *self);
// Adds an entry for descriptor fd32 unless it already has an open one.
namespace qvi {
void _qvi_filename_open(int fd32, const char *name, FileFlags flag);
}  // namespace qvi
// Copies oldfd's open entry (name and flags) to newfd.
namespace qvi {
void _qvi_filename_dup(int oldfd, int newfd);
}  // namespace qvi
// Set dataWasRead / dataWasWritten on the descriptor's open entry.
namespace qvi {
void _qvi_filename_read(int fd32);
void _qvi_filename_written(int fd32);
}  // namespace qvi
// Closes the descriptor's open entry (and clears its cache slot).
namespace qvi {
void _qvi_filename_close(int fd32);
}  // namespace qvi
// Closes one entry (recording switched off); null is ignored.
namespace qvi {
void _qvi_filename_close_entry(FileEntryHdr *entry);
}  // namespace qvi
// Adds the closed pair of rename entries (moveSource, moveDest).
namespace qvi {
void _qvi_filename_rename(const char *srcpath, const char *dstpath);
}  // namespace qvi
// Adds a closed delete entry (fd 0, deleted).
namespace qvi {
void _qvi_filename_delete(const char *pathname);
}  // namespace qvi
// The open entry of a descriptor, or null.
FileEntryHdr *qvi_filename_find_entry_by_fd(int fd32);
// Closes every open entry of the process's tables (recording switched off).
void qvi_close_process_files(void);
// Closes every open entry of a descriptor in [first, last] (close_range,
// closefrom) and passes each such descriptor to `each` with `ctx`.
void qvi_close_process_files_in(uint32_t first, uint32_t last, void (*each)(int fd, void *ctx), void *ctx);
// Start-up and fork: entries for standard input, output and error when they
// are files (not sockets or FIFOs) and have no entry yet. Not for a
// recording step. `seen` (optional): what the start-up's walk of the
// descriptors found of them, so they are not asked again; their names are
// read here, one at a time, so that neither step holds three on its stack
// (a forked child runs both on its first steps, and each stack page it
// reaches is a page fault), relative to the walk's open folder.
struct qv_std_fds {
  uint32_t mode[3];  // st_mode; 0: not open
  int dir;           // the walk's /proc/<pid>/fd, left open for the caller to close
};
void qvi_filename_std_fds(TrackProcess *self, const qv_std_fds *seen = nullptr);

// Fork: the parent claims ahead the table its child's standard descriptors
// will need (null when it has no entry for them); the child, once the
// claim is its own, makes it its first table with qvi_filename_take_ahead
// (or gives it back when the bucket changed meanwhile).
VX_TLV_TYPE *qvi_filename_claim_ahead(const TrackProcess *self, VX_TLV_TYPE *after);
void qvi_filename_take_ahead(VX_TLV_TYPE *rec);

// ---------------------------------------------------------------------------
// Internal steps, exposed for the tests.

// The bucket for a name of file_size bytes (with its NUL), or null.
namespace qvi {
VX_FILE_BUCKET *_file_bucket_find(size_t file_size);
}  // namespace qvi
// A new, active table of the bucket's current geometry, or null.
namespace qvi {
VX_TLV_TYPE *_filenames_new(size_t file_size, VX_FILE_BUCKET *bucketp);
}  // namespace qvi
// Claims a free entry in one table; 1 when added. _filename_add_at searches
// from entry *next round to it and leaves *next after the entry it claimed
// (null: from the first entry).
namespace qvi {
int _filename_add2tlv(VX_TLV_TYPE *tfe, VX_FileFD fd, const char *filename, FileFlags flag);
int _filename_add_at(VX_TLV_TYPE *tfe, VX_FileFD fd, const char *filename, FileFlags flag, uint32_t *next);
}  // namespace qvi
// The open descriptor entry of fd in one table, or null; *slot_size (when
// given) is set to the table's checked name slot size.
namespace qvi {
FileEntryHdr *_filename_find_entry(VX_TLV_TYPE *tfe, uint32_t fd, uint64_t *slot_size = nullptr);
}  // namespace qvi
// The FNAMES payload of a record whose geometry is sound, with that
// geometry; t null otherwise.
qv_fnames_geom qv_fnames_checked(VX_TLV_TYPE *rec);
// The same payload alone, or null.
TrackFilesExtended_t *qv_fnames_table(VX_TLV_TYPE *rec);

// Writer-word steps: 0 when the table is retired (or the count would leave
// 0..4095), 1 when it changed.
namespace qvi {
int _filename_writer_add(uint32_t *writer, int step);
int _filename_writer_inc(uint32_t *writer);
int _filename_writer_dec(uint32_t *writer);
}  // namespace qvi

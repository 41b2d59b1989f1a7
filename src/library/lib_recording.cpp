// The wrappers' recording steps: what each successful call means for the
// process's socket tables, file-name tables and capture. See qv_lib_hooks.h.
#include <stdint.h>
#include <sys/types.h>

#include "qv_details.h"
#include "qv_filename.h"
#include "qv_lib_attrs.h"
#include "qv_lib_hooks.h"
#include "qv_placement.h"
#include "qv_socket.h"
#include "qv_sql_capture.h"

using namespace qvi;

namespace {
void _forget_mark(int fd);
}  // namespace

// Duplication: socket tracking takes what the descriptors are to it; the
// file-name tables close what newfd held and copy oldfd's entry.
void qvi_rec_dup(TrackProcess *self, int oldfd, int newfd) {
  bool sock = qvi_rec_is_socket(oldfd);
  qvi_rec_sock_dup(self, oldfd, newfd);
  if (qvi_filename_enabled()) _qvi_filename_close(newfd);
  _forget_mark(newfd);
  if (!sock) qvi_rec_file_dup(self, oldfd, newfd);
}

// Received bytes may hold an HTTP request line or SQL text; sent bytes a
// MySQL reply to summarise.
void qvi_rec_capture_rx(TrackProcess *, int fd, const void *buf, int64_t n) {
  url_log(fd, buf, (ssize_t)n, "read");
  sql_log(fd, buf, (ssize_t)n, "read");
}
void qvi_rec_capture_tx(TrackProcess *, int fd, const void *buf, int64_t n) {
  sql_completion_log(fd, buf, (ssize_t)n, "write");
}

namespace {

// The open letters of a file line, in the order "rwctaex".
void _open_letters(FileFlags f, char out[8]) {
  static const struct {
    FileFlags bit;
    char letter;
  } k_letters[] = {{QV_FF_OPEN_READ, 'r'},     {QV_FF_OPEN_WRITE, 'w'},  {QV_FF_OPEN_CREATE, 'c'},
                   {QV_FF_OPEN_TRUNCATE, 't'}, {QV_FF_OPEN_APPEND, 'a'}, {QV_FF_OPEN_EXCLUSIVE, 'e'},
                   {QV_FF_OPEN_CLOEXEC, 'x'}};
  int n = 0;
  for (const auto &l : k_letters)
    if (f & l.bit) out[n++] = l.letter;
  out[n] = 0;
}

}  // namespace

void qvi_rec_file_open(TrackProcess *self, int fd, const char *path, uint64_t flags) {
  char letters[8];
  _open_letters(flags, letters);
  qv_details_file_open(self->id.pid, self->id.ppid, fd, letters, path);
  if (qvi_filename_enabled()) _qvi_filename_open(fd, path, flags);
}

void qvi_rec_file_close(TrackProcess *self, int fd) {
  qv_details_file_close(self->id.pid, self->id.ppid, fd);
  if (qvi_filename_enabled()) _qvi_filename_close(fd);
  _forget_mark(fd);
}

void qvi_rec_file_closing(TrackProcess *, int fd) {
  if (qvi_filename_enabled()) _qvi_filename_close(fd);
  _forget_mark(fd);
}

void qvi_rec_file_closed(TrackProcess *self, int fd) { qv_details_file_close(self->id.pid, self->id.ppid, fd); }

void qvi_rec_files_closing_range(TrackProcess *self, unsigned first, unsigned last) {
  if (!qvi_filename_enabled()) return;
  qvi_close_process_files_in(
      first, last,
      [](int fd, void *ctx) {
        const TrackProcess *p = (const TrackProcess *)ctx;
        _forget_mark(fd);
        qv_details_file_close(p->id.pid, p->id.ppid, fd);
      },
      self);
}

void qvi_rec_file_dup(TrackProcess *, int oldfd, int newfd) {
  if (qvi_filename_enabled()) _qvi_filename_dup(oldfd, newfd);
}

// The open entry each descriptor 0..1023 had when it was last marked, so
// that a transfer costs one check of the entry instead of a table search
// (the wrappers check it inline). An open entry is never freed by the
// daemon; a closed one, or an entry of another descriptor, sends the lookup
// back to the tables. A column of g_fd_words.

namespace {

// Set once the cache has been written: until then a forked child need not
// read its pages.
QV_HOT_DATA int _mark_cache_used;

// A descriptor with no entry (a pipe, or a table at its cap) comes here on
// every transfer. The slot is written only when it changes: eight slots share
// a cache line, and threads storing the same null into it on every call would
// take the line from each other.
FileEntryHdr *_entry_of(int fd) {
  if ((unsigned)fd >= QV_FD_CACHE_SIZE) return qvi_filename_find_entry_by_fd(fd);
  FileEntryHdr *cached = qv_atomic_load(&qvi_mark_cache[fd]);
  if (cached && qv_atomic_load(&cached->fd) == qv_ffd_make((uint32_t)fd, 0, 0) &&
      !(qv_atomic_load(&cached->flag) & QV_FF_CLOSED))
    return cached;
  FileEntryHdr *e = qvi_filename_find_entry_by_fd(fd);
  if (e && !qv_atomic_load(&_mark_cache_used)) qv_atomic_store(&_mark_cache_used, 1);
  if (e != cached) qv_atomic_store(&qvi_mark_cache[fd], e);
  return e;
}

// A closed descriptor's entry leaves the cache: the daemon may free it, and
// its place may then hold another process's entry of the same descriptor
// number, which the check of the cached entry would take for ours.
void _forget_mark(int fd) {
  if ((unsigned)fd < QV_FD_CACHE_SIZE) qv_atomic_clear_if_set(&qvi_mark_cache[fd]);
}

// The read and written marks, set once: every later transfer on the
// descriptor finds the bit and leaves the shared word alone.
void _mark(int fd, FileFlags bit) {
  if (!qvi_filename_enabled()) return;
  FileEntryHdr *e = _entry_of(fd);
  if (e && !(qv_atomic_load(&e->flag) & bit)) qv_atomic_fetch_or_relaxed(&e->flag, bit);
}

}  // namespace

QV_FORK_TEXT void qvi_rec_forget_entries(void) {
  if (!qv_atomic_load(&_mark_cache_used)) return;
  for (unsigned fd = 0; fd < QV_FD_CACHE_SIZE; fd++) qv_atomic_clear_if_set(&qvi_mark_cache[fd]);
}

void qvi_rec_file_read(TrackProcess *, int fd) { _mark(fd, QV_FF_DATA_READ); }
void qvi_rec_file_written(TrackProcess *, int fd) { _mark(fd, QV_FF_DATA_WRITTEN); }

void qvi_rec_file_delete(TrackProcess *self, const char *path, int is_dir) {
  qv_details_file_delete(self->id.pid, self->id.ppid, is_dir ? ".dir" : "", path);
  if (qvi_filename_enabled()) _qvi_filename_delete(path);
}

void qvi_rec_file_rename(TrackProcess *self, const char *from, const char *to) {
  qv_details_file_rename(self->id.pid, self->id.ppid, from, to);
  if (qvi_filename_enabled()) _qvi_filename_rename(from, to);
}

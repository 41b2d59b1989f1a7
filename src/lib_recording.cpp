// The wrappers' recording steps: what each successful call means for the
// process's socket tables, file-name tables and capture. See qv_lib_hooks.h.
#include <netinet/in.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "qv_details.h"
#include "qv_filename.h"
#include "qv_lib_hooks.h"
#include "qv_socket.h"
#include "qv_tid.h"

namespace {

TrackSocket *_slot_of(TrackProcess *self, int fd) {
  TrackSocket *s = find_sock(self, fd);
  return s ? s : add_sock(self, fd, VX_SOCK_NONE);
}

void _set(TrackSocket *s, uint32_t mask, uint32_t shift, uint32_t v) {
  qv_sock_flag_update(&s->flag, mask, (v << shift) & mask);
}

uint32_t _get(const TrackSocket *s, uint32_t mask, uint32_t shift) {
  return qv_sockf_get(qv_sock_flag_load(&s->flag), mask, shift);
}

// A descriptor number that comes back from the system while the library
// still has an open slot for it: the close went by unseen.
void _close_stale(TrackProcess *self, int fd) {
  if (TrackSocket *old = find_sock(self, fd)) {
    closeSock(self, old, fd, 1);
    qv_sock_flag_update(&old->flag, 0, QV_SOCKF_IMPLICITCLOSE);
  }
}

// The slot of a UDP socket's master: the one its per-peer slots copy.
TrackSocket *_udp_master(TrackProcess *self, int fd) {
  int32_t master_sd = (int32_t)((uint32_t)fd | QV_SD_UDP_MASTER);
  TrackSocket *m = nullptr;
  if (fd >= 0 && fd < QV_SD_CACHE_SIZE)
    m = __atomic_load_n(&qv_sd_udp_cache[fd], __ATOMIC_ACQUIRE);
  else
    m = find_sock(self, master_sd);
  if (m && (__atomic_load_n(&m->sd, __ATOMIC_RELAXED) != master_sd ||
            _get(m, QV_SOCKF_STATUS_MASK, QV_SOCKF_STATUS_SHIFT) != VX_SOCK_OPEN))
    return nullptr;
  return m;
}

void _dup_udp_master(TrackProcess *self, int oldfd, int newfd) {
  TrackSocket *m = _udp_master(self, oldfd);
  if (!m) return;
  TrackSocket *nm = reserve_sock(self, (int32_t)((uint32_t)newfd | QV_SD_UDP_MASTER));
  if (!nm) return;
  __atomic_store_n(&nm->sio.bytesRd, (uint64_t)0, __ATOMIC_RELAXED);
  __atomic_store_n(&nm->sio.bytesWr, (uint64_t)0, __ATOMIC_RELAXED);
  memcpy(&nm->sa, &m->sa, sizeof nm->sa);
  memset(&nm->pa, 0, sizeof nm->pa);
  nm->start_time = m->start_time;
  memset(&nm->end_time, 0, sizeof nm->end_time);
  __atomic_store_n(&nm->start_resp, (uint64_t)0, __ATOMIC_RELAXED);
  __atomic_store_n(&nm->total_resp_time, (uint64_t)0, __ATOMIC_RELAXED);
  __atomic_store_n(&nm->num_resps, 0u, __ATOMIC_RELAXED);
  __atomic_store_n(&nm->threadID, (uint64_t)(uint32_t)qv_get_tid(), __ATOMIC_RELAXED);
  __atomic_store_n(&nm->flag, qv_sock_flag_load(&m->flag) & ~QV_SOCKF_TSTART, __ATOMIC_RELEASE);
  if (newfd >= 0 && newfd < QV_SD_CACHE_SIZE) __atomic_store_n(&qv_sd_udp_cache[newfd], nm, __ATOMIC_RELEASE);
}

// The port of an AF_INET or AF_INET6 address; 0 for any other family.
unsigned _port(const struct sockaddr *a) {
  if (a->sa_family == AF_INET) return ((const struct sockaddr_in *)a)->sin_port;
  if (a->sa_family == AF_INET6) return ((const struct sockaddr_in6 *)a)->sin6_port;
  return 0;
}

}  // namespace

int qvi_rec_is_socket(int fd) { return qv_test_bit(fd, g_socklist); }

void qvi_rec_socket(TrackProcess *self, int fd, int, int type) {
  _close_stale(self, fd);
  qv_clear_bit(fd, g_socklist);
  int kind = type == SOCK_STREAM ? VX_SOCK_TCP : type == SOCK_DGRAM ? VX_SOCK_UDP : VX_SOCK_NONE;
  add_sock(self, fd, kind);
}

void qvi_rec_bind(TrackProcess *self, int fd, const struct sockaddr *addr) {
  TrackSocket *s = _slot_of(self, fd);
  if (!s) return;
  _set(s, QV_SOCKF_METHOD_MASK, QV_SOCKF_METHOD_SHIFT, VX_SOCK_BIND_ACCEPT);
  if (_get(s, QV_SOCKF_TYPE_MASK, QV_SOCKF_TYPE_SHIFT) == VX_SOCK_UDP)
    _set(s, QV_SOCKF_CLISER_MASK, QV_SOCKF_CLISER_SHIFT, VX_SOCK_SERVER);
  // A port chosen by the system is known only from getsockname.
  set_sock_addr(self, s, _port(addr) ? addr : nullptr, nullptr);
}

void qvi_rec_connect(TrackProcess *self, int fd, const struct sockaddr *addr) {
  TrackSocket *s = _slot_of(self, fd);
  if (!s) return;
  _set(s, QV_SOCKF_METHOD_MASK, QV_SOCKF_METHOD_SHIFT, VX_SOCK_CONNECT);
  _set(s, QV_SOCKF_CLISER_MASK, QV_SOCKF_CLISER_SHIFT, VX_SOCK_CLIENT);
  set_sock_addr(self, s, nullptr, addr);
}

void qvi_rec_listen(TrackProcess *self, int fd) {
  TrackSocket *s = _slot_of(self, fd);
  if (!s) return;
  qv_sock_flag_update(&s->flag, 0, QV_SOCKF_LISTEN);
  _set(s, QV_SOCKF_CLISER_MASK, QV_SOCKF_CLISER_SHIFT, VX_SOCK_SERVER);
}

void qvi_rec_accept(TrackProcess *self, int fd, const struct sockaddr *peer) {
  _close_stale(self, fd);
  TrackSocket *s = add_sock(self, fd, VX_SOCK_NONE);
  if (!s) return;
  _set(s, QV_SOCKF_CLISER_MASK, QV_SOCKF_CLISER_SHIFT, VX_SOCK_SERVER);
  _set(s, QV_SOCKF_METHOD_MASK, QV_SOCKF_METHOD_SHIFT, VX_SOCK_BIND_ACCEPT);
  set_sock_addr(self, s, nullptr, peer);
}

void qvi_rec_sock_rx(TrackProcess *self, int fd, int64_t n, const struct sockaddr *peer) {
  qv_socket_rx(self, fd, n, peer);
}

void qvi_rec_sock_tx(TrackProcess *self, int fd, int64_t n, const struct sockaddr *peer) {
  qv_socket_tx(self, fd, n, peer);
}

void qvi_rec_sock_peer(TrackProcess *self, int fd, const struct sockaddr *peer) {
  if (TrackSocket *s = find_sock(self, fd)) set_sock_addr(self, s, nullptr, peer);
}

void qvi_rec_sock_close(TrackProcess *self, int fd) {
  qv_clear_bit(fd, g_socklist);
  if (TrackSocket *s = find_sock(self, fd)) closeSock(self, s, fd, 1);
}

void qvi_rec_dup(TrackProcess *self, int oldfd, int newfd) {
  if (qv_test_bit(newfd, g_socklist)) qvi_rec_sock_close(self, newfd);
  if (qvi_filename_enabled()) _qvi_filename_close(newfd);
  if (!qv_test_bit(oldfd, g_socklist)) {
    qvi_rec_file_dup(self, oldfd, newfd);
    return;
  }
  TrackSocket *old = find_sock(self, oldfd);
  if (!old) return;
  TrackSocket *s = add_sock(self, newfd, (int)_get(old, QV_SOCKF_TYPE_MASK, QV_SOCKF_TYPE_SHIFT));
  if (!s) return;
  memcpy(&s->sa, &old->sa, sizeof s->sa);
  memcpy(&s->pa, &old->pa, sizeof s->pa);
  __atomic_store_n(&s->flag, qv_sock_flag_load(&old->flag) & ~QV_SOCKF_TSTART, __ATOMIC_RELEASE);
  if (_get(old, QV_SOCKF_TYPE_MASK, QV_SOCKF_TYPE_SHIFT) == VX_SOCK_UDP) _dup_udp_master(self, oldfd, newfd);
}

// SQL and URL capture is not linked in yet.
void qvi_rec_capture_rx(TrackProcess *, int, const void *, int64_t) {}
void qvi_rec_capture_tx(TrackProcess *, int, const void *, int64_t) {}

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
}

void qvi_rec_file_dup(TrackProcess *, int oldfd, int newfd) {
  if (qvi_filename_enabled()) _qvi_filename_dup(oldfd, newfd);
}

namespace {

// The open entry each descriptor 0..1023 had when it was last marked, so
// that a transfer costs one check of the entry instead of a table search.
// An open entry is never freed by the daemon; a closed one, or an entry of
// another descriptor, sends the lookup back to the tables.
FileEntryHdr *_mark_cache[QV_FD_CACHE_SIZE];

FileEntryHdr *_entry_of(int fd) {
  if ((unsigned)fd >= QV_FD_CACHE_SIZE) return qvi_filename_find_entry_by_fd(fd);
  FileEntryHdr *e = __atomic_load_n(&_mark_cache[fd], __ATOMIC_RELAXED);
  if (e && __atomic_load_n(&e->fd, __ATOMIC_RELAXED) == qv_ffd_make((uint32_t)fd, 0, 0) &&
      !(__atomic_load_n(&e->flag, __ATOMIC_RELAXED) & QV_FF_CLOSED))
    return e;
  e = qvi_filename_find_entry_by_fd(fd);
  __atomic_store_n(&_mark_cache[fd], e, __ATOMIC_RELAXED);
  return e;
}

// The read and written marks, set once: every later transfer on the
// descriptor finds the bit and leaves the shared word alone.
void _mark(int fd, FileFlags bit) {
  if (!qvi_filename_enabled()) return;
  FileEntryHdr *e = _entry_of(fd);
  if (e && !(__atomic_load_n(&e->flag, __ATOMIC_RELAXED) & bit)) __atomic_or_fetch(&e->flag, bit, __ATOMIC_RELAXED);
}

}  // namespace

void qvi_rec_forget_entries(void) {
  for (FileEntryHdr *&e : _mark_cache) __atomic_store_n(&e, nullptr, __ATOMIC_RELAXED);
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

// The socket rules the wrappers carry out after a successful call: which
// slot a new, bound, connected, listening, accepted, closed or duplicated
// descriptor gets, and its role. Each runs in a recorded process after the
// real call succeeded; none allocates or blocks.
#include <string.h>
#include <sys/socket.h>

#include "qv_socket.h"
#include "qv_tid.h"

namespace {

uint32_t _kind(const TrackSocket *s) {
  return qv_sockf_get(qv_sock_flag_load(&s->flag), QV_SOCKF_TYPE_MASK, QV_SOCKF_TYPE_SHIFT);
}

void _set(TrackSocket *s, uint32_t mask, uint32_t shift, uint32_t v) {
  qv_sock_flag_update(&s->flag, mask, (v << shift) & mask);
}

// A descriptor the kernel handed out again while the library still holds an
// open slot for it (closed behind the library's back): that slot is closed.
void _close_stale(TrackProcess *self, int fd) {
  TrackSocket *old = find_sock(self, fd);
  if (old) {
    qv_sock_flag_update(&old->flag, 0, QV_SOCKF_IMPLICITCLOSE);
    closeSock(self, old, fd, 1);
  } else if (TrackSocket *m = qv_sock_udp_master(self, fd, 1)) {
    qv_sock_flag_update(&m->flag, 0, QV_SOCKF_IMPLICITCLOSE);
    closeSock(self, m, qv_atomic_load(&m->sd), 0);
  }
}

TrackSocket *_found_or_registered(TrackProcess *self, int fd) {
  TrackSocket *s = find_sock(self, fd);
  return s ? s : add_sock(self, fd, VX_SOCK_NONE);
}

// Bit cleared, slot closed with its UDP master (or the master alone when the
// descriptor's current slot is already closed).
void _sock_close(TrackProcess *self, int fd) {
  qv_clear_bit(fd, g_socklist);
  if (!self) return;
  TrackSocket *s = find_sock(self, fd);
  if (s) {
    closeSock(self, s, fd, 1);
  } else if (TrackSocket *m = qv_sock_udp_master(self, fd, 1)) {
    closeSock(self, m, qv_atomic_load(&m->sd), 0);
  }
}

bool _port_zero(const struct sockaddr *a) {
  return (a->sa_family == AF_INET || a->sa_family == AF_INET6) && ((const struct sockaddr_in *)a)->sin_port == 0;
}

}  // namespace

int qvi_rec_is_socket(int fd) { return qv_test_bit(fd, g_socklist); }

void qvi_rec_socket(TrackProcess *self, int fd, int domain, int type) {
  qvi_sock_step step;
  if (!self || fd < 0) return;
  _close_stale(self, fd);
  type &= ~(SOCK_NONBLOCK | SOCK_CLOEXEC);
  int kind = type == SOCK_STREAM ? VX_SOCK_TCP : type == SOCK_DGRAM ? VX_SOCK_UDP : VX_SOCK_NONE;
  TrackSocket *s = add_sock(self, fd, kind);
  if (s && domain == AF_UNIX) {
    qv_sock_flag_update(&s->flag, 0, QV_SOCKF_LOCAL);
    set_sock_addr(self, s, nullptr, nullptr);
  }
}

void qvi_rec_bind(TrackProcess *self, int fd, const struct sockaddr *addr) {
  qvi_sock_step step;
  if (!self || !addr) return;
  TrackSocket *s = _found_or_registered(self, fd);
  if (!s) return;
  _set(s, QV_SOCKF_METHOD_MASK, QV_SOCKF_METHOD_SHIFT, VX_SOCK_BIND_ACCEPT);
  if (_kind(s) == VX_SOCK_UDP) _set(s, QV_SOCKF_CLISER_MASK, QV_SOCKF_CLISER_SHIFT, VX_SOCK_SERVER);
  // Port 0: the kernel chose the port; ask it.
  set_sock_addr(self, s, _port_zero(addr) ? nullptr : addr, nullptr);
}

void qvi_rec_connect(TrackProcess *self, int fd, const struct sockaddr *addr) {
  qvi_sock_step step;
  if (!self || !addr) return;
  TrackSocket *s = _found_or_registered(self, fd);
  if (!s) return;
  _set(s, QV_SOCKF_METHOD_MASK, QV_SOCKF_METHOD_SHIFT, VX_SOCK_CONNECT);
  _set(s, QV_SOCKF_CLISER_MASK, QV_SOCKF_CLISER_SHIFT, VX_SOCK_CLIENT);
  set_sock_addr(self, s, nullptr, addr);
}

void qvi_rec_listen(TrackProcess *self, int fd) {
  qvi_sock_step step;
  if (!self) return;
  TrackSocket *s = _found_or_registered(self, fd);
  if (!s) return;
  qv_sock_flag_update(&s->flag, 0, QV_SOCKF_LISTEN);
  _set(s, QV_SOCKF_CLISER_MASK, QV_SOCKF_CLISER_SHIFT, VX_SOCK_SERVER);
}

void qvi_rec_accept(TrackProcess *self, int fd, const struct sockaddr *peer) {
  qvi_sock_step step;
  if (!self || fd < 0) return;
  _close_stale(self, fd);
  TrackSocket *s = add_sock(self, fd, VX_SOCK_NONE);
  if (!s) return;
  _set(s, QV_SOCKF_CLISER_MASK, QV_SOCKF_CLISER_SHIFT, VX_SOCK_SERVER);
  _set(s, QV_SOCKF_METHOD_MASK, QV_SOCKF_METHOD_SHIFT, VX_SOCK_BIND_ACCEPT);
  if (peer) set_sock_addr(self, s, nullptr, peer);
}

void qvi_rec_sock_rx(TrackProcess *self, int fd, int64_t n, const struct sockaddr *peer) {
  qv_socket_rx(self, fd, n, peer);
}

void qvi_rec_sock_tx(TrackProcess *self, int fd, int64_t n, const struct sockaddr *peer) {
  qv_socket_tx(self, fd, n, peer);
}

void qvi_rec_sock_peer(TrackProcess *self, int fd, const struct sockaddr *peer) {
  qvi_sock_step step;
  if (!self || !peer) return;
  if (TrackSocket *s = find_sock(self, fd)) set_sock_addr(self, s, nullptr, peer);
}

void qvi_rec_sock_close(TrackProcess *self, int fd) {
  qvi_sock_step step;
  _sock_close(self, fd);
}

void qvi_rec_sock_dup(TrackProcess *self, int oldfd, int newfd) {
  qvi_sock_step step;
  if (!self || oldfd == newfd || newfd < 0) return;
  // Whatever newfd held is gone.
  _sock_close(self, newfd);
  if (!qv_test_bit(oldfd, g_socklist)) return;
  TrackSocket *os = find_sock(self, oldfd);
  if (!os) return;
  TrackSocket *ns = add_sock(self, newfd, (int)_kind(os));
  if (!ns) return;
  qv_atomic_store_release(&ns->flag, qv_sock_flag_load(&os->flag));
  memcpy(&ns->sa, &os->sa, sizeof ns->sa);
  memcpy(&ns->pa, &os->pa, sizeof ns->pa);
  if (_kind(os) != VX_SOCK_UDP) return;
  TrackSocket *om = qv_sock_udp_master(self, oldfd, 0);
  if (!om) return;
  TrackSocket *nm = reserve_sock(self, (int32_t)((uint32_t)newfd | QV_SD_UDP_MASTER));
  if (!nm) return;
  memcpy(&nm->sa, &om->sa, sizeof nm->sa);
  memset(&nm->pa, 0, sizeof nm->pa);
  memcpy(&nm->start_time, &om->start_time, sizeof nm->start_time);
  qv_atomic_store(&nm->threadID, (uint64_t)(uint32_t)qv_get_tid());
  qv_atomic_store_release(&nm->flag, qv_sock_flag_load(&om->flag));
  if (newfd < QV_SD_CACHE_SIZE) {
    qv_atomic_store_release(&qv_sd_udp_cache_used, 1);
    // The row is marked for a forked child's clearing: ns was added to it.
    qv_atomic_store_release(&qv_sd_udp_cache[newfd], nm);
  }
}

// Exported stand-ins for the system library's socket calls: each forwards
// to the real function and hands what it did to socket tracking.
#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>

#include "lib_wrappers_impl.h"

#if defined(TAVRIX_PRELOAD_LIBRARY)

using namespace qvw;

namespace {

// The recording step of a socket wrapper: runs `step` on the process's
// record when this call records, with the real call's errno kept.
template <class Step>
void _record(Step step) {
  if (rec_step s; s) step(s);
}

// Bytes looked at with MSG_PEEK are counted when they are really read.
bool _counts(ssize_t r, int flags) { return r != -1 && !(flags & MSG_PEEK); }

template <class F>
ssize_t _recv(F real_call, int fd, void *buf, int flags) {
  ssize_t r = real_call();
  if (!_counts(r, flags)) return r;
  if (file_step_keep s; s) {
    qvi_rec_sock_rx(s, fd, r, nullptr);
    qvi_rec_capture_rx(s, fd, buf, r);
  }
  return r;
}

template <class F>
ssize_t _recvfrom(F real_call, int fd, int flags, struct sockaddr *from, socklen_t *fromlen) {
  ssize_t r = real_call();
  if (!_counts(r, flags)) return r;
  const struct sockaddr *peer = (from && fromlen && *fromlen > 0) ? from : nullptr;
  _record([&](TrackProcess *s) {
    qvi_rec_sock_rx(s, fd, r, peer);
    if (peer) qvi_rec_sock_peer(s, fd, peer);
  });
  return r;
}

const struct sockaddr *_msg_peer(const struct msghdr *msg) {
  return (msg && msg->msg_name && msg->msg_namelen != 0) ? (const struct sockaddr *)msg->msg_name : nullptr;
}

ssize_t _sendmsg(int fd, const struct msghdr *msg, int flags) {
  init_step();
  auto real = QVW_REAL(sendmsg);
  if (!real) return no_real(-1);
  ssize_t r = real(fd, msg, flags);
  if (r != -1) _record([&](TrackProcess *s) { qvi_rec_sock_tx(s, fd, r, _msg_peer(msg)); });
  return r;
}

ssize_t _recvmsg(int fd, struct msghdr *msg, int flags) {
  init_step();
  auto real = QVW_REAL(recvmsg);
  if (!real) return no_real(-1);
  ssize_t r = real(fd, msg, flags);
  if (_counts(r, flags)) _record([&](TrackProcess *s) { qvi_rec_sock_rx(s, fd, r, _msg_peer(msg)); });
  return r;
}

int _connect(int fd, const struct sockaddr *addr, socklen_t len) {
  init_step();
  auto real = QVW_REAL(connect);
  if (!real) return no_real(-1);
  int r = real(fd, addr, len);
  addr = opaque(addr);
  if ((r == 0 || (r == -1 && errno == EINPROGRESS)) && addr)
    _record([&](TrackProcess *s) { qvi_rec_connect(s, fd, addr); });
  return r;
}

int _accept_done(int r, struct sockaddr *addr, socklen_t *len) {
  if (r < 0) return r;
  const struct sockaddr *peer = (addr && len && *len > 0) ? addr : nullptr;
  _record([&](TrackProcess *s) { qvi_rec_accept(s, r, peer); });
  return r;
}

}  // namespace

QV_EXPORT int socket(int domain, int type, int protocol) {
  init_step();
  auto real = QVW_REAL(socket);
  if (!real) return no_real(-1);
  int r = real(domain, type, protocol);
  if (r >= 0) _record([&](TrackProcess *s) { qvi_rec_socket(s, r, domain, type & ~(SOCK_NONBLOCK | SOCK_CLOEXEC)); });
  return r;
}

QV_EXPORT int bind(int fd, const struct sockaddr *addr, socklen_t len) {
  init_step();
  auto real = QVW_REAL(bind);
  if (!real) return no_real(-1);
  int r = real(fd, addr, len);
  addr = opaque(addr);
  if (r != -1 && addr) _record([&](TrackProcess *s) { qvi_rec_bind(s, fd, addr); });
  return r;
}

QV_EXPORT int connect(int fd, const struct sockaddr *addr, socklen_t len) { return _connect(fd, addr, len); }
QV_EXPORT int _so_connect(int fd, const struct sockaddr *addr, socklen_t len) { return _connect(fd, addr, len); }

QV_EXPORT int listen(int fd, int backlog) {
  init_step();
  auto real = QVW_REAL(listen);
  if (!real) return no_real(-1);
  int r = real(fd, backlog);
  if (r != -1) _record([&](TrackProcess *s) { qvi_rec_listen(s, fd); });
  return r;
}

QV_EXPORT int accept(int fd, struct sockaddr *addr, socklen_t *len) {
  init_step();
  auto real = QVW_REAL(accept);
  if (!real) return no_real(-1);
  return _accept_done(real(fd, addr, len), addr, len);
}

// Without accept4 in the system, accept and then apply the caller's flags,
// so that a non-blocking server never blocks on the new socket.
QV_EXPORT int accept4(int fd, struct sockaddr *addr, socklen_t *len, int flags) {
  init_step();
  if (auto real4 = QVW_REAL(accept4)) return _accept_done(real4(fd, addr, len, flags), addr, len);
  auto real = QVW_REAL(accept);
  if (!real) return no_real(-1);
  if (flags & ~(SOCK_NONBLOCK | SOCK_CLOEXEC)) {
    errno = EINVAL;
    return -1;
  }
  int r = real(fd, addr, len);
  if (r < 0) return r;
  int saved = errno;
  if (((flags & SOCK_CLOEXEC) && fcntl(r, F_SETFD, FD_CLOEXEC) == -1) ||
      ((flags & SOCK_NONBLOCK) && fcntl(r, F_SETFL, fcntl(r, F_GETFL) | O_NONBLOCK) == -1)) {
    int err = errno;
    if (auto real_close = QVW_REAL(close)) real_close(r);
    errno = err;
    return -1;
  }
  errno = saved;
  return _accept_done(r, addr, len);
}

QV_EXPORT ssize_t recv(int fd, void *buf, size_t n, int flags) {
  file_init_step();
  auto real = QVW_REAL(recv);
  if (!real) return no_real(-1);
  return _recv([&] { return real(fd, buf, n, flags); }, fd, buf, flags);
}

QV_EXPORT ssize_t __recv_chk(int fd, void *buf, size_t n, size_t buflen, int flags) {
  file_init_step();
  auto real = QVW_ALIAS(__recv_chk);
  if (!real) return no_real(-1);
  return _recv([&] { return real(fd, buf, n, buflen, flags); }, fd, buf, flags);
}

QV_EXPORT ssize_t send(int fd, const void *buf, size_t n, int flags) {
  init_step();
  auto real = QVW_REAL(send);
  if (!real) return no_real(-1);
  ssize_t r = real(fd, buf, n, flags);
  if (r != -1) _record([&](TrackProcess *s) { qvi_rec_sock_tx(s, fd, r, nullptr); });
  return r;
}

QV_EXPORT ssize_t recvfrom(int fd, void *buf, size_t n, int flags, struct sockaddr *from, socklen_t *fromlen) {
  init_step();
  auto real = QVW_REAL(recvfrom);
  if (!real) return no_real(-1);
  return _recvfrom([&] { return real(fd, buf, n, flags, from, fromlen); }, fd, flags, from, fromlen);
}

QV_EXPORT ssize_t __recvfrom_chk(int fd, void *buf, size_t n, size_t buflen, int flags, struct sockaddr *from,
                                 socklen_t *fromlen) {
  init_step();
  auto real = QVW_ALIAS(__recvfrom_chk);
  if (!real) return no_real(-1);
  return _recvfrom([&] { return real(fd, buf, n, buflen, flags, from, fromlen); }, fd, flags, from, fromlen);
}

QV_EXPORT ssize_t sendto(int fd, const void *buf, size_t n, int flags, const struct sockaddr *to, socklen_t tolen) {
  init_step();
  auto real = QVW_REAL(sendto);
  if (!real) return no_real(-1);
  ssize_t r = real(fd, buf, n, flags, to, tolen);
  if (r == -1) return r;
  const struct sockaddr *peer = (opaque(to) && tolen > 0) ? to : nullptr;
  _record([&](TrackProcess *s) {
    qvi_rec_sock_tx(s, fd, r, peer);
    if (peer) qvi_rec_sock_peer(s, fd, peer);
  });
  return r;
}

QV_EXPORT ssize_t sendmsg(int fd, const struct msghdr *msg, int flags) { return _sendmsg(fd, msg, flags); }
QV_EXPORT ssize_t recvmsg(int fd, struct msghdr *msg, int flags) { return _recvmsg(fd, msg, flags); }
QV_EXPORT ssize_t __xnet_sendmsg(int fd, const struct msghdr *msg, int flags) { return _sendmsg(fd, msg, flags); }
QV_EXPORT ssize_t __xnet_recvmsg(int fd, struct msghdr *msg, int flags) { return _recvmsg(fd, msg, flags); }

#endif  // TAVRIX_PRELOAD_LIBRARY

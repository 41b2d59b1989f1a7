/*
 * Moves length-prefixed frames over a socket: an 8-byte header holding the payload length and the
 * message id in network order, then the payload. mesg_send and mesg_recv move a whole frame in one
 * call, looping through _move_all and polling whenever a non-blocking socket would block.
 * qv_jmx_frame_read does the same work in pieces, keeping the header offset and the half-filled
 * message in a qv_jmx_frame_reader between calls. Both read paths refuse a length above
 * QV_JMX_FRAME_MAX before allocating, and every message comes from _new_message and goes back
 * through mesg_free.
 */
#include "qv_jmx_frame.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "qv_log.h"

namespace {

constexpr int kWaitMsec = 5000;

long long _now_msec() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// Waits until the socket is ready for `events` or the deadline passes.
bool _wait(int socket, short events, long long deadline) {
  while (true) {
    // The time left is recomputed on each pass, so a retry after EINTR waits only for what remains
    // and never stretches the deadline.
    long long left = deadline - _now_msec();
    if (left <= 0) return false;
    pollfd p{.fd = socket, .events = events, .revents = 0};
    int n = poll(&p, 1, static_cast<int>(left));
    // Any event counts, an error or a hang-up too; the next send or recv then reports it, and
    // _move_all stops.
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

// Moves n bytes through the socket, io(done) sending or receiving the
// part not yet moved, and waits for `events` while the socket has no room
// or nothing to read. False on an error, end of stream or the deadline.
template <typename Io>
bool _move_all(int socket, short events, size_t n, long long deadline, Io io) {
  size_t done = 0;
  while (done < n) {
    ssize_t k = io(done);
    if (k > 0) {
      done += static_cast<size_t>(k);
    } else if (k < 0 && errno == EINTR) {
      continue;
    } else if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!_wait(socket, events, deadline)) return false;
    } else {
      return false;
    }
  }
  return true;
}

bool _send_all(int socket, const void *data, size_t n, long long deadline) {
  const char *p = static_cast<const char *>(data);
  // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE signal.
  return _move_all(socket, POLLOUT, n, deadline,
                   [&](size_t done) { return send(socket, p + done, n - done, MSG_NOSIGNAL); });
}

bool _recv_all(int socket, void *data, size_t n, long long deadline) {
  char *p = static_cast<char *>(data);
  return _move_all(socket, POLLIN, n, deadline, [&](size_t done) { return recv(socket, p + done, n - done, 0); });
}

MessageType *_new_message(uint32_t length, uint32_t id) {
  auto *m = static_cast<MessageType *>(calloc(1, sizeof(MessageType)));
  if (!m) return nullptr;
  m->length = length;
  m->id = id;
  if (length > 0) {
    // The length is widened before one is added, so the size cannot wrap in 32 bits; the extra
    // byte holds the zero that lets a payload be read as text.
    m->payload = static_cast<char *>(malloc(static_cast<size_t>(length) + 1));
    if (!m->payload) {
      free(m);
      return nullptr;
    }
    m->payload[length] = '\0';
  }
  return m;
}

}  // namespace

int mesg_send(int socket, uint32_t id, const void *data, uint32_t length) {
  long long deadline = _now_msec() + kWaitMsec;
  uint32_t header[2] = {htonl(length), htonl(id)};
  if (!_send_all(socket, header, sizeof header, deadline)) {
    qv_log(QV_LOG_ERR, 0, "mesg_send msg length failed");
    return 0;
  }
  if (length > 0 && !_send_all(socket, data, length, deadline)) {
    qv_log(QV_LOG_ERR, 0, "mesg_send msg data failed");
    return 0;
  }
  return 1;
}

MessageType *mesg_recv(int socket) {
  uint32_t header[2];
  if (!_recv_all(socket, header, sizeof header, _now_msec() + kWaitMsec)) {
    qv_log(QV_LOG_ERR, 0, "msg header interrupted");
    return nullptr;
  }
  uint32_t length = ntohl(header[0]);
  // The check comes before anything is allocated: 16 << 20 is 16777216, so a header claiming
  // 16777217 bytes is refused.
  if (length > QV_JMX_FRAME_MAX) {
    qv_log(QV_LOG_ERR, 0, "JMX frame of %u bytes refused (limit %u)", length, QV_JMX_FRAME_MAX);
    return nullptr;
  }
  MessageType *m = _new_message(length, ntohl(header[1]));
  if (!m) {
    qv_log(QV_LOG_ERR, 0, "malloc failed");
    return nullptr;
  }
  if (length > 0 && !_recv_all(socket, m->payload, length, _now_msec() + kWaitMsec)) {
    qv_log(QV_LOG_ERR, 0, "msg data interrupted");
    mesg_free(&m);
    return nullptr;
  }
  return m;
}

void mesg_free(MessageType **message) {
  if (!message || !*message) return;
  free((*message)->payload);
  free(*message);
  *message = nullptr;
}

// Returns at most one frame per call, and bytes of the next frame stay in the socket for the next
// call. Until the header is complete, reader->message is null and bytes go into header; after that
// they go into the payload.
qv_frame_status qv_jmx_frame_read(int socket, qv_jmx_frame_reader *r, MessageType **out, const char **why) {
  *out = nullptr;
  while (true) {
    char *dst;
    size_t want;
    if (!r->message) {
      dst = reinterpret_cast<char *>(r->header) + r->header_have;
      want = sizeof r->header - r->header_have;
    } else {
      dst = r->message->payload + r->payload_have;
      want = r->message->length - r->payload_have;
    }
    if (want > 0) {
      ssize_t k = recv(socket, dst, want, 0);
      // This is also reached in the middle of a frame; the reader keeps the partial message until
      // it is reset.
      if (k == 0) return qv_frame_status::closed;
      if (k < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return qv_frame_status::again;
        *why = "read error";
        return qv_frame_status::failed;
      }
      if (!r->message) {
        r->header_have += static_cast<uint32_t>(k);
      } else {
        r->payload_have += static_cast<uint32_t>(k);
      }
      // A short read tries once more; an empty socket then answers EAGAIN, and the state is kept
      // for the next call.
      if (static_cast<size_t>(k) < want) continue;
    }
    if (!r->message) {
      uint32_t length, id;
      memcpy(&length, r->header, 4);
      memcpy(&id, r->header + 4, 4);
      length = ntohl(length);
      if (length > QV_JMX_FRAME_MAX) {
        *why = "frame length above the limit";
        return qv_frame_status::failed;
      }
      r->message = _new_message(length, ntohl(id));
      if (!r->message) {
        *why = "malloc failed";
        return qv_frame_status::failed;
      }
      r->payload_have = 0;
      // A zero-length frame is complete at once, without another recv.
      if (length > 0) continue;
    }
    *out = r->message;
    // Ownership passes to the caller, and the reader is emptied for the next frame.
    r->message = nullptr;
    r->header_have = 0;
    r->payload_have = 0;
    return qv_frame_status::frame;
  }
}

bool qv_jmx_frame_partial(const qv_jmx_frame_reader *r) { return r->header_have > 0 || r->message; }

void qv_jmx_frame_reader_reset(qv_jmx_frame_reader *r) {
  mesg_free(&r->message);
  r->header_have = 0;
  r->payload_have = 0;
}

/*
 * Turns socket traffic into SQL or URL records. url_log and sql_log run the recognisers over
 * received bytes, and sql_completion_log summarises a MySQL reply. Each one passes the recognised
 * text to qv_log_data, which takes the addresses from the descriptor's socket slot.
 * qv_log_data_basic then builds the record header and timestamp. Every step first passes
 * qv_logging_allowed and restores errno on exit.
 */
#include "qv_sql_capture.h"

#include <errno.h>
#include <string.h>

#include "qv_intercept.h"
#include "qv_shm_utils.h"
#include "qv_socket.h"
#include "qv_sql_recognise.h"
#include "qv_timer.h"

namespace {

// Keeps the host's errno across a capture step.
struct ErrnoKeeper {
  // Captured at construction and written back in the destructor. Each capture declares it after
  // its early returns, so errno is kept across the capture work.
  int saved = errno;
  ~ErrnoKeeper() { errno = saved; }
};

int _load(const int *p) { return qv_atomic_load(p); }

}  // namespace

int qv_logging_allowed(int wanted, const void *buf) {
  // The process's log type must match `wanted` exactly, so a SQL process never logs URLs even with
  // the URL switch on.
  if (buf == nullptr || _load(&g_log_type) != wanted) return 0;
  switch (wanted) {
    case LOGGING_URL_GENERIC:
    case LOGGING_URL_APACHE: return qv_control_is_enabled(VX_CONTROL_LOG_URL) ? 1 : 0;
    case LOGGING_SQL: return qv_control_is_enabled(VX_CONTROL_LOG_SQL) ? 1 : 0;
    default: return 0;
  }
}

int qv_log_data_basic(int fd, const char *text, size_t len, int event, const detailLogAddr *local,
                      const detailLogAddr *peer) {
  TrackProcess *self = qv_atomic_load_acquire(&g_self);
  if (self == nullptr || text == nullptr || len == 0) return 0;
  detailLogType h;
  memset(&h, 0, sizeof h);
  h.id.pid = self->id.pid;
  h.id.ppid = self->id.ppid;
  h.ev.event = (uint8_t)event;
  h.ev.app = (uint8_t)_load(&g_app_type);
  h.ev.log = (uint8_t)_load(&g_log_type);
  h.ev.fd = fd;
  ticks click = 0;
  struct timeval tv = {0, 0};
  qv_timer_click(&click);
  // The click was taken just before, so the elapsed time is near zero. If the time of day is
  // unreadable, nothing is written.
  if (!qv_ticks_to_timeval(click, &tv)) return 0;
  qv_shm_timeval_set(&h.tv, &tv);
  if (local) h.local = *local;
  if (peer) h.peer = *peer;
  return qv_details_sql_or_url(&h, len, text);
}

int qv_log_data(int fd, const char *text, size_t len, int event) {
  detailLogAddr local, peer;
  memset(&local, 0, sizeof local);
  memset(&peer, 0, sizeof peer);
  TrackProcess *self = qv_atomic_load_acquire(&g_self);
  // A descriptor without a slot, or a process without a record, logs zeroed addresses.
  TrackSocket *slot = self ? find_sock(self, fd) : nullptr;
  if (slot != nullptr) {
    // The first 32 bytes of each address: the socket address itself.
    memcpy(&local, &slot->sa.addr, sizeof slot->sa.addr);
    memcpy(&peer, &slot->pa.addr, sizeof slot->pa.addr);
  }
  return qv_log_data_basic(fd, text, len, event, &local, &peer);
}

void url_log(int fd, const void *buf, ssize_t n, const char *) {
  if (n <= 0 || !qv_logging_allowed(LOGGING_URL_GENERIC, buf)) return;
  ErrnoKeeper keep;
  size_t start = 0, len = 0;
  const unsigned char *b = (const unsigned char *)buf;
  if (qv_url_recognise(b, (size_t)n, &start, &len)) qv_log_data(fd, (const char *)b + start, len, EVENT_URL);
}

void sql_log(int fd, const void *buf, ssize_t n, const char *) {
  if (n <= 0 || !qv_logging_allowed(LOGGING_SQL, buf)) return;
  ErrnoKeeper keep;
  qv_sql_capture cap;
  if (qv_sql_recognise(_load(&g_app_type), (const unsigned char *)buf, (size_t)n, &cap))
    qv_log_data(fd, cap.text, cap.len, cap.event);
}

void sql_completion_log(int fd, const void *buf, ssize_t n, const char *) {
  // The app type is checked before the switch, which may attach a ring.
  if (n <= 0 || _load(&g_app_type) != APPTYPE_MYSQL || !qv_logging_allowed(LOGGING_SQL, buf)) return;
  ErrnoKeeper keep;
  char text[48];
  // The returned length counts the NUL, so the record's text ends with it, e.g. "EOF" gives 4.
  size_t len = qv_mysql_completion_text((const unsigned char *)buf, (size_t)n, text, sizeof text);
  if (len > 0) qv_log_data(fd, text, len, EVENT_SQL_COMPLETION);
}

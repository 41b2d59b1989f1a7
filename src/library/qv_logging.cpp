// The library's log: only errors reach syslog, and a repeated text at most
// once per throttle interval. No locks and no allocation: a lost update of the
// throttle table only lets a message through twice.
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <syslog.h>
#include <time.h>

#include "qv_atomic.h"
#include "qv_kclock.h"
#include "qv_logging.h"
#include "qv_shm_utils.h"

#define QVI_THROTTLE_SLOTS 100

namespace {
int g_log_level = QVI_LOG_ERR;

struct {
  uint32_t hash;
  time_t last;
} _qvi_throttle[QVI_THROTTLE_SLOTS];

uint32_t _djb2(const char *s) {
  uint32_t h = 5381;
  for (; *s; s++) h = h * 33u + (unsigned char)*s;
  return h;
}
}  // namespace

// Threads may update the table at the same moment; the words are accessed
// atomically, and a lost update only lets a message through twice.
namespace {
bool _qvi_throttled(const char *text, int throttle_seconds) {
  uint32_t h = _djb2(text);
  struct timeval tv;
  qv_wall_time(&tv);
  time_t now = tv.tv_sec;
  for (int i = 0; i < QVI_THROTTLE_SLOTS; i++) {
    time_t last = qv_atomic_load(&_qvi_throttle[i].last);
    if (last == 0) {
      qv_atomic_store(&_qvi_throttle[i].hash, h);
      qv_atomic_store(&_qvi_throttle[i].last, now);
      return false;
    }
    if (qv_atomic_load(&_qvi_throttle[i].hash) == h) {
      if (now < last + throttle_seconds) return true;
      qv_atomic_store(&_qvi_throttle[i].last, now);
      return false;
    }
  }
  return false;  // table full: never throttled
}
}  // namespace

void qvi_log(int level, int throttle_seconds, const char *format, ...) {
  if (level <= 1 || level > g_log_level) return;
  char buf[1024];
  va_list ap;
  va_start(ap, format);
  vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  if (throttle_seconds >= 1 && _qvi_throttled(buf, throttle_seconds)) return;
  static const int prio[] = {LOG_ERR, LOG_ERR, LOG_ERR, LOG_WARNING, LOG_INFO};
  syslog(prio[level], "%s", buf);
}

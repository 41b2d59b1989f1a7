// Minimal log until the throttle and the archive are in place.
#include "qv_log.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <syslog.h>

namespace {
std::mutex g_sink_mutex;
qv_log_sink g_sink;
bool g_console = false;
int g_threshold = QV_LOG_ERR;
}  // namespace

void qv_log(int level, int, const char *format, ...) {
  char text[1024];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  if (level < 1 || level > 5) level = QV_LOG_DEBUG;
  if (level != QV_LOG_ERR_NOSYSLOG && level <= g_threshold) syslog(LOG_ERR, "%s", text);
  if (g_console) printf("%s\n", text);
  std::lock_guard<std::mutex> lock(g_sink_mutex);
  if (g_sink) g_sink(level, text);
}

void qv_write_log(const char *format, ...) {
  char text[1024];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  syslog(LOG_INFO, "%s", text);
  if (g_console) printf("%s\n", text);
}

void qv_perror(const char *msg) { qv_log(QV_LOG_ERR_NOSYSLOG, 0, "%s: %s", msg, strerror(errno)); }

int qv_log_level_get() { return g_threshold; }

void qv_init_logging(bool console) { g_console = console; }

void qv_log_set_test_sink(qv_log_sink sink) {
  std::lock_guard<std::mutex> lock(g_sink_mutex);
  g_sink = std::move(sink);
}

/*
 * Formats each message once, drops repeats within their throttle interval, then passes the text to
 * syslog (up to the threshold), the console, standard error, a test sink and the log archive. The
 * throttle table and the two sinks each have a mutex. The threshold and console flag are plain
 * globals without a lock, set by qv_init_logging and the reset. qv_log_gate_pass is a separate
 * per-caller throttle that shares only the clock.
 */
#include "qv_log.h"

#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "qv_kv_config.h"
#include "qv_log_archive.h"
#include "qv_paths.h"

namespace {

constexpr size_t kTextSize = 1024;
constexpr int kThrottleSlots = 100;

struct LevelInfo {
  int priority;  // -1: never sent to syslog
  const char *prefix;
};

// Indexed by level, so entries follow the QV_LOG_* values. A priority of -1 keeps
// error-without-syslog and debug lines out of syslog whatever the threshold.
const LevelInfo kLevels[] = {
    {-1, ""},  // unused
    {-1, "[ ERR] "}, {LOG_ERR, "[ ERR] "}, {LOG_WARNING, "[WARN] "}, {LOG_INFO, "[INFO] "}, {-1, "[ DBG] "},
};

// Slots are taken in index order and never freed. `used` marks a taken slot
// (a monotonic reading of 0 is a valid time).
struct ThrottleSlot {
  bool used;
  uint32_t hash;
  long last;
};

std::mutex g_throttle_mutex;
ThrottleSlot g_throttle[kThrottleSlots];
long (*g_test_clock)() = nullptr;

bool g_console = false;
int g_threshold = QV_LOG_ERR;
std::atomic<bool> g_errors_to_stderr{false};

std::mutex g_sink_mutex;
qv_log_sink g_sink;
qv_log_syslog_sink g_syslog_sink;

long _now_seconds() {
  if (g_test_clock) return g_test_clock();
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec;
}

uint32_t _djb2(const char *text) {
  uint32_t h = 5381;
  // Texts with the same hash share one slot and throttle each other.
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; p++) h = h * 33 + *p;
  return h;
}

// True when the same text was let through less than `interval` seconds ago.
bool _throttled(const char *text, int interval) {
  uint32_t h = _djb2(text);
  long now = _now_seconds();
  std::lock_guard<std::mutex> lock(g_throttle_mutex);
  // Once all 100 slots are taken, a text without a slot is never throttled.
  for (ThrottleSlot &slot : g_throttle) {
    if (!slot.used) {
      slot = {true, h, now};
      return false;
    }
    if (slot.hash == h) {
      // With interval 60 and last 100, a repeat at 130 is dropped. One at 160 passes and moves
      // last to 160, so the interval counts from the last line let through.
      if (now < slot.last + interval) return true;
      slot.last = now;
      return false;
    }
  }
  return false;
}

void _to_syslog(int priority, const char *text) {
  {
    std::lock_guard<std::mutex> lock(g_sink_mutex);
    // The test sink runs under the lock, so it must not log through syslog itself. The real syslog
    // call is made after the lock is released.
    if (g_syslog_sink) {
      g_syslog_sink(priority, text);
      return;
    }
  }
  syslog(priority, "%s", text);
}

void _to_console(const char *prefix, const char *text) {
  // One write per line, so lines of different threads do not interleave.
  flockfile(stdout);
  fputs(prefix, stdout);
  fputs(text, stdout);
  fputc('\n', stdout);
  fflush(stdout);
  funlockfile(stdout);
}

}  // namespace

void qv_log(int level, int throttle_seconds, const char *format, ...) {
  char text[kTextSize];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  // Out-of-range levels become debug, which also keeps the kLevels index in bounds.
  if (level < QV_LOG_ERR_NOSYSLOG || level > QV_LOG_DEBUG) level = QV_LOG_DEBUG;
  // The throttle compares the formatted text, so one format with different arguments gives
  // different messages.
  if (throttle_seconds > 0 && _throttled(text, throttle_seconds)) return;

  const LevelInfo &info = kLevels[level];
  // Only syslog honours the threshold; the console, the sink and the archive get every level that
  // passes the throttle.
  if (info.priority >= 0 && level <= g_threshold) _to_syslog(info.priority, text);
  if (g_console) _to_console(info.prefix, text);
  if (level <= QV_LOG_ERR && g_errors_to_stderr.load(std::memory_order_relaxed)) {
    flockfile(stderr);
    fputs("tavrixd: ", stderr);
    fputs(text, stderr);
    fputc('\n', stderr);
    funlockfile(stderr);
  }
  {
    std::lock_guard<std::mutex> lock(g_sink_mutex);
    if (g_sink) g_sink(level, text);
  }
  qv_log_archive_line(level, info.prefix, text);
}

void qv_write_log(const char *format, ...) {
  char text[kTextSize];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  // Bypasses the throttle, the threshold, the sink and the archive.
  _to_syslog(LOG_INFO, text);
  if (g_console) _to_console("", text);
}

void qv_perror(const char *msg) { qv_log(QV_LOG_ERR_NOSYSLOG, 0, "%s: %s", msg, strerror(errno)); }

int qv_log_level_get() { return g_threshold; }

void qv_log_errors_to_stderr(bool on) { g_errors_to_stderr.store(on, std::memory_order_relaxed); }

void qv_init_logging(bool console) {
  qv_log_archive_reset();
  // The archive is reset first, so earlier settings do not survive when the file is gone or
  // unreadable.
  std::string conf = agent_utils::qv_fixed_path("/etc/tavrix/log_archive.conf");
  if (access(conf.c_str(), F_OK) == 0) {
    qv_key_value_t *list = qv_cfg_prep(conf.c_str(), ' ', true);
    if (!list) {
      fprintf(stderr, "LogCollection: Unable to read configuration file : %s\n", conf.c_str());
    } else {
      qv_log_archive_configure(list, conf.c_str());
      qv_cfg_cleanup(list);
    }
  }
  if (const char *env = getenv("QV_AGENT_LOG_LEVEL")) {
    // Only the exact texts "1", "2" and "3" change the threshold; any other value keeps the
    // current one.
    if (strcmp(env, "1") == 0) g_threshold = QV_LOG_ERR;
    else if (strcmp(env, "2") == 0) g_threshold = QV_LOG_WARN;
    else if (strcmp(env, "3") == 0) g_threshold = QV_LOG_INFO;
  }
  g_console = console;
}

void qv_log_set_test_sink(qv_log_sink sink) {
  std::lock_guard<std::mutex> lock(g_sink_mutex);
  g_sink = std::move(sink);
}

void qv_log_set_test_syslog(qv_log_syslog_sink sink) {
  std::lock_guard<std::mutex> lock(g_sink_mutex);
  g_syslog_sink = std::move(sink);
}

void qv_log_set_test_clock(long (*seconds)()) { g_test_clock = seconds; }

bool qv_log_gate_pass(qv_log_gate *gate, int interval_seconds, unsigned long long *suppressed) {
  long now = _now_seconds();
  // A clock that went back (a test's) counts as a new interval.
  if (gate->used && now >= gate->last && now < gate->last + interval_seconds) {
    gate->suppressed++;
    return false;
  }
  gate->used = true;
  gate->last = now;
  *suppressed = gate->suppressed;
  gate->suppressed = 0;
  return true;
}

void qv_log_reset_for_tests() {
  {
    std::lock_guard<std::mutex> lock(g_throttle_mutex);
    // The sinks and the test clock stay as they are.
    memset(g_throttle, 0, sizeof g_throttle);
  }
  qv_log_archive_reset();
  g_threshold = QV_LOG_ERR;
  g_console = false;
  g_errors_to_stderr.store(false, std::memory_order_relaxed);
}

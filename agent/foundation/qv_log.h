// The daemon's log: one call, qv_log(level, throttle_seconds, format, ...),
// used by every thread. The preloaded library has its own (qvi_log).
//
// The throttle table is guarded by a mutex and measures intervals on the
// monotonic clock, so wall-clock changes neither silence nor repeat lines.
#pragma once

#include <dirent.h>

#include <functional>
#include <string>

enum {
  QV_LOG_ERR_NOSYSLOG = 1,  // error, never sent to syslog
  QV_LOG_ERR = 2,
  QV_LOG_WARN = 3,
  QV_LOG_INFO = 4,
  QV_LOG_DEBUG = 5,
};

// Formats the message (at most 1023 characters), drops it when the same text
// was logged less than throttle_seconds ago (<= 0: never throttled), and
// writes it to syslog, the console and the archive as configured.
void qv_log(int level, int throttle_seconds, const char *format, ...) __attribute__((format(printf, 3, 4)));

// Unthrottled line to syslog (LOG_INFO) and, in console mode, to stdout.
void qv_write_log(const char *format, ...) __attribute__((format(printf, 1, 2)));

// qv_log(QV_LOG_ERR_NOSYSLOG, 0, "%s: %s", msg, strerror(errno)).
void qv_perror(const char *msg);

// Current syslog threshold.
int qv_log_level_get();

// While on, errors also go to standard error as
// "tavrixd: <text>": a one-shot option or a detaching start that fails tells
// the user at the terminal why, not only the system log.
void qv_log_errors_to_stderr(bool on);

// Reads the archive configuration and QV_AGENT_LOG_LEVEL, sets console mode.
void qv_init_logging(bool console);

// A throttle the caller keeps, for a message whose text varies (numbers read
// from shared memory), which the throttle by text cannot hold: at most one
// line per interval_seconds passes. The caller serialises the calls on one
// gate.
struct qv_log_gate {
  long last = 0;
  bool used = false;
  unsigned long long suppressed = 0;  // left out since the last line passed
};
// True when a line may pass now; *suppressed then tells how many were left
// out before it (and the count starts again).
bool qv_log_gate_pass(qv_log_gate *gate, int interval_seconds, unsigned long long *suppressed);

// Test seam: every message that passes the throttle is also handed to `sink`
// (level after mapping, formatted text). An empty function removes it.
using qv_log_sink = std::function<void(int level, const std::string &text)>;
void qv_log_set_test_sink(qv_log_sink sink);

// Directory-listing filters of the archive directory (scandir style): the
// first accepts the archive's own log-file names, the second its own archive
// names. A name merely containing "tar" is neither.
int qv_log_archive_is_logfile(const struct dirent *entry);
int qv_log_archive_is_archive(const struct dirent *entry);

// Test seams.
// While set, lines bound for syslog go to `sink` (priority, text) instead.
using qv_log_syslog_sink = std::function<void(int priority, const std::string &text)>;
void qv_log_set_test_syslog(qv_log_syslog_sink sink);
// Clock of the throttle in seconds (monotonic); null restores the real one.
void qv_log_set_test_clock(long (*seconds)());
// Program run in place of tar by the archive (null: the real tar).
void qv_log_set_test_tar(const char *program);
// Forgets every throttled text and restores the defaults of the archive
// settings, the threshold and console mode.
void qv_log_reset_for_tests();

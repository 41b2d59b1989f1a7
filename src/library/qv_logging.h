// The library's own log: syslog only, error level and below, throttled by a
// small table of message hashes. Never allocates.
//
// The throttle table is read and written with atomic word accesses, since
// threads of a process may log at once.
#pragma once

#define QVI_LOG_ERR 2
#define QVI_LOG_WARN 3
#define QVI_LOG_INFO 4

// Formats the message (at most 1023 characters) and sends it to syslog when
// `level` is 2; levels 1 and above 2 are dropped. With `throttle_seconds` >= 1
// the same text is written at most once per that many seconds.
void qvi_log(int level, int throttle_seconds, const char *format, ...) __attribute__((format(printf, 3, 4)));

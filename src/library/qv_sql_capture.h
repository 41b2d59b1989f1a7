// SQL and URL capture: the steps the socket wrappers run after a successful
// receive (url_log, then sql_log) or send (sql_completion_log) in database
// and web server processes. Each capture becomes one record in ring 'T'
// (SQL) or 'U' (URL). Async-signal-safe: no allocation, no stdio, no locks.
#pragma once

#include <stddef.h>
#include <sys/types.h>

#include "qv_details.h"

// 1 when this process captures `wanted` (CollectorLogType), `buf` is not
// null and the machine-wide switch is on (LOG_URL for 1 and 2, LOG_SQL for
// 3; a switched-on ring is attached on the way).
int qv_logging_allowed(int wanted, const void *buf);

// Captures the HTTP request line in the `n` received bytes. `tag` names the
// caller and plays no part.
void url_log(int fd, const void *buf, ssize_t n, const char *tag);
// Captures SQL client traffic of the process's application type.
void sql_log(int fd, const void *buf, ssize_t n, const char *tag);
// Summarises the MySQL reply in the `n` sent bytes.
void sql_completion_log(int fd, const void *buf, ssize_t n, const char *tag);

// Writes one SQL or URL record for descriptor `fd` with the addresses of its
// socket slot (zero when it has none). 1 when written.
int qv_log_data(int fd, const char *text, size_t len, int event);
// The same with the addresses given (null: zero). Nothing (0) without a
// process record, for null text or an empty text.
int qv_log_data_basic(int fd, const char *text, size_t len, int event, const detailLogAddr *local,
                      const detailLogAddr *peer);

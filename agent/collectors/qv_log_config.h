// The log configuration: the sources the collector configures (syslog ports,
// log files, the detail rings), their filters, and the stop flag every
// log-data thread watches.
//
// The source table is filled on the main thread while no log-data thread
// runs; each thread then reads its own source and the file monitor alone
// changes the reading positions of file sources.
#pragma once

#include <limits.h>
#include <regex.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

enum log_source_type {
  QV_LOG_SOURCE_EVENTLOG = 0,  // also every unknown type name; no thread
  QV_LOG_SOURCE_SYSLOG = 1,
  QV_LOG_SOURCE_FILE = 2,
  QV_LOG_SOURCE_EVENT_DETAILS = 50,
  QV_LOG_SOURCE_SQL_DETAILS = 51,
  QV_LOG_SOURCE_URL_DETAILS = 52,
};

constexpr size_t QV_LOG_SOURCE_SIZE = 260;  // at most 259 characters
// A file a directory or pattern source follows: the source's folder, a
// slash and the longest name the file system allows.
constexpr size_t QV_LOG_CHILD_PATH_SIZE = QV_LOG_SOURCE_SIZE + 1 + NAME_MAX;
constexpr size_t QV_LOG_FILTER_SIZE = 7168;  // at most 7167 characters
constexpr int QV_SYSLOG_DEFAULT_PORT = 5140;
// Sources taken from one log configuration; the rest are skipped (logged).
constexpr size_t QV_LOG_SOURCES_MAX = 256;
// Syslog and detail threads one log configuration may start (the file
// monitor is one more); sources beyond are not started (logged).
constexpr size_t QV_LOG_THREADS_MAX = 32;

// Where a followed file is read.
struct log_position {
  uint64_t line_number;  // next line to read, from 1
  uint64_t byte_offset;  // bytes of the file read so far
  uint64_t inode;
  uint64_t device;  // of the file inode names
  // Of the bytes just before byte_offset, when they were read (0: unknown):
  // a file truncated and refilled past the offset no longer has them.
  uint64_t tail_hash;
};

// A file a directory or pattern source found: its path and position; the
// source's limit and filter apply to it.
struct log_child {
  log_position pos;
  log_position committed;  // pos as of the last upload file written whole
  log_child *next;
  char source[QV_LOG_CHILD_PATH_SIZE];
};

// The children of a source by path.
struct log_child_index {
  std::unordered_map<std::string, log_child *> by_path;
};

// One configured source.
struct log_data {
  int32_t id;
  int32_t type;   // log_source_type
  int32_t limit;  // events per log section; below 1: no limit
  int32_t watch_id;
  // Of a directory or pattern source: 1 when its children were every file
  // of the directory at the start.
  int32_t listed;
  log_position pos;        // of a file source that names one file
  log_position committed;  // pos as of the last upload file written whole
  log_child *children;
  log_child_index *child_index;  // null until the first child
  log_data *next;
  char source[QV_LOG_SOURCE_SIZE];
  char filter[QV_LOG_FILTER_SIZE];  // "." when none
  int32_t filter_present;           // 1: `compiled` is in use
  regex_t compiled;
};

// Sources of the last configuration read, in configuration order.
size_t qv_log_source_count();
log_data *qv_log_source(size_t index);
// Frees every source with its children and compiled filter.
void qv_log_sources_clear();
// A zeroed source (filter ".") appended to the table; null when memory ran
// out.
log_data *qv_log_source_append();
// Frees entry, the entries that follow it on its `next` chain and all their
// children, with their compiled filters (the children lists' own release).
void qv_log_source_free(log_data *entry);

// Parses a log configuration text (`length` bytes) into the source table,
// replacing what it held, and selects the JSON upload-file back end. 1 when
// the text was valid JSON (also when no source was taken), else 0 with the
// table empty. At most QV_LOG_SOURCES_MAX sources are taken.
int get_log_config_info_json(const char *text, size_t length);
// The alternative format: accepts nothing, returns 0.
int get_log_config_info_protobuf(const char *text, size_t length);

// Compiles pattern (extended, match only, newline-sensitive, case
// significant) into *regex; 1 on success, else logs
// "invalid regular expression \"%s\": %s" and returns 0.
int parse_filter(regex_t *regex, const char *pattern);

// True when source is not null and has no filter in use or its filter
// matches the text (up to its NUL).
bool filter_allows_contents(const log_data *source, const char *text);

// The stop flag of the log-data threads.
bool qv_log_should_thread_stop();
// Sets or clears it. Setting wakes every log-data thread at once: sleepers
// in qv_sleep_ms and syslog receivers waiting on qv_log_stop_event_fd().
void qv_log_set_thread_stop(bool stop);
// An event descriptor that is readable while the stop flag is set (-1 when
// none could be made; receivers then notice the flag within a second).
int qv_log_stop_event_fd();
// The flag itself, for qv_sleep_set_thread_stop_flag.
const std::atomic<bool> *qv_log_stop_flag();

// The log archive: archived lines in files of a directory of their own,
// rotated by size and packed into tar archives. Internal to the log.
//
// A failed tar run is logged only after the archive lock is released, so the
// report never re-enters the archive under its own lock.
#pragma once

#include <string>
#include <vector>

#include "qv_kv_config.h"

// The archive settings, fixed once the log is initialised.
struct qv_log_archive_settings_t {
  bool active = false;
  bool compress = false;                 // gzip-compressed archives (.tgz)
  bool timestamp = true;                 // archived lines start with a UTC time stamp
  int level_mask = 15;                   // 1 Error, 2 Warn, 4 Info, 8 Debug
  long long file_size = 50LL * 1048576;  // bytes at which a file is closed
  int archive_size = 10;                 // closed files per archive
  int archive_keep = 5;                  // archives kept
  std::string directory;                 // always ends in '/'
  std::vector<std::string> filter;       // empty: every line is archived
};

// One key of log_archive.conf and its default as the file would write it
// ("" for none).
struct qv_log_archive_key {
  const char *key;
  const char *def;
};

// Every key the archive reads, in the order it reads them.
const std::vector<qv_log_archive_key> &qv_log_archive_keys();

// Restores the default settings (archive off) and forgets the current file.
void qv_log_archive_reset();

// Applies an archive configuration (the parsed log_archive.conf at `path`,
// named in messages); creates the archive directory when the archive is
// active. Problems go to stderr: a value not taken as written names the
// file, the key, the value and what is used instead, and so does a key the
// archive does not read.
void qv_log_archive_configure(const qv_key_value_t *list, const char *path = "log_archive.conf");

// Archives one line when the archive is active and the level and filter
// select it. Safe from any thread; never calls back into the log while it
// holds the archive lock.
void qv_log_archive_line(int level, const char *prefix, const char *text);

// A copy of the settings in force (for start-up summaries and tests).
qv_log_archive_settings_t qv_log_archive_settings();

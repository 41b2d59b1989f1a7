// The entries of the data directory that are never uploaded under their own
// names, and the clean-up of unfinished upload items:
//   .tavrix-active           the last uploaded snapshot directory, or a copy
//                            of the last item moved to the keep directory
//   .tavrix-active.sys.json  the last system description that went out
//   .tavrix-0.sys.json       a copy of it, exposed as "tavrix-0.sys.json"
//                            when the collector asks for the description
// The paths are made from DataDir the first time they are needed and never
// move afterwards: a later DataDir leaves the caches in the old directory.
#pragma once

#include <string>

// Makes the data cache path and its directory (mode 0770, set-group-id,
// group "tavrix"). Later calls do nothing.
void qv_data_cache_init();

// The uploaded snapshot directory `path` replaces the data cache (renamed
// onto it). Nothing for null or before qv_data_cache_init.
void qv_data_cache_unlink_and_rename(const char *path);

// A copy of the kept item `path` (a file, or one directory level) replaces
// the data cache. Nothing for null or before qv_data_cache_init.
void qv_datafile_cache_datakeep(const char *path);

// The path of the active system description. The returned text lives as
// long as the process.
const char *qv_data_cache_get_sysfile_name();

// Copies the active system description to .tavrix-0.sys.json and exposes
// it as the upload item "tavrix-0.sys.json". False when there is no active
// description or the copy or the exposure fails.
bool qv_sysfile_cache_expose();

// An accepted system description `path` becomes the active one (copied).
// The exposed copy coming back from its upload is not copied onto itself
// (true).
bool qv_sysfile_cache_activate(const char *path);

// Removes every hidden ".tavrix-" entry of dir except the two caches, and
// dir's sibling "<dir>.tmp.statsd". Hidden log upload files (".bin") are
// spared while the log-data threads run, since they may still be writing
// them.
void qv_data_collect_cleanup(const std::string &dir);

// Set by the log-data threads' start (true) and stop (false).
void qv_data_cache_set_log_threads_running(bool running);

// Test seam: forgets the paths made so far, as in a new process.
void qv_data_cache_reset_for_tests();

// Directory watching by polling: the directories of directory and pattern
// log sources are kept with the status of every matching entry below them,
// and each poll compares that with what the file system says now. New
// entries are reported with event 1, vanished ones with event 2.
//
// Everything here runs on the log-file monitor's thread: the lists, the id
// counter and the callbacks are unlocked.
#pragma once

#include <cstdint>
#include <string>

#include "qv_log_config.h"

constexpr int QV_WATCH_CREATED = 1;
constexpr int QV_WATCH_DELETED = 2;

// Watches path for source: a directory is scanned (matching names below it
// enter the lists without events), a file is kept when its whole path
// matches the source's name pattern. The new watch id, or -1 when path has
// no status or memory ran out.
int qv_add_watch(const char *path, log_data *source);
// Drops every entry of the watch. 0, or -1 before any watch or poll.
int qv_rm_watch(int id);
// Reports vanished entries, then rescans every directory whose times moved.
// Past deadline_ms (qvi_time_monotonic_ms; 0: none) or on the log-data
// stop, no further entry is looked at: the directories not finished are
// scanned again by the next poll.
void qv_poll_dirs(void (*callback)(const char *path, int event, int id), uint64_t deadline_ms = 0);

// The name pattern of a source: the last component of its text, or "*" for
// a source that names a directory without wildcards.
std::string qv_watch_pattern(const log_data *source);

// Test seam: forgets every watch (ids keep counting).
void qv_watch_reset_for_tests();

namespace agent_utils {

using qv_notify_callback = bool (*)(log_data *source, char *text);

// Stores the callbacks for created entries (given the entry's name) and
// deleted ones (given the whole path); returns the handle, 1.
int qv_os_notify_init(qv_notify_callback created, qv_notify_callback removed);
// Watches the source's path, or the directory part of a pattern; the watch
// id or -1. handle and mask are not used.
int qv_os_notify_add(int handle, log_data *source, unsigned int mask);
// Removes the source's watch.
int qv_os_notify_rm(int handle, log_data *source);
// Polls every watch (qv_poll_dirs, deadline_ms as there); the callbacks
// run inside. Always 0.
int qv_os_notify_poll(int handle, uint64_t deadline_ms = 0);

}  // namespace agent_utils

// Whether there is room to write another upload item, and the listing of the
// upload items waiting in the data directory. Every producer of upload items
// (collector thread, summaries, log-data threads, system description,
// diagnostics) asks qv_should_create_data before it writes, exposes the
// finished item by renaming and then adds 1 to g_new_upload_files.
#pragma once

#include <dirent.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

// Upload items exposed since the upload pass last looked; incremented by the
// producers, read and reset by the main loop.
extern std::atomic<uint32_t> g_new_upload_files;

namespace agent_utils {

// Space gate on DataDir: false (logged why) when the free space cannot be
// read or is below 10 MiB, when the directory's usage cannot be measured, or
// when the directory uses more than DiskSpace MiB.
bool qv_avail_disk_space();

// Age gate on DataDir: false when the oldest waiting upload item is
// DiskSpaceTime whole hours old or older; true when there is none or its
// name carries no time. Logs nothing.
bool qv_avail_disk_space_time();

// True when force is true; otherwise the space gate and, when that passes,
// the age gate.
bool qv_should_create_data(bool force);

// scandir filters: the entry's name begins with "tavrix-" (an exposed
// upload item). Two names, one for the data directory and one for the keep
// directory.
int qv_upload_file_filter(const struct dirent *entry);
int _is_upfile(const struct dirent *entry);

// Log upload files ("tavrix-...bin") that may wait in DataDir. At this
// many the log-data threads pause: they read nothing more (file positions,
// ring tails and socket buffers keep what is unread) until uploads bring the
// count below it again.
constexpr size_t QV_LOG_UPLOADS_WAITING_MAX = 500;

// True while QV_LOG_UPLOADS_WAITING_MAX or more log upload files wait. The
// count is taken from a listing of DataDir at most once a second (or after
// qv_log_uploads_recount). Reaching the cap is logged once, and so is the
// end of the pause.
bool qv_log_uploads_paused();
// Makes the next qv_log_uploads_paused count again (after an upload pass).
void qv_log_uploads_recount();

// The names of dir's entries that filter accepts, in alphasort order. On
// failure "%s, %s" (dir, reason) is logged at error level and the list is
// empty.
std::vector<std::string> _list_dir_files(const char *dir, int (*filter)(const struct dirent *));

}  // namespace agent_utils

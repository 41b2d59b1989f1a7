/*
 * Decides whether producers may write another upload item and whether log sources must pause. The
 * space gate compares the free space of DataDir against a 10 MiB floor and the directory's usage
 * against DiskSpace. The age gate reads the time from the first alphasorted "tavrix-" name. The
 * pause check shares g_waiting_lock and its cached count with qv_log_uploads_recount: the count is
 * reused for a second unless the recount clears it, and then the next check lists DataDir again.
 */
#include "qv_disk_gate.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "agent_utils.h"
#include "qv_config.h"
#include "qv_log.h"
#include "qv_os_sys.h"
#include "qv_time.h"

std::atomic<uint32_t> g_new_upload_files{0};

namespace agent_utils {

namespace {

constexpr uint64_t kMinFreeKib = 10240;

bool _is_upload_name(const struct dirent *entry) { return entry && strncmp(entry->d_name, "tavrix-", 7) == 0; }

}  // namespace

int qv_upload_file_filter(const struct dirent *entry) { return _is_upload_name(entry); }

int _is_upfile(const struct dirent *entry) { return _is_upload_name(entry); }

namespace {
// The three values below are read and written only while this lock is held. g_waiting_known false
// means no count is cached.
std::mutex g_waiting_lock;
bool g_waiting_known = false;
bool g_waiting_paused = false;
uint64_t g_waiting_counted_ms = 0;

// The monotonic clock keeps a wall-clock jump from stretching or skipping the one-second cache
// window.
uint64_t real_monotonic_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

// Log upload items in dir, counting up to `stop`.
size_t count_log_items(const char *dir, size_t stop) {
  DIR *d = opendir(dir);
  if (!d) return 0;
  size_t n = 0;
  while (struct dirent *e = readdir(d)) {
    // The loop stops once `stop` matches are seen, so a directory with thousands of items is read
    // only as far as the decision needs. A ".bin" anywhere in the name counts.
    if (_is_upload_name(e) && strstr(e->d_name, ".bin") && ++n >= stop) break;
  }
  closedir(d);
  return n;
}
}  // namespace

bool qv_log_uploads_paused() {
  std::lock_guard<std::mutex> held(g_waiting_lock);
  uint64_t now = real_monotonic_ms();
  // For example, a count taken at 5000 ms is reused through 5999 ms, and a call at 6000 ms counts
  // again.
  if (g_waiting_known && now - g_waiting_counted_ms < 1000) return g_waiting_paused;
  qv_config_ptr cfg = qv_config.get();
  bool paused = count_log_items(cfg->DataDir, QV_LOG_UPLOADS_WAITING_MAX) >= QV_LOG_UPLOADS_WAITING_MAX;
  // g_waiting_paused still holds the previous answer here, so only a change in either direction is
  // logged.
  if (paused && !g_waiting_paused)
    qv_log(QV_LOG_WARN, 0, "%zu log upload files wait in %s: log sources pause until some are uploaded",
           QV_LOG_UPLOADS_WAITING_MAX, cfg->DataDir);
  else if (!paused && g_waiting_paused) qv_log(QV_LOG_INFO, 0, "log upload files uploaded: log sources go on");
  g_waiting_paused = paused;
  g_waiting_known = true;
  g_waiting_counted_ms = now;
  return paused;
}

void qv_log_uploads_recount() {
  std::lock_guard<std::mutex> held(g_waiting_lock);
  g_waiting_known = false;
}

std::vector<std::string> _list_dir_files(const char *dir, int (*filter)(const struct dirent *)) {
  std::vector<std::string> names;
  struct dirent **list = nullptr;
  // A null dir is passed as the empty path, which scandir rejects. It is logged as "(null)".
  int n = scandir(dir ? dir : "", &list, filter, alphasort);
  if (n < 0) {
    const char *reason = "scandir failed";
    if (errno == ENOMEM) reason = "insufficient memory";
    else if (errno == ENOTDIR) reason = "path is not a directory";
    else if (errno == ENOENT) reason = "path does not exist";
    qv_log(QV_LOG_ERR, 0, "%s, %s", dir ? dir : "(null)", reason);
    return names;
  }
  names.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; i++) {
    names.emplace_back(list[i]->d_name);
    // scandir mallocs each entry and the array. Both are freed here, and the caller keeps only
    // string copies.
    free(list[i]);
  }
  free(list);
  return names;
}

bool qv_avail_disk_space() {
  qv_config_ptr cfg = qv_config.get();
  const char *dir = cfg->DataDir;
  errno = 0;  // 0 is also what a full file system gives
  uint64_t free_kib = qv_os::qv_os_statfs(dir);
  if (free_kib == 0) {
    int err = errno;
    qv_log(QV_LOG_ERR, 0, "statfs fails for local data dir:%s", dir);
    qv_log(QV_LOG_ERR, 0, "DataDir %s: statfs: %s", dir, err ? strerror(err) : "no space available");
    return false;
  }
  uint64_t used = qv_calc_dir_usage(dir);
  // UINT64_MAX is how qv_calc_dir_usage reports that it could not measure.
  if (used == UINT64_MAX) {
    qv_log(QV_LOG_ERR, 0, "In %s, unable to determine space usage", dir);
    return false;
  }
  if (free_kib < kMinFreeKib) {
    qv_log(QV_LOG_ERR, 0, "In %s, %lluKB are required by the agent but only %lluKB are available", dir,
           static_cast<unsigned long long>(kMinFreeKib), static_cast<unsigned long long>(free_kib));
    return false;
  }
  // DiskSpace is at least 1 and at most INT32_MAX (configuration limits), so
  // the product fits; a negative value would allow nothing.
  uint64_t allowed_kib = cfg->DiskSpace > 0 ? static_cast<uint64_t>(cfg->DiskSpace) * 1024u : 0;
  // used is in bytes. For example, DiskSpace 100 allows 102400 KiB, and 104857601 bytes divides
  // down to 102400, which is not over, so it passes.
  if (used / 1024u > allowed_kib) {
    qv_log(QV_LOG_ERR, 0, "In %s, %lluMB are allowed for the agent but %lluMB have been used", dir,
           static_cast<unsigned long long>(cfg->DiskSpace), static_cast<unsigned long long>(used / 1048576u));
    return false;
  }
  return true;
}

bool qv_avail_disk_space_time() {
  qv_config_ptr cfg = qv_config.get();
  std::vector<std::string> names = _list_dir_files(cfg->DataDir, qv_upload_file_filter);
  if (names.empty()) return true;
  // The fixed-width UTC timestamp follows "tavrix-", so alphasort puts the oldest item first.
  time_t then = qv_time_to_seconds_since_epoch(names.front().c_str(), "tavrix-%Y-%m-%d-H%H-M%M-S%S");
  if (then == static_cast<time_t>(-1)) return true;
  long long now = static_cast<long long>(qv_convert_windows_100ns_to_unix_sec(qv_time_since_win_epoch_100ns()));
  // Whole hours only: 7199 seconds counts as 1 hour.
  long long hours = (now - static_cast<long long>(then)) / 3600;
  // For example, with DiskSpaceTime 24, an item exactly 24 hours old gives false.
  return hours < cfg->DiskSpaceTime;
}

bool qv_should_create_data(bool force) {
  if (force) return true;
  // The age gate, which lists DataDir, runs only when the space gate passes.
  return qv_avail_disk_space() && qv_avail_disk_space_time();
}

}  // namespace agent_utils

/*
 * Keeps the paths of the agent's cached files under DataDir and maintains them. These are the
 * active data cache, the cached system description and its exposed copy. The paths are built once
 * from the DataDir of the record current at first use; later reloads do not move them.
 * qv_data_cache_init must run before the data cache functions act; until then they do nothing. The
 * clean-up deletes the agent's dot-files in a directory but spares these caches and, while log
 * threads run, the log upload files.
 */
#include "qv_data_cache.h"

#include <dirent.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "agent_utils.h"
#include "qv_config.h"
#include "qv_data_names.h"
#include "qv_disk_gate.h"
#include "qv_log.h"
#include "qv_paths.h"

namespace {

constexpr const char *kDataCacheName = ".tavrix-active";
constexpr const char *kSysfileCacheName = ".tavrix-active.sys.json";
constexpr const char *kSysfileExposeName = ".tavrix-0.sys.json";

// The collector thread runs the clean-up and the unforced description while
// the main thread waits for it, so the first use can come from either thread.
// The paths are made once, under the lock; readers of the data cache path
// check the published flag first.
std::mutex g_paths_mu;
// Set with a release store after g_data_cache_path is written, so a reader that sees it true with
// acquire also sees the complete path.
std::atomic<bool> g_data_cache_set{false};
std::string g_data_cache_path;

// Read and written only under g_paths_mu; it has no published flag.
bool g_sysfile_made = false;
std::string g_sysfile_cache_path;
std::string g_sysfile_expose_path;

std::atomic<bool> g_log_threads_running{false};

// Copies DataDir out of the snapshot, so the text outlives the record pointer.
std::string _data_dir() { return qv_config.get()->DataDir; }

void _make_sysfile_paths() {
  std::lock_guard<std::mutex> lock(g_paths_mu);
  if (g_sysfile_made) return;
  std::string dir = _data_dir();
  g_sysfile_cache_path = agent_utils::qv_path_join(dir, kSysfileCacheName);
  g_sysfile_expose_path = agent_utils::qv_path_join(dir, kSysfileExposeName);
  g_sysfile_made = true;
}

bool _exists(const char *path) {
  struct stat st;
  return lstat(path, &st) == 0;
}

// The scandir filter: names beginning with ".tavrix-" (8 characters).
int _is_dotfile(const struct dirent *entry) { return strncmp(entry->d_name, ".tavrix-", 8) == 0; }

// Matches any name ending in ".bin", including ".bin" itself (n = 4).
bool _is_log_upload_file(const char *name) {
  size_t n = strlen(name);
  return n >= 4 && strcmp(name + n - 4, ".bin") == 0;
}

}  // namespace

// Double-checked: the acquire load skips the lock once the path is set, and the relaxed recheck
// under the lock stops two racing first calls from both building it.
void qv_data_cache_init() {
  if (g_data_cache_set.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> lock(g_paths_mu);
  if (g_data_cache_set.load(std::memory_order_relaxed)) return;
  g_data_cache_path = agent_utils::qv_path_join(_data_dir(), kDataCacheName);
  agent_utils::qv_recursive_mkdir(g_data_cache_path.c_str(), agent_utils::QV_DATA_DIR_MODE, true, "tavrix");
  g_data_cache_set.store(true, std::memory_order_release);
}

void qv_data_cache_reset_for_tests() {
  std::lock_guard<std::mutex> lock(g_paths_mu);
  g_data_cache_set.store(false, std::memory_order_release);
  g_data_cache_path.clear();
  g_sysfile_made = false;
  g_sysfile_cache_path.clear();
  g_sysfile_expose_path.clear();
  g_log_threads_running.store(false, std::memory_order_release);
}

// Removes the previous cache before moving `path` onto the cache name. The move is a rename, so
// `path` no longer exists afterwards.
void qv_data_cache_unlink_and_rename(const char *path) {
  if (!path || !g_data_cache_set.load(std::memory_order_acquire)) return;
  const char *cache = g_data_cache_path.c_str();
  if (_exists(cache) && !qv_unlink(cache)) qv_log(QV_LOG_ERR, 0, "issue unlinking cache data path");
  if (rename(path, cache) != 0) qv_log(QV_LOG_ERR, 0, "issue renaming to cache data path");
}

// Copies instead of moving, so `path` stays where it is. The old cache is removed even when `path`
// cannot be stat'ed, leaving no cache at all.
void qv_datafile_cache_datakeep(const char *path) {
  if (!path || !g_data_cache_set.load(std::memory_order_acquire)) return;
  const char *cache = g_data_cache_path.c_str();
  if (_exists(cache) && !qv_unlink(cache)) qv_log(QV_LOG_ERR, 0, "issue unlinking cache data path");
  struct stat st;
  if (stat(path, &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    if (!qv_copy_dir(path, cache)) qv_log(QV_LOG_ERR, 0, "issue copying cache data path : [%s] -> [%s]", path, cache);
  } else {
    qv_copy_file(path, cache);
  }
}

const char *qv_data_cache_get_sysfile_name() {
  _make_sysfile_paths();
  return g_sysfile_cache_path.c_str();
}

// The upload counter is raised only when both the copy and the exposure succeed.
bool qv_sysfile_cache_expose() {
  _make_sysfile_paths();
  if (!qv_copy_file(g_sysfile_cache_path.c_str(), g_sysfile_expose_path.c_str())) return false;
  if (!agent_utils::qv_expose_upload_file(g_sysfile_expose_path.c_str(), _data_dir().c_str())) return false;
  g_new_upload_files.fetch_add(1, std::memory_order_relaxed);
  return true;
}

bool qv_sysfile_cache_activate(const char *path) {
  _make_sysfile_paths();
  if (!path) return false;
  // A path containing "tavrix-0.sys.json" is reported as success without any copy.
  if (strstr(path, "tavrix-0.sys.json")) return true;
  return qv_copy_file(path, g_sysfile_cache_path.c_str());
}

// Both flags are sampled once before the scan. The exposed sysfile copy is not among the kept
// names, so it is deleted like any other dot-file. When scandir fails, n is -1 and nothing is
// removed.
void qv_data_collect_cleanup(const std::string &dir) {
  _make_sysfile_paths();
  bool spare_log_files = g_log_threads_running.load(std::memory_order_acquire);
  bool data_cache_set = g_data_cache_set.load(std::memory_order_acquire);
  struct dirent **list = nullptr;
  int n = scandir(dir.c_str(), &list, _is_dotfile, alphasort);
  for (int i = 0; i < n; i++) {
    std::string path = agent_utils::qv_path_join(dir, list[i]->d_name);
    bool keep = path == g_sysfile_cache_path || (data_cache_set && path == g_data_cache_path) ||
                (spare_log_files && _is_log_upload_file(list[i]->d_name));
    if (!keep && !qv_unlink(path.c_str())) qv_log(QV_LOG_ERR, 0, "qv_unlink issue");
    free(list[i]);
  }
  free(list);
  // Appends directly to the directory text without a separator: for "/d" this removes
  // "/d.tmp.statsd".
  std::string statsd = dir + ".tmp.statsd";
  if (_exists(statsd.c_str())) qv_unlink(statsd.c_str());
}

void qv_data_cache_set_log_threads_running(bool running) {
  g_log_threads_running.store(running, std::memory_order_release);
}

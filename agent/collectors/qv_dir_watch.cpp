#include "qv_dir_watch.h"

#include <dirent.h>
#include <fnmatch.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "qv_log.h"
#include "qv_paths.h"
#include "qv_time.h"

namespace {

struct watch_entry {
  struct stat status;
  std::string path;
  int id;
};

using watch_list = std::vector<watch_entry>;

bool g_lists_made = false;
// Directories: few, kept in order (a rescan appends the ones it finds).
watch_list g_dirs;
// The directories again, by watch and path and by watch and file identity.
std::unordered_set<std::string> g_dir_paths;
std::unordered_set<std::string> g_dir_files;
// Files by watch: a directory may hold very many.
std::map<int, std::unordered_set<std::string>> g_files;
int g_next_id = 1;
// The name pattern of every live watch: a rescan during a poll must not
// depend on finding the source again.
std::map<int, std::string> g_patterns;

// Links can lead back up the tree: a directory already on the scan's path
// is not entered again, and no scan goes deeper than this.
constexpr int kMaxDepth = 32;
// Entries one watch keeps; more are not reported.
constexpr size_t kMaxEntries = 100000;

using callback_fn = void (*)(const char *, int, int);

void nop_callback(const char *, int, int) {}

bool times_differ(const struct stat &a, const struct stat &b) {
  return a.st_mtim.tv_sec != b.st_mtim.tv_sec || a.st_mtim.tv_nsec != b.st_mtim.tv_nsec ||
         a.st_ctim.tv_sec != b.st_ctim.tv_sec || a.st_ctim.tv_nsec != b.st_ctim.tv_nsec;
}

std::string path_key(int id, const std::string &path) { return std::to_string(id) + ':' + path; }

std::string file_key(int id, const struct stat &st) {
  return std::to_string(id) + ':' + std::to_string(st.st_dev) + ':' + std::to_string(st.st_ino);
}

void add_dir(const watch_entry &e) {
  g_dirs.push_back(e);
  g_dir_paths.insert(path_key(e.id, e.path));
  g_dir_files.insert(file_key(e.id, e.status));
}

void reindex_dirs() {
  g_dir_paths.clear();
  g_dir_files.clear();
  for (const auto &e : g_dirs) {
    g_dir_paths.insert(path_key(e.id, e.path));
    g_dir_files.insert(file_key(e.id, e.status));
  }
}

struct scan_state {
  const std::string &pattern;
  bool report;
  int id;
  callback_fn callback;
  std::vector<std::pair<dev_t, ino_t>> ancestors;
  uint64_t deadline_ms = 0;  // 0: none
  bool cut = false;          // the deadline or a stop ended the scan
};

// Whether the scan is to end before its next entry. An entry is looked at
// whole or not at all: one cut in between would never be reported.
bool scan_ends(scan_state &s) {
  if (!s.cut) s.cut = qv_log_should_thread_stop() || (s.deadline_ms != 0 && qvi_time_monotonic_ms() >= s.deadline_ms);
  return s.cut;
}

int scan_dir(const std::string &dir, scan_state &s) {
  DIR *d = opendir(dir.c_str());
  if (!d) {
    qv_log(QV_LOG_ERR, 3600, "dir failed: %s: %s", dir.c_str(), strerror(errno));
    return -1;
  }
  struct stat self;
  if (fstat(dirfd(d), &self) == 0) s.ancestors.emplace_back(self.st_dev, self.st_ino);
  else s.ancestors.emplace_back(0, 0);
  std::vector<std::string> subdirs;
  std::unordered_set<std::string> &files = g_files[s.id];
  while (dirent *e = readdir(d)) {
    // A status through links chained to the kernel's limit takes it
    // milliseconds: a folder of such names must not hold up a stop or the
    // sources after it.
    if (scan_ends(s)) break;
    const char *name = e->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    if (fnmatch(s.pattern.c_str(), name, FNM_PATHNAME) != 0) continue;
    std::string path = agent_utils::qv_path_join(dir, name);
    if (path.size() >= PATH_MAX) continue;
    // Known files need no status: only new ones are reported.
    if (files.count(path)) continue;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) continue;
    bool is_dir = S_ISDIR(st.st_mode);
    if (!is_dir) {
      if (files.size() >= kMaxEntries) {
        qv_log(QV_LOG_WARN, 3600, "LogData : [%s] holds more than %zu files: the rest are not watched", dir.c_str(),
               kMaxEntries);
        continue;
      }
      files.insert(path);
      if (s.report) s.callback(path.c_str(), QV_WATCH_CREATED, s.id);
      continue;
    }
    char target[PATH_MAX];
    ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    if (n == 0) continue;
    if (n > 0) {
      target[n] = '\0';
      if (strcmp(target, "./") == 0 || strcmp(target, ".") == 0) continue;
    }
    bool seen_above = false;
    for (const auto &a : s.ancestors)
      if (a.first == st.st_dev && a.second == st.st_ino) seen_above = true;
    if (seen_above || s.ancestors.size() >= kMaxDepth) continue;
    if (!g_dir_paths.count(path_key(s.id, path))) {
      // The same directory reached by another path (a link back up the
      // tree seen from a rescan below it) is watched once.
      if (g_dir_files.count(file_key(s.id, st))) continue;
      if (g_dirs.size() >= kMaxEntries) {
        qv_log(QV_LOG_WARN, 3600, "LogData : [%s] holds more than %zu directories: the rest are not watched",
               dir.c_str(), kMaxEntries);
        continue;
      }
      add_dir(watch_entry{.status = st, .path = path, .id = s.id});
      if (s.report) s.callback(path.c_str(), QV_WATCH_CREATED, s.id);
    }
    subdirs.push_back(path);
  }
  closedir(d);
  for (const auto &sub : subdirs) {
    if (scan_ends(s)) break;
    scan_dir(sub, s);
  }
  s.ancestors.pop_back();
  return 0;
}

// Reports each vanished entry once and drops it.
void poll_dirs_gone(callback_fn callback) {
  std::vector<watch_entry> gone;
  for (size_t i = 0; i < g_dirs.size();) {
    struct stat st;
    if (stat(g_dirs[i].path.c_str(), &st) == 0) {
      ++i;
      continue;
    }
    gone.push_back(std::move(g_dirs[i]));
    g_dirs.erase(g_dirs.begin() + static_cast<long>(i));
  }
  if (gone.empty()) return;
  reindex_dirs();
  for (const auto &e : gone) callback(e.path.c_str(), QV_WATCH_DELETED, e.id);
}

// A file is gone once its name is: its entry is looked at, not followed,
// so a folder full of links chained to the kernel's limit costs each poll
// no more than any other (the monitor finds a link whose file went itself).
void poll_files_gone(callback_fn callback) {
  std::vector<std::pair<std::string, int>> gone;
  for (auto &[id, files] : g_files) {
    for (auto it = files.begin(); it != files.end();) {
      if (qv_log_should_thread_stop()) return;
      struct stat st;
      if (lstat(it->c_str(), &st) == 0) {
        ++it;
        continue;
      }
      gone.emplace_back(*it, id);
      it = files.erase(it);
    }
  }
  for (const auto &[path, id] : gone) callback(path.c_str(), QV_WATCH_DELETED, id);
}

std::string last_component(const std::string &path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool has_wildcard(const char *text) { return strpbrk(text, "*?") != nullptr; }

}  // namespace

std::string qv_watch_pattern(const log_data *source) {
  if (!has_wildcard(source->source)) {
    struct stat st;
    if (stat(source->source, &st) == 0 && S_ISDIR(st.st_mode)) return "*";
  }
  std::string text = source->source;
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return last_component(text);
}

int qv_add_watch(const char *path, log_data *source) {
  struct stat st;
  if (!path || !source || stat(path, &st) != 0) return -1;
  g_lists_made = true;
  int id = g_next_id++;
  std::string pattern = qv_watch_pattern(source);
  if (S_ISDIR(st.st_mode)) {
    add_dir(watch_entry{.status = st, .path = path, .id = id});
    g_patterns[id] = pattern;
    scan_state s{.pattern = pattern, .report = false, .id = id, .callback = nop_callback, .ancestors = {}};
    scan_dir(path, s);
  } else if (fnmatch(pattern.c_str(), path, FNM_PATHNAME) == 0 ||
             fnmatch(pattern.c_str(), last_component(path).c_str(), FNM_PATHNAME) == 0) {
    g_files[id].insert(path);
    g_patterns[id] = pattern;
  }
  return id;
}

int qv_rm_watch(int id) {
  if (!g_lists_made) return -1;
  for (size_t i = 0; i < g_dirs.size();)
    if (g_dirs[i].id == id) g_dirs.erase(g_dirs.begin() + static_cast<long>(i));
    else ++i;
  reindex_dirs();
  g_files.erase(id);
  g_patterns.erase(id);
  return 0;
}

void qv_poll_dirs(callback_fn callback, uint64_t deadline_ms) {
  g_lists_made = true;
  poll_dirs_gone(callback);
  poll_files_gone(callback);
  // A rescan may append directories; index, not iterators.
  for (size_t i = 0; i < g_dirs.size() && !qv_log_should_thread_stop(); ++i) {
    struct stat st;
    if (stat(g_dirs[i].path.c_str(), &st) != 0 || !times_differ(st, g_dirs[i].status)) continue;
    struct stat before = g_dirs[i].status;
    g_dirs[i].status = st;
    auto p = g_patterns.find(g_dirs[i].id);
    if (p == g_patterns.end()) continue;
    std::string path = g_dirs[i].path;
    scan_state s{.pattern = p->second,
                 .report = true,
                 .id = g_dirs[i].id,
                 .callback = callback,
                 .ancestors = {},
                 .deadline_ms = deadline_ms};
    scan_dir(path, s);
    if (!s.cut) continue;
    // Not finished: the next poll scans it again (the new entries found
    // so far are known by then) and the rest waits for it.
    g_dirs[i].status = before;
    break;
  }
}

void qv_watch_reset_for_tests() {
  g_lists_made = false;
  g_dirs.clear();
  reindex_dirs();
  g_files.clear();
  g_patterns.clear();
}

namespace agent_utils {

namespace {

qv_notify_callback g_created = nullptr;
qv_notify_callback g_removed = nullptr;

void notify_dispatch(const char *path, int event, int id) {
  if (event != QV_WATCH_CREATED && event != QV_WATCH_DELETED) return;
  std::string p = path;
  std::string name = last_component(p);
  std::string parent = p.substr(0, p.size() - name.size());
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  // The count is read again after each callback.
  for (size_t i = 0; i < qv_log_source_count(); ++i) {
    log_data *source = qv_log_source(i);
    if (!source || source->watch_id != id) continue;
    if (event == QV_WATCH_DELETED) {
      if (g_removed) g_removed(source, p.data());
      continue;
    }
    // Only entries directly in the source's directory are its files: the
    // callback gets a name, and the same name deeper down is another file.
    std::string dir = source->source;
    if (has_wildcard(source->source))
      dir = dir.substr(0, dir.find_last_of('/') == std::string::npos ? 0 : dir.find_last_of('/'));
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    if (dir != parent || !g_created) continue;
    std::string copy = name;
    g_created(source, copy.data());
  }
}

}  // namespace

int qv_os_notify_init(qv_notify_callback created, qv_notify_callback removed) {
  g_created = created;
  g_removed = removed;
  return 1;
}

int qv_os_notify_add(int, log_data *source, unsigned int) {
  if (!source) return -1;
  if (!has_wildcard(source->source)) return qv_add_watch(source->source, source);
  std::string dir = source->source;
  size_t slash = dir.find_last_of('/');
  dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
  return qv_add_watch(dir.c_str(), source);
}

int qv_os_notify_rm(int, log_data *source) { return source ? qv_rm_watch(source->watch_id) : -1; }

int qv_os_notify_poll(int, uint64_t deadline_ms) {
  qv_poll_dirs(notify_dispatch, deadline_ms);
  return 0;
}

}  // namespace agent_utils

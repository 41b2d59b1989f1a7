#include "qv_log_file.h"

#include <dirent.h>
#include <fnmatch.h>
#include <poll.h>
#include <regex.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "cron_expr.h"
#include "qv_dir_watch.h"
#include "qv_disk_gate.h"
#include "qv_log.h"
#include "qv_log_open.h"
#include "qv_log_positions.h"
#include "qv_log_reader.h"
#include "qv_paths.h"
#include "qv_time.h"

using agent_utils::LogUploadFile;
using namespace qv_log_follow;

namespace {

// Names that never become children: rotated files, whole or compressed.
constexpr const char *kRotatedName = "(-[[:digit:]]{8})|(\\.[[:digit:]]+)(\\.(gz|bz2))?$";
// What follows a file's name in the names of its rotated siblings.
constexpr const char *kRotatedSibling = "^(-[[:digit:]]{8}|\\.[01])(\\.(gz|bz2))?$";

constexpr uint64_t kPassMs = 59000;
// What the orderly stop spends reading every file to its end; what is left
// is read after the next start.
constexpr uint64_t kFinalReadMs = 3000;
// The position of a file not read yet.
constexpr log_position kFirstLine{.line_number = 1, .byte_offset = 0, .inode = 0, .device = 0, .tail_hash = 0};

std::once_flag g_name_regex_once;
bool g_name_regex_ok = false;
regex_t g_name_regex;

std::mutex g_sibling_regex_mutex;
bool g_sibling_regex_ok = false;
regex_t g_sibling_regex;

void compile_name_regex() {
  std::call_once(g_name_regex_once, [] {
    int rc = regcomp(&g_name_regex, kRotatedName, REG_EXTENDED | REG_NOSUB | REG_NEWLINE);
    if (rc == 0) {
      g_name_regex_ok = true;
      return;
    }
    char message[1024];
    regerror(rc, &g_name_regex, message, sizeof message);
    qv_log(QV_LOG_ERR, 0, "invalid regular expression \"%s\": %s", kRotatedName, message);
  });
}

bool has_wildcard(const char *text) { return strpbrk(text, "*?") != nullptr; }

std::string dir_of(const std::string &path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_of(const std::string &path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The directory whose files a directory or pattern source follows.
std::string source_dir(const log_data *source) {
  std::string s = source->source;
  if (has_wildcard(source->source)) return dir_of(s);
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

bool is_directory_source(const log_data *source) {
  if (has_wildcard(source->source)) return true;
  struct stat st;
  return stat(source->source, &st) == 0 && S_ISDIR(st.st_mode);
}

// A kept position whose file now lies on another device says nothing about
// the file there now.
bool moved_device(const char *path, uint64_t device) {
  struct stat st;
  return device != 0 && stat(path, &st) == 0 && static_cast<uint64_t>(st.st_dev) != device;
}

log_child *new_child(const std::string &path) {
  auto *child = static_cast<log_child *>(calloc(1, sizeof(log_child)));
  if (!child) {
    qv_log(QV_LOG_ERR, 0, "calloc");
    return nullptr;
  }
  snprintf(child->source, sizeof child->source, "%s", path.c_str());
  return child;
}

// ---- The monitor's state (its own thread only) ----

// A file being read: the source whose limit and filter apply, the file's
// path and its position (the source's own or a child's).
struct followed {
  const log_data *source;
  const char *path;
  log_position *pos;
};

struct monitor_state {
  LogUploadFile *file = nullptr;
  int notify = -1;
  bool full = false;
  cron_expr *schedule = nullptr;
  // Children whose file vanished: their rotated tail is read before they go.
  std::set<log_child *> vanished;
  // Vanished children whose tail this pass read: they go once its upload
  // file is whole.
  std::set<log_child *> dropping;
};

monitor_state g_monitor;

std::atomic<uint64_t> g_passes{0};
std::once_flag g_kick_once;
int g_kick_fd = -1;

int kick_fd() {
  std::call_once(g_kick_once, [] { g_kick_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); });
  return g_kick_fd;
}

// Whether the monitor is to end what it does now: a stop, but not the
// last read of the stop itself, which its own deadline bounds.
bool stopping() { return qv_log_should_thread_stop() && !final_read(); }

// The newest rotated sibling of path, or the one that still has inode, in
// *found ("" for none). Names are matched before anything is opened: only
// a sibling's name, or an entry that is the very file (its directory entry
// holds the inode, so a link never is), costs a path check. False when the
// pass's budget ended the look-up: the next pass looks again.
bool rotated_sibling(const std::string &path, uint64_t inode, std::string *found) {
  found->clear();
  std::string dir = dir_of(path), base = base_of(path);
  DIR *d = opendir(dir.c_str());
  if (!d) return true;
  std::string by_inode, newest;
  timespec newest_time{};
  bool whole = true;
  while (dirent *e = readdir(d)) {
    std::string name = e->d_name;
    if (name.size() <= base.size() || name.compare(0, base.size(), base) != 0) continue;
    char next = name[base.size()];
    if (next != '.' && next != '-') continue;
    bool sibling;
    {
      std::lock_guard<std::mutex> lock(g_sibling_regex_mutex);
      sibling = g_sibling_regex_ok && regexec(&g_sibling_regex, name.c_str() + base.size(), 0, nullptr, 0) == 0;
    }
    bool same_entry = inode != 0 && e->d_ino == inode && e->d_type != DT_LNK;
    if (!sibling && !same_entry) continue;
    std::string full = agent_utils::qv_path_join(dir, name);
    struct stat st;
    if (stat_followed(full.c_str(), &st) != 0) {
      if (errno != ETIMEDOUT) continue;
      whole = false;
      break;
    }
    if (inode != 0 && st.st_ino == inode) {
      by_inode = full;
      break;
    }
    if (!sibling) continue;
    bool newer =
        newest.empty() || st.st_mtim.tv_sec > newest_time.tv_sec ||
        (st.st_mtim.tv_sec == newest_time.tv_sec &&
         (st.st_mtim.tv_nsec > newest_time.tv_nsec || (st.st_mtim.tv_nsec == newest_time.tv_nsec && full < newest)));
    if (newer) {
      newest = full;
      newest_time = st.st_mtim;
    }
  }
  closedir(d);
  if (!whole) return false;
  *found = by_inode.empty() ? newest : by_inode;
  return true;
}

// Reads what is left of the file f was reading before it was rotated
// away. False when that read stopped early (the next pass goes on there).
bool read_rotated_tail(LogUploadFile *file, const followed &f, int *full, uint64_t deadline) {
  if (f.pos->inode == 0) return true;
  std::string sibling;
  if (!rotated_sibling(f.path, f.pos->inode, &sibling)) return false;
  if (sibling.empty()) return true;
  return qv_log_scan_file(file, sibling.c_str(), f.source, f.pos, full, deadline, true) != QV_SCAN_STOPPED;
}

void process_entry(LogUploadFile *file, const followed &f, int *full, uint64_t deadline) {
  if (!file) {
    qv_log(QV_LOG_ERR, 3600, "bad params");
    return;
  }
  log_position *pos = f.pos;
  struct stat st;
  int status = stat_followed(f.path, &st);
  if (status == kRefused) return;
  if (status != 0 && errno != ENOENT) return;  // no regular file now
  if (status != 0) {
    qv_log(QV_LOG_WARN, 3600, "LogData : [%s] File does not exist.", f.path);
    // Moved away and not yet recreated: its tail is read now, and the file
    // that takes the name later is read from its beginning.
    if (pos->inode != 0) {
      upload_file_set_name(file, f.path);
      if (read_rotated_tail(file, f, full, deadline)) *pos = kFirstLine;
    }
    return;
  }
  upload_file_set_name(file, f.path);
  // Truncated in place and refilled beyond the offset before this pass
  // (copytruncate): the bytes before the offset are others now.
  bool same = st.st_ino == pos->inode && static_cast<uint64_t>(st.st_size) >= pos->byte_offset &&
              (pos->tail_hash == 0 || tail_hash_of(f.path, pos->byte_offset) == pos->tail_hash);
  if (same) {
    // Nothing new: not even opened. A compressed file is read whole once
    // and then counts its offset in decompressed bytes.
    if (static_cast<uint64_t>(st.st_size) == pos->byte_offset) return;
    qv_log_scan_file(file, f.path, f.source, pos, full, deadline);
    pos->tail_hash = tail_hash_of(f.path, pos->byte_offset);
    return;
  }
  // Rotated, recreated or truncated: the old file's tail first.
  if (!read_rotated_tail(file, f, full, deadline)) return;
  pos->inode = st.st_ino;
  pos->device = st.st_dev;
  pos->line_number = 1;
  pos->byte_offset = 0;
  qv_log_scan_file(file, f.path, f.source, pos, full, deadline);
  pos->tail_hash = tail_hash_of(f.path, pos->byte_offset);
}

log_child *find_child(const log_data *source, const std::string &path) {
  if (!source->child_index) return nullptr;
  auto it = source->child_index->by_path.find(path);
  return it == source->child_index->by_path.end() ? nullptr : it->second;
}

// A new child for path at the head of source's children, in the index.
log_child *attach_child(log_data *source, const std::string &path) {
  if (!source->child_index) {
    source->child_index = new (std::nothrow) log_child_index;
    if (!source->child_index) return nullptr;
  }
  log_child *child = new_child(path);
  if (!child) return nullptr;
  source->child_index->by_path.emplace(path, child);
  child->next = source->children;
  source->children = child;
  return child;
}

// The path of source's child called name, or "" when name cannot be one:
// empty, hidden, holding '/', a rotated file's name, not matching the
// source's pattern or too long.
std::string child_path(const log_data *source, const char *name) {
  if (name[0] == '\0' || name[0] == '.' || strchr(name, '/')) return "";
  compile_name_regex();
  if (g_name_regex_ok && regexec(&g_name_regex, name, 0, nullptr, 0) == 0) return "";
  if (has_wildcard(source->source) && fnmatch(base_of(source->source).c_str(), name, FNM_PATHNAME) != 0) return "";
  std::string path = source_dir(source);
  if (path != "/") path += '/';
  path += name;
  if (path.size() >= QV_LOG_CHILD_PATH_SIZE) {
    qv_log(QV_LOG_WARN, 3600, "LogData : [%s] path too long to follow", path.c_str());
    return "";
  }
  return path;
}

// Takes a child for name; position from saved when given.
int add_child(log_data *source, const char *name, bool start_at_end, const saved_position *saved) {
  if (!source || !name) return 0;
  if (source->child_index && source->child_index->by_path.size() >= kMaxChildren) {
    qv_log(QV_LOG_WARN, 3600, "LogData : [%s] follows %zu files already: no more are followed", source->source,
           kMaxChildren);
    return 0;
  }
  std::string path = child_path(source, name);
  if (path.empty() || find_child(source, path)) return 0;
  struct stat st;
  if (stat_followed(path.c_str(), &st) != 0 && errno != ENOENT) return 0;
  log_child *child = attach_child(source, path);
  if (!child) return 0;
  if (saved && !moved_device(path.c_str(), saved->device)) {
    take_position(&child->pos, *saved);
  } else {
    qv_log_file_init_state(child->source, &child->pos, start_at_end);
  }
  return 1;
}

// Unlinks and frees child, which link points to.
void drop_child(log_data *source, log_child **link) {
  log_child *child = *link;
  if (source->child_index) source->child_index->by_path.erase(child->source);
  *link = child->next;
  free(child);
}

// Keeps what every file source and child has read (safe: the upload file
// holding it was written whole, or nothing was to be kept) or takes each
// back to where the last whole upload file left it, so that lines in a
// file that failed (a full disk, a failed write or close) are read again.
// Vanished children whose tail is safe go.
void settle_positions(bool safe) {
  monitor_state &m = g_monitor;
  for (size_t i = 0; i < qv_log_source_count(); ++i) {
    log_data *s = qv_log_source(i);
    if (!is_file_source(s)) continue;
    if (safe) s->committed = s->pos;
    else s->pos = s->committed;
    for (log_child **link = &s->children; *link;) {
      log_child *c = *link;
      if (safe && m.dropping.count(c)) {
        m.vanished.erase(c);
        drop_child(s, link);
        continue;
      }
      if (safe) c->committed = c->pos;
      else c->pos = c->committed;
      link = &c->next;
    }
  }
  m.dropping.clear();
}

// Takes a kept child with the position it had, without listing its
// folder, when the positions file may name it: a file of the source's
// folder whose name the source follows, and whose path passes the rule of
// followed files (the positions file lies in a folder group tavrix writes).
void adopt_child(log_data *source, const saved_position &saved) {
  if (source->child_index && (source->child_index->by_path.size() >= kMaxChildren || find_child(source, saved.source)))
    return;
  std::string dir = source_dir(source), name = base_of(saved.source);
  if (saved.source != agent_utils::qv_path_join(dir, name) || child_path(source, name.c_str()) != saved.source) {
    qv_log(QV_LOG_WARN, 3600, "LogData : [%s] kept position of [%s] names no file the source follows: not taken",
           source->source, saved.source.c_str());
    return;
  }
  // A check a stop cut short keeps the child with its position: every
  // read checks its path again.
  struct stat st;
  if (stat_followed(saved.source.c_str(), &st) != 0 && errno != ENOENT && errno != ETIMEDOUT) return;
  if (log_child *child = attach_child(source, saved.source)) take_position(&child->pos, saved);
}

// Takes the files of a directory or pattern source as children. A stop
// may cut the listing short: the kept children not reached are taken as
// they were, and the source counts as not listed.
void list_directory_source(log_data *source, const carried_children *saved) {
  std::string dir = source_dir(source);
  bool complete = false;
  check_budget budget(0, stopping);
  if (DIR *d = opendir(dir.c_str())) {
    std::vector<std::string> names;
    size_t seen = 0;
    bool stopped = false;
    while (dirent *e = readdir(d)) {
      if (++seen % 1024 == 0 && (stopped = qv_log_should_thread_stop())) break;
      if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    std::unordered_map<std::string, const saved_position *> kept;
    if (saved)
      for (const auto &s : saved->children) kept.emplace(s.source, &s);
    // A file that appeared while the monitor was stopped is new content,
    // unless the last run could not list the directory whole.
    bool new_at_end = saved == nullptr || !saved->listed;
    for (size_t i = 0; i < names.size() && !stopped; ++i) {
      // Every name: a stop cuts a check short, and the name it cut must
      // not pass for listed.
      if ((stopped = qv_log_should_thread_stop())) break;
      std::string path = agent_utils::qv_path_join(dir, names[i]);
      auto pos = kept.find(path);
      add_child(source, names[i].c_str(), new_at_end, pos == kept.end() ? nullptr : pos->second);
    }
    complete = !stopped;
  } else {
    qv_log(QV_LOG_WARN, 3600, "LogData : [%s] cannot list directory: %s", dir.c_str(), strerror(errno));
  }
  if (!complete && saved)
    for (const auto &s : saved->children) adopt_child(source, s);
  source->listed = complete ? 1 : 0;
  if (g_monitor.notify >= 0) source->watch_id = agent_utils::qv_os_notify_add(g_monitor.notify, source, 1);
}

// Milliseconds until the schedule fires next.
uint64_t wait_ms() {
  if (!g_monitor.schedule) return 60000;
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  time_t next = cron_next(g_monitor.schedule, now.tv_sec);
  if (next == static_cast<time_t>(-1) || next <= now.tv_sec) return 1000;
  return static_cast<uint64_t>(next - now.tv_sec) * 1000 - static_cast<uint64_t>(now.tv_nsec / 1000000);
}

// Waits for the next pass; false when the stop flag ends the wait.
bool wait_for_pass() {
  uint64_t ms = wait_ms();
  int stop_fd = qv_log_stop_event_fd();
  int kfd = kick_fd();
  uint64_t until = qvi_time_monotonic_ms() + ms;
  while (!qv_log_should_thread_stop()) {
    uint64_t now = qvi_time_monotonic_ms();
    if (now >= until) return true;
    uint64_t left = until - now;
    if (stop_fd < 0 && left > 1000) left = 1000;
    pollfd p[2] = {{.fd = kfd, .events = POLLIN, .revents = 0}, {.fd = stop_fd, .events = POLLIN, .revents = 0}};
    int ready = poll(p, stop_fd >= 0 ? 2 : 1, static_cast<int>(left));
    if (ready > 0 && (p[0].revents & POLLIN)) {
      uint64_t count;
      if (read(kfd, &count, sizeof count) < 0) {}
      return !qv_log_should_thread_stop();
    }
  }
  return false;
}

}  // namespace

int qv_log_rotate_regex_init() {
  std::lock_guard<std::mutex> lock(g_sibling_regex_mutex);
  if (g_sibling_regex_ok) return 1;
  int rc = regcomp(&g_sibling_regex, kRotatedSibling, REG_EXTENDED | REG_NOSUB);
  if (rc == 0) {
    g_sibling_regex_ok = true;
    return 1;
  }
  char message[1024];
  regerror(rc, &g_sibling_regex, message, sizeof message);
  qv_log(QV_LOG_ERR, 0, "invalid regular expression \"%s\": %s", kRotatedSibling, message);
  return 0;
}

void qv_log_file_init_state(const char *path, log_position *pos, bool start_at_end) {
  if (!path || !pos) return;
  if (!qv_log_rotate_regex_init()) qv_log(QV_LOG_ERR, 0, "bad rotate data filter");
  *pos = kFirstLine;
  struct stat st;
  if (stat(path, &st) != 0) {
    if (errno == ENOENT) qv_log(QV_LOG_WARN, 0, "configured log %s doesn't exist", path);
    else qv_log(QV_LOG_INFO, 0, "init state: stat %s: %s", path, strerror(errno));
    return;
  }
  if (S_ISDIR(st.st_mode)) return;
  pos->inode = st.st_ino;
  pos->device = st.st_dev;
  if (start_at_end) pos->byte_offset = static_cast<uint64_t>(st.st_size);
  pos->tail_hash = tail_hash_of(path, pos->byte_offset);
}

int qv_log_file_add_child(log_data *source, const char *name, bool start_at_end) {
  return add_child(source, name, start_at_end, nullptr);
}

bool qv_log_file_created(log_data *source, char *name) { return add_child(source, name, false, nullptr) == 1; }

bool qv_log_file_removed(log_data *source, char *path) {
  if (!source || !path) return false;
  log_child *child = find_child(source, path);
  if (!child) return false;
  // Rotation moves a file away before it comes back: the child stays until
  // a pass has read the old file's tail.
  g_monitor.vanished.insert(child);
  return true;
}

void qv_log_file_monitor_begin() {
  monitor_state &m = g_monitor;
  m.full = false;
  m.vanished.clear();
  m.dropping.clear();
  if (!m.schedule) {
    char *text = qv_log_cron_interval_calc(60, &m.schedule, false);
    if (!text) {
      free(m.schedule);
      m.schedule = nullptr;
    }
    free(text);
  }
  m.notify = agent_utils::qv_os_notify_init(qv_log_file_created, qv_log_file_removed);
  if (m.notify < 0)
    qv_log(QV_LOG_ERR, 0,
           "qv_os_notify_init fails; we will have to poll for new files: is the kernel configured to use notify?");
  qv_log_rotate_regex_init();
  for (size_t i = 0; i < qv_log_source_count(); ++i) {
    log_data *s = qv_log_source(i);
    if (!is_file_source(s)) continue;
    const carried_children *carried = carried_of(s);
    if (is_directory_source(s)) {
      list_directory_source(s, carried);
    } else if (!carried || moved_device(s->source, s->pos.device)) {
      qv_log_file_init_state(s->source, &s->pos, true);
    }
  }
  forget_carried();
  // A crash before the first pass goes on from here, not from the end.
  write_positions("");
}

namespace {

// One pass over every file source until deadline; directories are listed
// again unless this is the last read of a stop.
bool monitor_pass_until(uint64_t deadline) {
  monitor_state &m = g_monitor;
  // While too many log files wait, nothing is read: the positions stay
  // where they are, and the lines are read once the pause ends.
  if (!m.file && agent_utils::qv_log_uploads_paused()) return false;
  if (!m.file) {
    m.file = upload_file_create(-1);
    if (!m.file) qv_log(QV_LOG_ERR, 3600, "Couldn't create upload file for log_data_thread");
  }
  int full = 0;
  size_t left = 0;
  for (size_t i = 0; i < qv_log_source_count(); ++i) left += is_file_source(qv_log_source(i)) ? 1 : 0;
  if (m.notify >= 0 && !final_read()) {
    // New names take the share of one source; the watcher takes up the
    // rest in the next pass. A name it reports is not reported again, so
    // its check is cut short only by a stop.
    uint64_t now = qvi_time_monotonic_ms();
    check_budget budget(0, stopping);
    agent_utils::qv_os_notify_poll(m.notify, now >= deadline ? now : now + (deadline - now) / (left + 1));
  }
  // Where every file stands now is where a failed upload file takes it back.
  settle_positions(true);
  for (size_t i = 0; i < qv_log_source_count(); ++i) {
    log_data *s = qv_log_source(i);
    if (!is_file_source(s)) continue;
    // Each source may take its share of the time left, so a huge directory
    // leaves time for the sources after it.
    uint64_t now = qvi_time_monotonic_ms();
    uint64_t until = now >= deadline ? now : now + (deadline - now) / left;
    --left;
    check_budget budget(until, stopping);
    if (!upload_file_set_log(m.file, s->id)) {
      qv_log(QV_LOG_ERR, 3600, "Couldn't set log for log_data_thread");
      continue;
    }
    if (!s->children && !is_directory_source(s)) {
      process_entry(m.file, followed{s, s->source, &s->pos}, &full, until);
      continue;
    }
    log_child **link = &s->children;
    while (*link) {
      if (qvi_time_monotonic_ms() > until || stopping()) break;
      log_child *c = *link;
      followed f{s, c->source, &c->pos};
      auto gone = m.vanished.find(c);
      if (gone != m.vanished.end()) {
        struct stat st;
        if (stat(c->source, &st) == 0) {
          m.vanished.erase(gone);  // back under its name: rotation
        } else {
          upload_file_set_name(m.file, c->source);
          if (read_rotated_tail(m.file, f, &full, until)) m.dropping.insert(c);
          link = &c->next;
          continue;
        }
      }
      process_entry(m.file, f, &full, until);
      link = &c->next;
    }
    // Out of time: the children not reached come first in the next pass.
    if (*link && link != &s->children) {
      log_child *rest = *link, *tail = rest;
      *link = nullptr;
      while (tail->next) tail = tail->next;
      tail->next = s->children;
      s->children = rest;
    }
  }
  // A file that could not be written whole is read again in the next pass,
  // not at once: a full disk is not retried in a loop.
  m.full = publish_with_positions(&m.file, settle_positions) && full != 0;
  g_passes.fetch_add(1, std::memory_order_release);
  return m.full;
}

}  // namespace

bool qv_log_file_monitor_pass() { return monitor_pass_until(qvi_time_monotonic_ms() + kPassMs); }

void qv_log_file_monitor_end() {
  monitor_state &m = g_monitor;
  for (size_t i = 0; i < qv_log_source_count(); ++i) {
    log_data *s = qv_log_source(i);
    if (!is_file_source(s) || s->watch_id <= 0) continue;
    if (m.notify >= 0 && agent_utils::qv_os_notify_rm(m.notify, s) != 0)
      qv_log(QV_LOG_WARN, 0, "qv_os_notify_rm failed when shutting down thread");
    s->watch_id = 0;
  }
  // Every file is read to its end, within a bound: what is left is read
  // after the next start, from the positions written here.
  set_final_read(true);
  uint64_t deadline = qvi_time_monotonic_ms() + kFinalReadMs;
  while (monitor_pass_until(deadline) && qvi_time_monotonic_ms() < deadline) {}
  set_final_read(false);
  // What was read is already counted in the positions: it must be uploaded.
  publish_with_positions(&m.file, settle_positions);
  m.vanished.clear();
  m.dropping.clear();
  free(m.schedule);
  m.schedule = nullptr;
}

void *qv_log_file_thread(void *) {
  qv_log_file_monitor_begin();
  bool full = false;
  while (!qv_log_should_thread_stop()) {
    if (!(full && qv_config.get()->StreamLogs) && !wait_for_pass()) break;
    full = qv_log_file_monitor_pass();
  }
  qv_log_file_monitor_end();
  return nullptr;
}

void qv_log_file_monitor_kick() {
  int fd = kick_fd();
  uint64_t one = 1;
  if (fd >= 0 && write(fd, &one, sizeof one) < 0) {}
}

uint64_t qv_log_file_monitor_passes() { return g_passes.load(std::memory_order_acquire); }

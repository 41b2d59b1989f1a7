#include "qv_log_archive.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "agent_utils.h"
#include "qv_log.h"
#include "qv_paths.h"
#include "qv_safe_files.h"
#include "qv_spawn.h"

namespace {

constexpr size_t kPathText = 260;  // paths and filter of at most 259 characters
constexpr int kDefaultFileSizeMiB = 50;
constexpr int kMaxFileSizeMiB = 2047;
constexpr int kDefaultArchiveSize = 10;
constexpr int kDefaultArchiveKeep = 5;
constexpr int kMaxArchiveKeep = 49;
constexpr int kAllLevels = 15;
constexpr const char *kDefaultDirectory = "/opt/tavrix/log_archive/";

// Log files are named after the UTC second they were opened in plus a
// counter within that second ("#" is a digit); names sort in time order and
// never repeat. An archive is named <first>--<last>[-<n>].<tar|tgz>.
constexpr const char kLogNameForm[] = "D####-##-##-H##-M##-S##-N###";
constexpr int kMaxCounter = 999;

using Settings = qv_log_archive_settings_t;

// The archive lock guards the settings' use on the archive path, the
// current file, the counters and every file operation of the archive.
std::mutex g_lock;
Settings g_settings;
std::string g_current;  // empty while no archive file is open
int g_closed_files = 0;
time_t g_name_second = 0;
int g_name_counter = 0;

// Length of the log-file name at the start of s, 0 when there is none.
size_t _log_name_at(const char *s) {
  size_t i = 0;
  for (; kLogNameForm[i]; i++) {
    char want = kLogNameForm[i];
    if (want == '#' ? (s[i] < '0' || s[i] > '9') : s[i] != want) return 0;
  }
  return i;
}

bool _is_log_name(const char *name) {
  size_t n = _log_name_at(name);
  return n && name[n] == '\0';
}

bool _is_archive_name(const char *name) {
  size_t n = _log_name_at(name);
  if (!n || strncmp(name + n, "--", 2) != 0) return false;
  const char *p = name + n + 2;
  size_t m = _log_name_at(p);
  if (!m) return false;
  p += m;
  if (*p == '-') {
    const char *digits = ++p;
    while (*p >= '0' && *p <= '9') p++;
    if (p == digits || p - digits > 3) return false;
  }
  return strcmp(p, ".tar") == 0 || strcmp(p, ".tgz") == 0;
}

bool _maybe_regular(const struct dirent *e) { return e->d_type == DT_REG || e->d_type == DT_UNKNOWN; }

std::string _stamp(const struct tm &tm) {
  char buf[64];
  snprintf(buf, sizeof buf, "D%04d-%02d-%02d-H%02d-M%02d-S%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
           tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

struct tm _utc_now(time_t *sec = nullptr) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm;
  gmtime_r(&ts.tv_sec, &tm);
  if (sec) *sec = ts.tv_sec;
  return tm;
}

// A path for a new log file that no file holds yet; "" when every counter
// of this second is taken.
std::string _new_log_path() {
  time_t sec;
  struct tm tm = _utc_now(&sec);
  if (sec != g_name_second) {
    g_name_second = sec;
    g_name_counter = 0;
  }
  std::string stamp = _stamp(tm);
  for (; g_name_counter <= kMaxCounter; g_name_counter++) {
    char name[64];
    snprintf(name, sizeof name, "%s-N%03d", stamp.c_str(), g_name_counter);
    std::string path = g_settings.directory + name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
      g_name_counter++;
      return path;
    }
  }
  return "";
}

struct Entry {
  std::string name;
  struct timespec mtime;
};

// The regular files of the directory whose names `accept` takes, sorted by
// name. Links and directories are never listed.
std::vector<Entry> _list(const std::string &dir, bool (*accept)(const char *)) {
  std::vector<Entry> out;
  DIR *d = opendir(dir.c_str());
  if (!d) return out;
  while (struct dirent *e = readdir(d)) {
    if (!_maybe_regular(e) || !accept(e->d_name)) continue;
    struct stat st;
    if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    out.push_back({e->d_name, st.st_mtim});
  }
  closedir(d);
  std::sort(out.begin(), out.end(), [](const Entry &a, const Entry &b) { return a.name < b.name; });
  return out;
}

const char *g_test_tar = nullptr;

const char *_tar_program() {
  if (g_test_tar) return g_test_tar;
  static const char *const kCandidates[] = {"/usr/bin/tar", "/bin/tar"};
  for (const char *p : kCandidates) {
    if (access(p, X_OK) == 0) return p;
  }
  return kCandidates[0];
}

// Runs tar by argument vector (no shell); returns its wait status, or -1.
int _run(const std::vector<std::string> &args) {
  std::vector<const char *> argv;
  for (const std::string &a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  return agent_utils::qv_spawn_status(_tar_program(), argv.data(), true);
}

// Removes the oldest archives (by modification time) so that ArchiveKeep
// remain.
void _prune_archives() {
  std::vector<Entry> archives = _list(g_settings.directory, _is_archive_name);
  if (archives.size() <= static_cast<size_t>(g_settings.archive_keep)) return;
  std::stable_sort(archives.begin(), archives.end(), [](const Entry &a, const Entry &b) {
    if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec < b.mtime.tv_sec;
    return a.mtime.tv_nsec < b.mtime.tv_nsec;
  });
  size_t excess = archives.size() - static_cast<size_t>(g_settings.archive_keep);
  for (size_t i = 0; i < excess; i++) {
    std::string path = g_settings.directory + archives[i].name;
    int r = unlink(path.c_str());
    if (r != 0) fprintf(stderr, "LogCollection: failed to remove archive: %s, Error: %d\n", path.c_str(), errno);
  }
}

// Packs every closed log file into one archive and deletes them. Runs
// under the lock; a failure is returned as text for the caller to log
// once the lock is released.
std::string _archive_step() {
  std::string failure;
  std::vector<Entry> files = _list(g_settings.directory, _is_log_name);
  const char *ext = g_settings.compress ? "tgz" : "tar";
  if (!files.empty()) {
    std::string base = g_settings.directory + files.front().name + "--" + files.back().name;
    std::string archive;
    for (int n = 0; n <= kMaxCounter && archive.empty(); n++) {
      std::string candidate = n ? base + "-" + std::to_string(n) + "." + ext : base + "." + ext;
      struct stat st;
      if (lstat(candidate.c_str(), &st) != 0) archive = candidate;
    }
    if (!archive.empty()) {
      std::vector<std::string> args = {"tar",
                                       g_settings.compress ? "-zcf" : "-cf",
                                       archive,
                                       "-C",
                                       g_settings.directory,
                                       "--no-recursion",
                                       "--remove-files",
                                       "--"};
      for (const Entry &f : files) args.push_back(f.name);
      int status = _run(args);
      if (status != 0) {
        std::string cmd;
        for (const std::string &a : args) cmd += (cmd.empty() ? "" : " ") + a;
        char buf[1024];
        snprintf(buf, sizeof buf, "tar cmd: %s, failed: return code: %d", cmd.c_str(), status);
        failure = buf;
      }
    }
  }
  g_closed_files = 0;
  _prune_archives();
  return failure;
}

bool _selected(int level, const char *text) {
  static const int kLevelBits[] = {0, 1, 1, 2, 4, 8};
  if (!(g_settings.level_mask & kLevelBits[level])) return false;
  if (g_settings.filter.empty()) return true;
  for (const std::string &word : g_settings.filter) {
    if (strstr(text, word.c_str())) return true;
  }
  return false;
}

}  // namespace

const std::vector<qv_log_archive_key> &qv_log_archive_keys() {
  static const std::vector<qv_log_archive_key> keys = {
      {"Active", "false"},
      {"Compress", "false"},
      {"TimeStamp", "true"},
      {"FileSize", "50"},
      {"ArchiveSize", "10"},
      {"ArchiveKeep", "5"},
      {"Directory", kDefaultDirectory},
      {"Filter", ""},
      {"Level", "All"},
  };
  return keys;
}

int qv_log_archive_is_logfile(const struct dirent *entry) {
  return entry && _maybe_regular(entry) && _is_log_name(entry->d_name);
}

int qv_log_archive_is_archive(const struct dirent *entry) {
  return entry && _maybe_regular(entry) && _is_archive_name(entry->d_name);
}

void qv_log_archive_reset() {
  std::lock_guard<std::mutex> lock(g_lock);
  g_settings = Settings();
  g_settings.directory = agent_utils::qv_fixed_path(kDefaultDirectory);
  g_current.clear();
  g_closed_files = 0;
}

void qv_log_archive_configure(const qv_key_value_t *list, const char *path) {
  Settings s;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    s = g_settings;
  }
  if (!path) path = "log_archive.conf";
  for (const qv_key_value_t *n = list; n; n = n->next) {
    bool known = false, repeated = false;
    for (const auto &k : qv_log_archive_keys()) known = known || strcasecmp(k.key, n->key) == 0;
    for (const qv_key_value_t *m = n->next; m; m = m->next) repeated = repeated || strcasecmp(m->key, n->key) == 0;
    if (!known && !repeated) fprintf(stderr, "LogCollection: %s: unknown key %.120s; ignored\n", path, n->key);
  }
  // The documented reading of a boolean (true when it begins with yes, true
  // or 1), named when the value is none of the words.
  auto flag = [&](const char *key, bool def) {
    const char *value = qv_cfg_get(list, key);
    bool v = qv_read_config_bool(list, key, def);
    if (value && qv_bool_word(value) < 0)
      fprintf(stderr, "LogCollection: %s: %s '%.120s' is not one of yes/no, true/false, 1/0; using %s\n", path, key,
              value, v ? "true" : "false");
    return v;
  };
  // A value that is not a whole number reads as its leading number (0 when
  // no digits lead), named; one beyond an int reads as INT_MIN. The range
  // checks below refuse what is outside with their message and default.
  auto number = [&](const char *key, int def) {
    const char *value = qv_cfg_get(list, key);
    int64_t v = def;
    if (value && qv_parse_decimal(value, &v) == qv_decimal::not_a_number)
      fprintf(stderr, "LogCollection: %s: %s '%.120s' is not a whole number; read as %lld\n", path, key, value,
              static_cast<long long>(v));
    if (v < INT_MIN || v > INT_MAX) v = INT_MIN;
    return static_cast<int>(v);
  };
  s.active = flag("Active", false);
  if (s.active) {
    s.compress = flag("Compress", s.compress);
    s.timestamp = flag("TimeStamp", s.timestamp);
    int file_size = number("FileSize", static_cast<int>(s.file_size / 1048576));
    s.archive_size = number("ArchiveSize", s.archive_size);
    s.archive_keep = number("ArchiveKeep", s.archive_keep);
    char text[kPathText];
    qv_read_config_str(list, "Directory", text, sizeof text, s.directory.c_str());
    std::string directory = text;
    if (directory[0] != '/') directory.clear();  // relative: refused below like an over-long one
    if (qv_cfg_get(list, "Filter")) {
      qv_read_config_str(list, "Filter", text, sizeof text, "");
      s.filter.clear();
      for (char *save = nullptr, *word = strtok_r(text, " \t", &save); word; word = strtok_r(nullptr, " \t", &save)) {
        s.filter.push_back(word);
      }
    }
    const char *level = qv_cfg_get(list, "Level");
    if (level && !strstr(level, "All")) {
      s.level_mask = (strstr(level, "Error") ? 1 : 0) + (strstr(level, "Warn") ? 2 : 0) +
                     (strstr(level, "Info") ? 4 : 0) + (strstr(level, "Debug") ? 8 : 0);
    }

    if (s.level_mask <= 0 || !(s.level_mask & kAllLevels)) {
      fprintf(stderr, "LogCollection: Invalid Level, set to collect all logs.\n");
      s.level_mask = kAllLevels;
    }
    if (file_size <= 0 || file_size > kMaxFileSizeMiB) {
      fprintf(stderr, "LogCollection: Invalid FileSize, setting to default: %d MiBs\n", kDefaultFileSizeMiB);
      file_size = kDefaultFileSizeMiB;
    }
    s.file_size = static_cast<long long>(file_size) * 1048576;
    if (s.archive_size <= 0) {
      fprintf(stderr, "LogCollection: Invalid ArchiveSize, setting to default: %d\n", kDefaultArchiveSize);
      s.archive_size = kDefaultArchiveSize;
    }
    if (s.archive_keep < 1 || s.archive_keep > kMaxArchiveKeep) {
      fprintf(stderr, "LogCollection: Invalid ArchiveKeep, setting to default: %d\n", kDefaultArchiveKeep);
      s.archive_keep = kDefaultArchiveKeep;
    }
    if (directory.empty() || directory.back() != '/') directory += '/';
    if (directory.size() >= kPathText || directory == "/") {
      std::string fallback = agent_utils::qv_fixed_path(kDefaultDirectory);
      fprintf(stderr, "LogCollection: Invalid Directory, setting to default: %s\n", fallback.c_str());
      directory = fallback;
    }
    s.directory = directory;
    agent_utils::qv_recursive_mkdir(s.directory.c_str(), 0775, true, "tavrix");
  }
  std::lock_guard<std::mutex> lock(g_lock);
  g_settings = s;
  g_current.clear();
  g_closed_files = 0;
}

void qv_log_archive_line(int level, const char *prefix, const char *text) {
  if (!g_settings.active || !_selected(level, text)) return;
  std::string failure;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    if (g_current.empty()) g_current = _new_log_path();
    if (g_current.empty()) {
      fprintf(stderr, "LogCollection: cannot open file: %s\n", g_settings.directory.c_str());
      return;
    }
    // Never through a link nor into a pipe: the directory may be writable
    // by the group.
    agent_utils::qv_fd fd(agent_utils::qv_open_regular(g_current.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0664));
    if (!fd.valid()) {
      fprintf(stderr, "LogCollection: cannot open file: %s\n", g_current.c_str());
      return;
    }
    std::string line;
    if (g_settings.timestamp) line = _stamp(_utc_now()) + " ";
    line += std::string(prefix) + " " + text + "\n";
    agent_utils::qv_write_all(fd.get(), line.data(), line.size());
    struct stat st;
    bool full = fstat(fd.get(), &st) == 0 && st.st_size >= g_settings.file_size;
    fd.reset();
    if (full) {
      g_current.clear();
      if (++g_closed_files >= g_settings.archive_size) failure = _archive_step();
    }
  }
  if (!failure.empty()) qv_log(QV_LOG_ERR, 0, "%s", failure.c_str());
}

qv_log_archive_settings_t qv_log_archive_settings() {
  std::lock_guard<std::mutex> lock(g_lock);
  return g_settings;
}

void qv_log_set_test_tar(const char *program) {
  std::lock_guard<std::mutex> lock(g_lock);
  g_test_tar = program;
}

#include "qv_log_file.h"

#include <bzlib.h>
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <poll.h>
#include <regex.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "qv_disk_gate.h"
#include "cron_expr.h"
#include "qv_dir_watch.h"
#include "qv_log.h"
#include "qv_time.h"

using agent_utils::LogUploadFile;

namespace {

// Names that never become children: rotated files, whole or compressed.
constexpr const char *kRotatedName = "(-[[:digit:]]{8})|(\\.[[:digit:]]+)(\\.(gz|bz2))?$";
// What follows a file's name in the names of its rotated siblings.
constexpr const char *kRotatedSibling = "^(-[[:digit:]]{8}|\\.[01])(\\.(gz|bz2))?$";

constexpr size_t kLineMax = 4096;  // with its NUL
constexpr size_t kScanBufferSize = 1 << 20;
constexpr uint64_t kPassMs = 59000;
constexpr int kDeadlineEvery = 50;
// What the orderly stop spends reading every file to its end; what is left
// is read after the next start.
constexpr uint64_t kFinalReadMs = 3000;
// The position of a file not read yet.
constexpr log_position kFirstLine{.line_number = 1, .byte_offset = 0, .inode = 0, .device = 0, .tail_hash = 0};
// Children of one directory or pattern source; more files are not followed.
constexpr size_t kMaxChildren = 10000;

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

// ---- Opening followed files ----

// Links refused so far, each logged once (a bounded number of them).
std::mutex g_refused_mutex;
std::set<std::string> g_refused;
constexpr size_t kRefusedRemembered = 4096;

void refuse_link(const char *path) {
  {
    std::lock_guard<std::mutex> lock(g_refused_mutex);
    if (g_refused.count(path)) return;
    if (g_refused.size() < kRefusedRemembered) g_refused.insert(path);
  }
  qv_log(QV_LOG_WARN, 0,
         "LogData : [%s] is a link that its owner or its folder's owner could point anywhere: not followed", path);
}

bool root_or(uid_t owner, uid_t target_owner) { return owner == 0 || owner == target_owner; }

constexpr int kRefused = -2;

// Opens the followed file at path for reading, with its status in *st: a
// regular file, and through a link only when the link and the folder
// holding it belong to root or to the owner of the file it names. The file
// is first opened as a path only (no device or pipe is ever opened for
// reading), checked on that descriptor, then opened for reading through it,
// and the path must still name what was checked. -1 (errno set) when it
// cannot be opened or is no regular file, kRefused for a link that breaks
// the rule (logged once).
int open_followed(const char *path, struct stat *st) {
  struct stat link;
  if (lstat(path, &link) != 0) return -1;
  bool is_link = S_ISLNK(link.st_mode);
  int handle = open(path, O_PATH | O_CLOEXEC | (is_link ? 0 : O_NOFOLLOW));
  if (handle < 0) return -1;
  if (fstat(handle, st) != 0 || !S_ISREG(st->st_mode)) {
    close(handle);
    errno = EINVAL;
    return -1;
  }
  if (is_link) {
    struct stat folder, again, named;
    bool ok = stat(dir_of(path).c_str(), &folder) == 0 && lstat(path, &again) == 0 && S_ISLNK(again.st_mode) &&
              again.st_dev == link.st_dev && again.st_ino == link.st_ino && again.st_uid == link.st_uid &&
              stat(path, &named) == 0 && named.st_dev == st->st_dev && named.st_ino == st->st_ino &&
              root_or(link.st_uid, st->st_uid) && root_or(folder.st_uid, st->st_uid);
    if (!ok) {
      close(handle);
      refuse_link(path);
      errno = EPERM;
      return kRefused;
    }
  }
  char self[64];
  snprintf(self, sizeof self, "/proc/self/fd/%d", handle);
  int fd = open(self, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  int saved = errno;
  close(handle);
  struct stat opened;
  if (fd >= 0 && (fstat(fd, &opened) != 0 || opened.st_dev != st->st_dev || opened.st_ino != st->st_ino)) {
    close(fd);
    fd = -1;
    saved = EINVAL;
  }
  errno = saved;
  return fd;
}

// The status of the followed file at path, as open_followed sees it.
int stat_followed(const char *path, struct stat *st) {
  int fd = open_followed(path, st);
  if (fd < 0) return fd;
  close(fd);
  return 0;
}

// ---- Reading files, plain or compressed ----

class input {
 public:
  ~input() { close(); }

  bool open(const char *path) {
    struct stat st;
    fd_ = open_followed(path, &st);
    if (fd_ == kRefused) fd_ = -1;
    else if (fd_ < 0) qv_log(QV_LOG_ERR, 3600, "scan_file: fopen: %s: %s", path, strerror(errno));
    return fd_ >= 0;
  }

  // The first three bytes decide the kind; false when there are fewer.
  bool detect(const char *path) {
    unsigned char m[3];
    if (pread(fd_, m, 3, 0) != 3) return false;
    if (m[0] == 0x1f && m[1] == 0x8b) {
      gz_ = gzdopen(fd_, "rb");
      if (!gz_) {
        qv_log(QV_LOG_ERR, 3600, "scan_file: gzip: %s: cannot read", path);
        return false;
      }
      fd_ = -1;
      gzbuffer(gz_, 256 * 1024);
    } else if (m[0] == 'B' && m[1] == 'Z' && m[2] == 'h') {
      bzf_ = fdopen(fd_, "rb");
      if (!bzf_) return false;
      fd_ = -1;
      int err = BZ_OK;
      bz_ = BZ2_bzReadOpen(&err, bzf_, 0, 0, nullptr, 0);
      if (err != BZ_OK) {
        qv_log(QV_LOG_ERR, 3600, "scan_file: bzip2: %s: cannot read", path);
        return false;
      }
    }
    return true;
  }

  bool plain() const { return fd_ >= 0; }

  // Moves to offset: a seek for a plain file, decompressed bytes skipped
  // otherwise. False when the data end before offset.
  bool skip(uint64_t offset) {
    if (offset == 0) return true;
    if (plain()) {
      struct stat st;
      if (fstat(fd_, &st) != 0 || static_cast<uint64_t>(st.st_size) < offset) return false;
      return lseek(fd_, static_cast<off_t>(offset), SEEK_SET) == static_cast<off_t>(offset);
    }
    std::vector<char> sink(64 * 1024);
    while (offset > 0) {
      ssize_t n = read(sink.data(), std::min<uint64_t>(offset, sink.size()));
      if (n <= 0) return false;
      offset -= static_cast<uint64_t>(n);
    }
    return true;
  }

  // Bytes read, 0 at the end, -1 on error.
  ssize_t read(char *buf, size_t size) {
    if (fd_ >= 0) {
      for (;;) {
        ssize_t n = ::read(fd_, buf, size);
        if (n < 0 && errno == EINTR) continue;
        return n;
      }
    }
    if (gz_) {
      int n = gzread(gz_, buf, static_cast<unsigned>(size));
      return n;
    }
    if (bz_) return read_bz(buf, size);
    return -1;
  }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (gz_) gzclose(gz_);
    gz_ = nullptr;
    if (bz_) {
      int err;
      BZ2_bzReadClose(&err, bz_);
    }
    bz_ = nullptr;
    if (bzf_) fclose(bzf_);
    bzf_ = nullptr;
  }

 private:
  // Concatenated streams (parallel compressors write them) are read on.
  ssize_t read_bz(char *buf, size_t size) {
    if (bz_end_) return 0;
    int err = BZ_OK;
    int n = BZ2_bzRead(&err, bz_, buf, static_cast<int>(std::min<size_t>(size, 1 << 30)));
    if (err == BZ_OK) return n;
    if (err != BZ_STREAM_END) return -1;
    void *unused = nullptr;
    int n_unused = 0;
    BZ2_bzReadGetUnused(&err, bz_, &unused, &n_unused);
    std::vector<char> rest(static_cast<const char *>(unused), static_cast<const char *>(unused) + n_unused);
    BZ2_bzReadClose(&err, bz_);
    bz_ = nullptr;
    int c = fgetc(bzf_);
    if (rest.empty() && c == EOF) {
      bz_end_ = true;
      return n;
    }
    if (c != EOF) ungetc(c, bzf_);
    bz_ = BZ2_bzReadOpen(&err, bzf_, 0, 0, rest.empty() ? nullptr : rest.data(), static_cast<int>(rest.size()));
    if (err != BZ_OK) {
      bz_end_ = true;
      return n > 0 ? n : -1;
    }
    return n;
  }

  int fd_ = -1;
  gzFile gz_ = nullptr;
  FILE *bzf_ = nullptr;
  BZFILE *bz_ = nullptr;
  bool bz_end_ = false;
};

// The calling thread's read buffer, made once: a pass looks at thousands of
// small files, and a buffer made and cleared for each cost more than
// reading them.
char *scan_buffer() {
  thread_local std::unique_ptr<char[]> buf(new char[kScanBufferSize]);
  return buf.get();
}

// ---- The monitor's state (its own thread only) ----

struct saved_position {
  std::string source;
  uint64_t line_number, byte_offset, inode, device, tail_hash;
};

struct saved_source {
  int32_t type, id, limit;
  std::string source, filter;
  saved_position own;
  std::vector<saved_position> children;
  bool listed;  // the children were every file of the directory
};

saved_position position_of(const char *path, const log_position &e) {
  return {path, e.line_number, e.byte_offset, e.inode, e.device, e.tail_hash};
}

void take_position(log_position *e, const saved_position &p) {
  e->line_number = p.line_number;
  e->byte_offset = p.byte_offset;
  e->inode = p.inode;
  e->device = p.device;
  e->tail_hash = p.tail_hash;
}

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
  // The last read of an orderly stop: the stop flag does not end it.
  bool final_read = false;
};

monitor_state g_monitor;
std::vector<saved_source> g_saved;
// The positions file the saved positions were last read from or written to,
// and what it holds.
std::string g_state_path;
std::string g_state_written;
// Sources of the current table that took a saved position, with the saved
// positions of their children.
struct carried_children {
  std::vector<saved_position> children;
  bool listed;
};
std::map<log_data *, carried_children> g_carried;

std::atomic<uint64_t> g_passes{0};
std::once_flag g_kick_once;
int g_kick_fd = -1;

int kick_fd() {
  std::call_once(g_kick_once, [] { g_kick_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); });
  return g_kick_fd;
}

// Hash of the up to 64 bytes before offset in the plain file at path; 0
// when they cannot be read.
uint64_t tail_hash_of(const char *path, uint64_t offset) {
  if (offset == 0) return 0;
  struct stat st;
  int fd = open_followed(path, &st);
  if (fd < 0) return 0;
  unsigned char bytes[64];
  size_t want = offset < sizeof bytes ? static_cast<size_t>(offset) : sizeof bytes;
  ssize_t n = pread(fd, bytes, want, static_cast<off_t>(offset - want));
  close(fd);
  if (n != static_cast<ssize_t>(want)) return 0;
  uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (size_t i = 0; i < want; ++i) h = (h ^ bytes[i]) * 1099511628211ull;
  return h ? h : 1;
}

// The newest rotated sibling of path, or the one that still has inode.
std::string rotated_sibling(const std::string &path, uint64_t inode) {
  std::string dir = dir_of(path), base = base_of(path);
  DIR *d = opendir(dir.c_str());
  if (!d) return "";
  std::string by_inode, newest;
  timespec newest_time{};
  while (dirent *e = readdir(d)) {
    std::string name = e->d_name;
    if (name.size() <= base.size() || name.compare(0, base.size(), base) != 0) continue;
    char next = name[base.size()];
    if (next != '.' && next != '-') continue;
    std::string full = dir == "/" ? "/" + name : dir + "/" + name;
    struct stat st;
    if (stat_followed(full.c_str(), &st) != 0) continue;
    if (inode != 0 && st.st_ino == inode) {
      by_inode = full;
      break;
    }
    bool sibling;
    {
      std::lock_guard<std::mutex> lock(g_sibling_regex_mutex);
      sibling = g_sibling_regex_ok && regexec(&g_sibling_regex, name.c_str() + base.size(), 0, nullptr, 0) == 0;
    }
    if (!sibling) continue;
    bool newer = newest.empty() || st.st_mtim.tv_sec > newest_time.tv_sec ||
                 (st.st_mtim.tv_sec == newest_time.tv_sec &&
                  (st.st_mtim.tv_nsec > newest_time.tv_nsec ||
                   (st.st_mtim.tv_nsec == newest_time.tv_nsec && full < newest)));
    if (newer) {
      newest = full;
      newest_time = st.st_mtim;
    }
  }
  closedir(d);
  return by_inode.empty() ? newest : by_inode;
}

// Reads what is left of the file f was reading before it was rotated
// away. False when that read stopped early (the next pass goes on there).
bool read_rotated_tail(LogUploadFile *file, const followed &f, int *full, uint64_t deadline) {
  if (f.pos->inode == 0) return true;
  std::string sibling = rotated_sibling(f.path, f.pos->inode);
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

// Takes a child for name; position from saved when given.
int add_child(log_data *source, const char *name, bool start_at_end, const saved_position *saved) {
  if (!source || !name || name[0] == '\0' || name[0] == '.' || strchr(name, '/')) return 0;
  if (source->child_index && source->child_index->by_path.size() >= kMaxChildren) {
    qv_log(QV_LOG_WARN, 3600, "LogData : [%s] follows %zu files already: no more are followed", source->source,
           kMaxChildren);
    return 0;
  }
  compile_name_regex();
  std::string dir = source_dir(source);
  std::string path = dir;
  if (path != "/") path += '/';
  path += name;
  if (path.size() >= QV_LOG_SOURCE_SIZE) {
    qv_log(QV_LOG_WARN, 3600, "LogData : [%s] path too long to follow", path.c_str());
    return 0;
  }
  if (g_name_regex_ok && regexec(&g_name_regex, name, 0, nullptr, 0) == 0) return 0;
  if (has_wildcard(source->source)) {
    std::string pattern = base_of(source->source);
    if (fnmatch(pattern.c_str(), name, FNM_PATHNAME) != 0) return 0;
  }
  if (find_child(source, path)) return 0;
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

// Takes a kept child as it was, without looking at its file.
void adopt_child(log_data *source, const saved_position &saved) {
  if (source->child_index && (source->child_index->by_path.size() >= kMaxChildren || find_child(source, saved.source)))
    return;
  if (log_child *child = attach_child(source, saved.source)) take_position(&child->pos, saved);
}

// Takes the files of a directory or pattern source as children. A stop
// may cut the listing short: the kept children not reached are taken as
// they were, and the source counts as not listed.
void list_directory_source(log_data *source, const carried_children *saved) {
  std::string dir = source_dir(source);
  bool complete = false;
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
      if (i % 1024 == 0 && (stopped = qv_log_should_thread_stop())) break;
      std::string path = dir == "/" ? "/" + names[i] : dir + "/" + names[i];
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
      if (read(kfd, &count, sizeof count) < 0) {
      }
      return !qv_log_should_thread_stop();
    }
  }
  return false;
}


// ---- Reading positions kept on disk ----
//
// After every published upload file the monitor writes the positions that
// file ends at into DataDir/.logpositions (a temporary file renamed over
// it), so that a new start or a start after a crash goes on from there.
//
//   tavrix-log-positions 1
//   W <n>:<item>
//   S <type> <id> <limit> <n>:<source> <n>:<filter> <children> <listed>
//   P <device> <inode> <offset> <line> <tail hash> <n>:<path>
//
// One S line per file source, followed by its own P line and one P line per
// child; listed is 0 when a stop cut the listing of the directory short
// (the files not listed then are not taken as new ones). W, when there, names the upload item that ends at these positions:
// the upload file is moved to DataDir/.logpending-<item> before the
// positions are written and exposed as <item> after, so a start that finds
// such a file exposes it when the positions name its item and deletes it
// when they do not (its lines are read again).

constexpr const char *kStateName = ".logpositions";
constexpr const char *kPendingName = ".logpending-";
constexpr const char *kStateHeader = "tavrix-log-positions 1\n";
constexpr size_t kStateMax = 64u * 1024 * 1024;

std::string data_path(const char *name) {
  qv_config_ptr cfg = qv_config.get();
  if (cfg->DataDir[0] == '\0') return "";
  return std::string(cfg->DataDir) + "/" + name;
}

std::string state_path_now() { return data_path(kStateName); }

bool is_file_source(const log_data *s) { return s && s->type == QV_LOG_SOURCE_FILE; }

std::vector<saved_source> collect_positions() {
  std::vector<saved_source> out;
  for (size_t i = 0; i < qv_log_source_count(); ++i) {
    const log_data *s = qv_log_source(i);
    if (!is_file_source(s)) continue;
    saved_source saved{.type = s->type,
                       .id = s->id,
                       .limit = s->limit,
                       .source = s->source,
                       .filter = s->filter,
                       .own = position_of(s->source, s->pos),
                       .children = {},
                       .listed = s->listed != 0};
    for (const log_child *c = s->children; c; c = c->next) saved.children.push_back(position_of(c->source, c->pos));
    out.push_back(std::move(saved));
  }
  return out;
}

void put_text(std::string &out, const std::string &text) {
  out += ' ';
  out += std::to_string(text.size());
  out += ':';
  out += text;
}

void put_position(std::string &out, const saved_position &p) {
  char head[160];
  snprintf(head, sizeof head, "P %llu %llu %llu %llu %llu", static_cast<unsigned long long>(p.device),
           static_cast<unsigned long long>(p.inode), static_cast<unsigned long long>(p.byte_offset),
           static_cast<unsigned long long>(p.line_number), static_cast<unsigned long long>(p.tail_hash));
  out += head;
  put_text(out, p.source);
  out += '\n';
}

std::string encode_positions(const std::vector<saved_source> &sources, const std::string &item) {
  std::string out = kStateHeader;
  if (!item.empty()) {
    out += 'W';
    put_text(out, item);
    out += '\n';
  }
  for (const auto &s : sources) {
    char head[96];
    snprintf(head, sizeof head, "S %d %d %d", s.type, s.id, s.limit);
    out += head;
    put_text(out, s.source);
    put_text(out, s.filter);
    out += ' ';
    out += std::to_string(s.children.size());
    out += s.listed ? " 1\n" : " 0\n";
    put_position(out, s.own);
    for (const auto &c : s.children) put_position(out, c);
  }
  return out;
}

// A reader of the positions file: every number and length is checked, and
// a file that is not exactly of the form above is not used at all.
class state_reader {
 public:
  explicit state_reader(const std::string &text) : text_(text) {}

  bool literal(const char *word) {
    size_t n = strlen(word);
    if (text_.compare(at_, n, word) != 0) return false;
    at_ += n;
    return true;
  }
  bool number(uint64_t *value) {
    if (at_ >= text_.size() || text_[at_] < '0' || text_[at_] > '9') return false;
    uint64_t v = 0;
    while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') {
      uint64_t digit = static_cast<uint64_t>(text_[at_++] - '0');
      if (v > (UINT64_MAX - digit) / 10) return false;
      v = v * 10 + digit;
    }
    *value = v;
    return true;
  }
  bool signed_number(int32_t *value) {
    bool negative = literal("-");
    uint64_t v;
    if (!number(&v) || v > (negative ? 2147483648ull : 2147483647ull)) return false;
    *value = static_cast<int32_t>(negative ? -static_cast<int64_t>(v) : static_cast<int64_t>(v));
    return true;
  }
  bool text(std::string *out, size_t max) {
    uint64_t n;
    if (!literal(" ") || !number(&n) || n >= max || !literal(":") || text_.size() - at_ < n) return false;
    out->assign(text_, at_, static_cast<size_t>(n));
    at_ += static_cast<size_t>(n);
    return true;
  }
  bool position(saved_position *p) {
    return literal("P ") && number(&p->device) && literal(" ") && number(&p->inode) && literal(" ") &&
           number(&p->byte_offset) && literal(" ") && number(&p->line_number) && literal(" ") &&
           number(&p->tail_hash) && text(&p->source, QV_LOG_SOURCE_SIZE) && literal("\n");
  }
  bool source(saved_source *s) {
    uint64_t children, listed;
    if (!(literal("S ") && signed_number(&s->type) && literal(" ") && signed_number(&s->id) && literal(" ") &&
          signed_number(&s->limit) && text(&s->source, QV_LOG_SOURCE_SIZE) &&
          text(&s->filter, QV_LOG_FILTER_SIZE) && literal(" ") && number(&children) && literal(" ") &&
          number(&listed) && listed <= 1 && literal("\n") && position(&s->own)))
      return false;
    s->listed = listed == 1;
    if (children > kMaxChildren) return false;
    s->children.resize(static_cast<size_t>(children));
    for (auto &c : s->children)
      if (!position(&c)) return false;
    return true;
  }
  bool at_end() const { return at_ == text_.size(); }

 private:
  const std::string &text_;
  size_t at_ = 0;
};

bool decode_positions(const std::string &text, std::vector<saved_source> *out, std::string *item) {
  out->clear();
  item->clear();
  state_reader r(text);
  if (!r.literal(kStateHeader)) return false;
  if (r.literal("W") && !(r.text(item, QV_LOG_SOURCE_SIZE) && r.literal("\n"))) return false;
  while (!r.at_end()) {
    saved_source s{};
    if (!r.source(&s)) {
      out->clear();
      return false;
    }
    out->push_back(std::move(s));
  }
  return true;
}

// An upload file a stop or crash left between its sealing and its exposure:
// exposed when the positions written name it, else deleted.
void settle_pending(const std::string &item) {
  std::string prefix = data_path(kPendingName);
  if (prefix.empty()) return;
  std::string dir = prefix.substr(0, prefix.size() - strlen(kPendingName));
  DIR *d = opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> found;
  while (dirent *e = readdir(d))
    if (strncmp(e->d_name, kPendingName, strlen(kPendingName)) == 0) found.emplace_back(e->d_name);
  closedir(d);
  for (const auto &name : found) {
    std::string path = dir + name;
    struct stat st;
    if (!item.empty() && name == kPendingName + item && lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        upload_file_expose_sealed(path.c_str(), item))
      continue;
    unlink(path.c_str());
  }
}

// Reads the positions file of the data directory into g_saved when it is
// another file than the one last used; the saved positions of this run stay
// when there is none.
void load_positions() {
  std::string path = state_path_now();
  if (path.empty() || path == g_state_path) return;
  g_state_path = path;
  g_state_written.clear();
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno != ENOENT) qv_log(QV_LOG_ERR, 0, "LogData : cannot read %s: %s", path.c_str(), strerror(errno));
    settle_pending("");
    return;
  }
  struct stat st;
  std::string text;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= kStateMax;
  if (ok) {
    text.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < text.size()) {
      ssize_t n = read(fd, &text[got], text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    ok = got == text.size();
  }
  close(fd);
  std::vector<saved_source> sources;
  std::string item;
  if (!ok || !decode_positions(text, &sources, &item)) {
    qv_log(QV_LOG_ERR, 0, "LogData : %s is damaged: every file is followed from its end", path.c_str());
    item.clear();
  } else {
    g_saved = std::move(sources);
    g_state_written = text;
  }
  settle_pending(item);
}

// Writes the positions of the source table, and the item they end, when
// they changed since the last write; false when they could not be written.
bool write_positions(const std::string &item) {
  std::string path = state_path_now();
  if (path.empty()) return false;
  std::string text = encode_positions(collect_positions(), item);
  if (path == g_state_path && text == g_state_written) return true;
  std::string temp = path + ".tmp";
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, 0600);
  bool ok = fd >= 0;
  for (size_t done = 0; ok && done < text.size();) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else done += static_cast<size_t>(n);
  }
  if (ok) ok = fsync(fd) == 0;
  if (fd >= 0 && close(fd) != 0) ok = false;
  if (ok) ok = rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) {
    qv_log(QV_LOG_ERR, 3600, "LogData : cannot write the reading positions: %s", strerror(errno));
    if (fd >= 0) unlink(temp.c_str());
    return false;
  }
  g_state_path = path;
  g_state_written = std::move(text);
  return true;
}

// Publishes the open upload file with the positions it ends at (see the
// positions file above).
void publish_with_positions() {
  monitor_state &m = g_monitor;
  std::string prefix = data_path(kPendingName), item, sealed;
  if (m.file && !prefix.empty()) upload_file_seal(&m.file, prefix, &item, &sealed);
  if (m.file) upload_file_publish(&m.file);
  write_positions(item);
  if (!item.empty()) upload_file_expose_sealed(sealed.c_str(), item);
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

qv_scan_result qv_log_scan_file(LogUploadFile *file, const char *path, const log_data *source, log_position *entry,
                                int *full, uint64_t deadline_ms, bool whole_tail) {
  if (!file || !path || !source || !entry || !full) return QV_SCAN_FAILED;
  input in;
  if (!in.open(path)) return QV_SCAN_FAILED;
  // Too short to tell a compressed file from a plain one: the next pass.
  if (!in.detect(path)) return QV_SCAN_AT_END;
  const uint64_t start_offset = entry->byte_offset, start_line = entry->line_number;
  if (!in.skip(entry->byte_offset)) return QV_SCAN_AT_END;
  qv_log(QV_LOG_INFO, 0, "LogData : [%s] Continuing from position %llu", path,
         static_cast<unsigned long long>(entry->byte_offset));

  const bool keep_current = qv_config.get()->KeepLogFilesCurrent;
  const uint32_t limit = static_cast<uint32_t>(source->limit);
  char *buf = scan_buffer();
  char line[kLineMax];
  size_t pos = 0, end = 0;
  bool eof = false, skipping = false, stopped = false, failed = false;
  uint64_t lines = 0;
  for (;;) {
    size_t avail = end - pos;
    const char *p = buf + pos;
    const char *nl = static_cast<const char *>(memchr(p, '\n', std::min(avail, kLineMax)));
    size_t len, consumed;
    if (nl) {
      len = static_cast<size_t>(nl - p);
      consumed = len + 1;
    } else if (avail >= kLineMax - 1) {
      len = consumed = kLineMax - 1;  // a longer line arrives in pieces
    } else if (!eof) {
      if (pos > 0) {
        memmove(buf, p, avail);
        pos = 0;
        end = avail;
      }
      ssize_t n = in.read(buf + end, kScanBufferSize - end);
      if (n < 0) {
        qv_log(QV_LOG_ERR, 3600, "scan_file: read: %s: %s", path, strerror(errno));
        failed = true;
        break;
      }
      if (n == 0) eof = true;
      end += static_cast<size_t>(n);
      continue;
    } else if (avail > 0 && whole_tail) {
      len = consumed = avail;
    } else {
      break;  // the end, or a last line that waits for its newline
    }
    if (!skipping && lines % kDeadlineEvery == 0) {
      // The lines up to the next look at the time are one batch.
      upload_file_begin_batch(file);
      if (qvi_time_monotonic_ms() > deadline_ms) {
        qv_log(QV_LOG_ERR, 0, "_scan_file(): out of time, %llu", static_cast<unsigned long long>(lines + 1));
        stopped = true;
      } else if (qv_log_should_thread_stop() && !g_monitor.final_read) {
        stopped = true;
      }
      if (stopped) {
        if (!keep_current || (qv_log_should_thread_stop() && !g_monitor.final_read)) break;
        skipping = true;
      }
    }
    if (!skipping && len > 0) {
      memcpy(line, p, len);
      line[len] = '\0';
      if (filter_allows_contents(source, line)) {
        upload_offer got = upload_file_offer(file, limit, line, len);
        if (got == upload_offer::full) {
          *full = 1;
          qv_log(QV_LOG_ERR, 3600, "_scan_file(): out of space");
          stopped = true;
          if (!keep_current) break;
          skipping = true;
        } else if (got == upload_offer::failed) {
          stopped = true;
          break;
        } else if (got == upload_offer::too_big) {
          qv_log(QV_LOG_WARN, 3600, "LogData : [%s] line does not fit a log upload file: dropped", path);
        }
      }
    }
    pos += consumed;
    entry->byte_offset += consumed;
    if (len > 0) {
      ++entry->line_number;
      ++lines;
    }
  }
  in.close();
  qv_log(QV_LOG_INFO, 0, "LogData : [%s] Read %llu bytes (%llu lines)", path,
         static_cast<unsigned long long>(entry->byte_offset - start_offset),
         static_cast<unsigned long long>(entry->line_number - start_line));
  if (failed) return QV_SCAN_FAILED;
  return stopped && !skipping ? QV_SCAN_STOPPED : QV_SCAN_AT_END;
}

void qv_log_file_monitor_begin() {
  monitor_state &m = g_monitor;
  m.full = false;
  m.vanished.clear();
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
    auto carried = g_carried.find(s);
    if (is_directory_source(s)) {
      list_directory_source(s, carried == g_carried.end() ? nullptr : &carried->second);
    } else if (carried == g_carried.end() || moved_device(s->source, s->pos.device)) {
      qv_log_file_init_state(s->source, &s->pos, true);
    }
  }
  g_carried.clear();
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
  if (m.notify >= 0 && !m.final_read) agent_utils::qv_os_notify_poll(m.notify);
  size_t left = 0;
  for (size_t i = 0; i < qv_log_source_count(); ++i) left += is_file_source(qv_log_source(i)) ? 1 : 0;
  for (size_t i = 0; i < qv_log_source_count(); ++i) {
    log_data *s = qv_log_source(i);
    if (!is_file_source(s)) continue;
    // Each source may take its share of the time left, so a huge directory
    // leaves time for the sources after it.
    uint64_t now = qvi_time_monotonic_ms();
    uint64_t until = now >= deadline ? now : now + (deadline - now) / left;
    --left;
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
      if (qvi_time_monotonic_ms() > until || (qv_log_should_thread_stop() && !m.final_read)) break;
      log_child *c = *link;
      followed f{s, c->source, &c->pos};
      auto gone = m.vanished.find(c);
      if (gone != m.vanished.end()) {
        struct stat st;
        if (stat(c->source, &st) == 0) {
          m.vanished.erase(gone);  // back under its name: rotation
        } else {
          upload_file_set_name(m.file, c->source);
          if (read_rotated_tail(m.file, f, &full, until)) {
            m.vanished.erase(gone);
            drop_child(s, link);
          } else {
            link = &c->next;
          }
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
  publish_with_positions();
  m.full = full != 0;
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
  m.final_read = true;
  uint64_t deadline = qvi_time_monotonic_ms() + kFinalReadMs;
  while (monitor_pass_until(deadline) && qvi_time_monotonic_ms() < deadline) {
  }
  m.final_read = false;
  // What was read is already counted in the positions: it must be uploaded.
  publish_with_positions();
  m.vanished.clear();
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

void qv_log_file_positions_save() { g_saved = collect_positions(); }

void qv_log_file_positions_forget() {
  g_saved.clear();
  g_carried.clear();
  g_state_path.clear();
  g_state_written.clear();
}

void qv_log_file_positions_restore() {
  g_carried.clear();
  load_positions();
  for (size_t i = 0; i < qv_log_source_count(); ++i) {
    log_data *s = qv_log_source(i);
    if (!is_file_source(s)) continue;
    for (auto it = g_saved.begin(); it != g_saved.end(); ++it) {
      if (it->type != s->type || it->id != s->id || it->limit != s->limit || it->source != s->source ||
          it->filter != s->filter)
        continue;
      take_position(&s->pos, it->own);
      g_carried[s] = carried_children{std::move(it->children), it->listed};
      g_saved.erase(it);
      break;
    }
  }
  g_saved.clear();
}

void qv_log_file_monitor_kick() {
  int fd = kick_fd();
  uint64_t one = 1;
  if (fd >= 0 && write(fd, &one, sizeof one) < 0) {
  }
}

uint64_t qv_log_file_monitor_passes() { return g_passes.load(std::memory_order_acquire); }

// Process readers only the daemon uses: user names (through a small cache,
// since the name service can be slow and every process of a snapshot asks),
// the one-pass read of a process (which keeps what only an exec can change)
// and searches through /proc/<pid>/maps.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <regex.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <string>
#include <unordered_map>
#include <vector>

#include "qv_atomic.h"
#include "qv_os_io.h"
#include "qv_os_maps.h"
#include "qv_os_process_daemon.h"
#include "qv_os_roots.h"

namespace qv_os {

namespace {

struct UserEntry {
  uid_t uid;
  bool found;        // false: the uid has no entry
  time_t looked_up;  // monotonic seconds
  std::string name;
};

constexpr size_t kUserCacheSize = 256;
constexpr time_t kUserCacheSeconds = 60;

pthread_mutex_t g_user_lock = PTHREAD_MUTEX_INITIALIZER;
std::vector<UserEntry> *g_users = nullptr;  // guarded by g_user_lock

// Seconds the tests move the clock of the image cache on by.
std::atomic<time_t> g_image_clock_ahead{0};

time_t now_seconds() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec;
}

// getpwuid_r with a buffer that grows while the entry does not fit.
bool lookup_user(uid_t uid, std::string *name) {
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? (size_t)hint : 4096);
  for (;;) {
    struct passwd pw, *res = nullptr;
    int rc = getpwuid_r(uid, &pw, buf.data(), buf.size(), &res);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || !res || !res->pw_name) return false;
    *name = res->pw_name;
    return true;
  }
}

// A copy of the cached or freshly looked-up name, or null.
char *user_name(uid_t uid) {
  time_t now = now_seconds();
  pthread_mutex_lock(&g_user_lock);
  if (!g_users) g_users = new std::vector<UserEntry>();
  for (const UserEntry &e : *g_users) {
    if (e.uid == uid && now - e.looked_up < kUserCacheSeconds) {
      char *copy = e.found ? strdup(e.name.c_str()) : nullptr;
      pthread_mutex_unlock(&g_user_lock);
      return copy;
    }
  }
  pthread_mutex_unlock(&g_user_lock);

  // The lookup itself runs unlocked: it may ask a slow name service.
  UserEntry fresh{uid, false, now, std::string()};
  fresh.found = lookup_user(uid, &fresh.name);
  char *copy = fresh.found ? strdup(fresh.name.c_str()) : nullptr;

  pthread_mutex_lock(&g_user_lock);
  bool stored = false;
  for (UserEntry &e : *g_users) {
    if (e.uid == uid || now - e.looked_up >= kUserCacheSeconds) {
      e = fresh;
      stored = true;
      break;
    }
  }
  if (!stored) {
    if (g_users->size() >= kUserCacheSize) g_users->erase(g_users->begin());
    g_users->push_back(fresh);
  }
  pthread_mutex_unlock(&g_user_lock);
  return copy;
}

// What one program image of a process keeps until its next exec: its
// executable, its command line and its pid namespace. A process may rewrite
// its argument text (its title) at any time, so that is read anew once it
// is a minute old; the executable and the namespace stay the image's.
struct ImageFacts {
  qv_proc_image image;
  char comm[16];
  std::string exe;
  bool cmdline_known;  // false: not read for this entry
  bool has_cmdline;    // false: it could not be read
  std::string cmdline;
  int global_zone;
  bool zone_known;  // false: status was not read, global_zone is a guess
  time_t read_at;   // monotonic seconds the command line was read at
};

constexpr size_t kImageCacheSize = 32768;
constexpr time_t kImageSeconds = 60;

pthread_mutex_t g_image_lock = PTHREAD_MUTEX_INITIALIZER;
std::unordered_map<int, ImageFacts> *g_images = nullptr;  // guarded by g_image_lock

bool same_image(const ImageFacts &f, const qv_proc_image &image, const char *comm) {
  return f.image.start_ticks == image.start_ticks && f.image.start_code == image.start_code &&
         f.image.start_stack == image.start_stack && strncmp(f.comm, comm, sizeof f.comm - 1) == 0;
}

// Fills exe, global_zone and, with `want_cmdline`, cmdline of *out from the
// entry of this image; false when there is none (first sight, an exec, or a
// stale entry). *zone_known tells whether global_zone was read or is the
// default, *cmdline_known whether the entry could give the command line.
bool image_facts(int pid, const qv_proc_image &image, qv_proc_info *out, bool want_cmdline, bool *zone_known,
                 bool *cmdline_known) {
  time_t now = now_seconds() + g_image_clock_ahead.load(std::memory_order_relaxed);
  bool found = false;
  pthread_mutex_lock(&g_image_lock);
  if (g_images) {
    auto it = g_images->find(pid);
    if (it != g_images->end() && same_image(it->second, image, out->stat.comm)) {
      const ImageFacts &f = it->second;
      // A command line a minute old is read again; the rest stands.
      bool title_known = f.cmdline_known && now - f.read_at < kImageSeconds;
      bool copy = want_cmdline && title_known && f.has_cmdline;
      char *cmdline = copy ? strdup(f.cmdline.c_str()) : nullptr;
      if (cmdline || !copy) {
        size_t n = f.exe.size() < sizeof out->exe - 1 ? f.exe.size() : sizeof out->exe - 1;
        memcpy(out->exe, f.exe.data(), n);
        out->exe[n] = '\0';
        out->cmdline = cmdline;
        out->global_zone = f.global_zone;
        *zone_known = f.zone_known;
        *cmdline_known = title_known;
        found = true;
      }
    }
  }
  pthread_mutex_unlock(&g_image_lock);
  return found;
}

void remember_image(int pid, const qv_proc_image &image, const qv_proc_info *info, bool zone_known,
                    bool cmdline_known) {
  ImageFacts f;
  f.image = image;
  size_t clen = strnlen(info->stat.comm, sizeof f.comm - 1);
  memcpy(f.comm, info->stat.comm, clen);
  f.comm[clen] = '\0';
  f.exe = info->exe;
  f.cmdline_known = cmdline_known;
  f.has_cmdline = info->cmdline != nullptr;
  if (info->cmdline) f.cmdline = info->cmdline;
  f.global_zone = info->global_zone;
  f.zone_known = zone_known;
  f.read_at = now_seconds() + g_image_clock_ahead.load(std::memory_order_relaxed);
  pthread_mutex_lock(&g_image_lock);
  if (!g_images) g_images = new std::unordered_map<int, ImageFacts>();
  if (g_images->size() >= kImageCacheSize && !g_images->count(pid)) {
    // Mostly processes that ended unseen: drop the stale entries, and
    // everything when that is not enough.
    for (auto it = g_images->begin(); it != g_images->end();)
      it = f.read_at - it->second.read_at >= kImageSeconds ? g_images->erase(it) : std::next(it);
    if (g_images->size() >= kImageCacheSize) g_images->clear();
  }
  (*g_images)[pid] = std::move(f);
  pthread_mutex_unlock(&g_image_lock);
}

// Completes an entry made without the pid namespace or the command line
// (zone null: leave it; cmdline_read false: leave the command line).
void remember_more(int pid, const qv_proc_image &image, const int *zone, bool cmdline_read, const char *cmdline) {
  pthread_mutex_lock(&g_image_lock);
  if (g_images) {
    auto it = g_images->find(pid);
    if (it != g_images->end() && memcmp(&it->second.image, &image, sizeof image) == 0) {
      ImageFacts &f = it->second;
      if (zone) {
        f.global_zone = *zone;
        f.zone_known = true;
      }
      if (cmdline_read) {
        f.cmdline_known = true;
        f.has_cmdline = cmdline != nullptr;
        f.cmdline = cmdline ? cmdline : "";
        f.read_at = now_seconds() + g_image_clock_ahead.load(std::memory_order_relaxed);
      }
    }
  }
  pthread_mutex_unlock(&g_image_lock);
}

// The command line, arguments joined by blanks, or the command name for a
// process without one; null when unreadable.
char *read_cmdline_or_comm(int pid, const char *comm) {
  size_t len = 0;
  char *cmdline = qv_os_read_cmdline(pid, &len);
  if (cmdline && len == 0) {
    free(cmdline);
    cmdline = strdup(comm);
  }
  return cmdline;
}

void forget_image(int pid) {
  pthread_mutex_lock(&g_image_lock);
  if (g_images) g_images->erase(pid);
  pthread_mutex_unlock(&g_image_lock);
}

// The kernel's answer to PIDFD_GET_INFO (Linux 6.13 and later), in its
// first published size.
struct PidfdInfo {
  uint64_t mask;
  uint64_t cgroupid;
  uint32_t pid, tgid, ppid;
  uint32_t ruid, rgid, euid, egid, suid, sgid, fsuid, fsgid;
  int32_t exit_code;
};
static_assert(sizeof(PidfdInfo) == 64, "pidfd_info, first version");
constexpr unsigned long kPidfdGetInfo = _IOWR(0xFF, 11, PidfdInfo);
constexpr uint64_t kPidfdInfoCreds = 1u << 1;

int g_pidfd_info_missing = 0;  // set once the kernel lacks it

// PIDFD_GET_INFO of the process at pid, through its kept pidfd or one
// opened now; 0, or the errno of the failed open (*open_failed) or ask.
int kept_pidfd_info(int pid, PidfdInfo *info, bool *open_failed);

// The uid line and effective uid of a live process from its pidfd; false
// when the kernel cannot tell them this way (the status file then does).
bool live_uids(int pid, char *line, size_t line_size, unsigned *euid) {
  if (qv_atomic_load(&g_pidfd_info_missing)) return false;
  PidfdInfo info;
  bool open_failed = false;
  int err = kept_pidfd_info(pid, &info, &open_failed);
  if (open_failed) {
    if (err == ENOSYS || err == EPERM) qv_atomic_store(&g_pidfd_info_missing, 1);
    return false;
  }
  if (err != 0) {
    if (err == ENOTTY || err == EINVAL || err == EOPNOTSUPP || err == EPERM) qv_atomic_store(&g_pidfd_info_missing, 1);
    return false;
  }
  if (!(info.mask & kPidfdInfoCreds)) return false;
  // Printed as signed, as the status file's numbers are read.
  snprintf(line, line_size, "Uid:   %d   %d   %d   %d", (int)info.ruid, (int)info.euid, (int)info.suid, (int)info.euid);
  *euid = info.euid;
  return true;
}

// /proc/<pid>/status into status (size bytes, terminated); false when it
// cannot be read.
bool read_status(int pid, char *status, int size) {
  char path[512];
  return qv_os_path(path, sizeof path, qv_os_proc_root(), "/%d/status", pid) && qv_os_read_text(path, status, size) > 0;
}

// The uid line, effective uid, pid namespace and seccomp mode from
// /proc/<pid>/status; the uid line stays "" when it cannot be read. False
// when it cannot be read.
bool status_facts(int pid, qv_proc_info *out, unsigned *euid) {
  char status[8192];
  char state[8];
  if (!read_status(pid, status, sizeof status)) return false;
  out->global_zone = qv_os_status_in_global_zone(status);
  out->seccomp = qv_os_status_seccomp(status);
  if (!qv_os_status_state(status, state, out->uid_line, sizeof out->uid_line, euid)) out->uid_line[0] = '\0';
  return true;
}

// The stat and statm files of the processes that are read again and again
// (every report reads each reported process), kept open from read to read:
// a read at offset 0 of an open file gives its current text, which saves
// the open (the walk of the path) and the close of every later read. Once
// the process has ended the kept file only fails (its pid may name another
// process by then, whose files are opened afresh), so a kept file never
// gives another process's figures. Live /proc only; at most a quarter of
// the descriptors the process may open (beside the polled processes'
// pidfds, which take half), and those unused for two minutes are closed
// when the budget runs out.
// The pidfd beside them is asked for the uids at every read; it is kept only
// with a kept stat file, which fails first once the process has ended, and
// only while half the budget is free.
enum { KEPT_STAT = 0, KEPT_STATM = 1, KEPT_PIDFD = 2, KEPT_FILES = 3 };
const char *const kKeptNames[KEPT_PIDFD] = {"stat", "statm"};
constexpr time_t kKeptIdleSeconds = 120;
constexpr time_t kKeptSweepSeconds = 10;

struct KeptFiles {
  int fd[KEPT_FILES];
  time_t used;  // monotonic seconds of the last read
};

pthread_mutex_t g_kept_lock = PTHREAD_MUTEX_INITIALIZER;
std::unordered_map<int, KeptFiles> *g_kept = nullptr;  // guarded by g_kept_lock
size_t g_kept_open = 0;                                // descriptors in g_kept
size_t g_kept_budget = 0;
time_t g_kept_swept = 0;  // last sweep and budget reading; 0: never

void kept_close(KeptFiles &k) {
  for (int &fd : k.fd) {
    if (fd < 0) continue;
    syscall(SYS_close, fd);
    fd = -1;
    g_kept_open--;
  }
}

// Closes the files not read for a while and reads the budget again; at most
// once every few seconds. Caller holds g_kept_lock.
void kept_sweep(time_t now) {
  if (g_kept_swept && now - g_kept_swept < kKeptSweepSeconds) return;
  g_kept_swept = now;
  struct rlimit rl;
  g_kept_budget = 0;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur > 512)
    g_kept_budget = (size_t)(rl.rlim_cur - 256) / 4;
  if (!g_kept) return;
  for (auto it = g_kept->begin(); it != g_kept->end();) {
    if (now - it->second.used < kKeptIdleSeconds) {
      ++it;
      continue;
    }
    kept_close(it->second);
    it = g_kept->erase(it);
  }
}

// Reads file `which` of the process into buf through its kept file, opening
// it (and keeping it while the budget allows) when there is none; the bytes
// read, or -1 when the file cannot be read (nothing is kept for it then).
ssize_t kept_read(int pid, int which, char *buf, size_t size) {
  time_t now = now_seconds();
  pthread_mutex_lock(&g_kept_lock);
  kept_sweep(now);
  if (!g_kept) g_kept = new std::unordered_map<int, KeptFiles>();
  auto it = g_kept->find(pid);
  if (it != g_kept->end() && it->second.fd[which] >= 0) {
    ssize_t n = qv_os_read_record(it->second.fd[which], buf, size);
    if (n > 0) {
      it->second.used = now;
      pthread_mutex_unlock(&g_kept_lock);
      return n;
    }
    // Ended (or unreadable now): what was kept for the pid is of no use.
    kept_close(it->second);
    g_kept->erase(it);
    it = g_kept->end();
  }
  ssize_t n = -1;
  char path[512];
  int fd = -1;
  if (qv_os_path(path, sizeof path, qv_os_proc_root(), "/%d/%s", pid, kKeptNames[which])) fd = qv_os_open_read(path);
  if (fd >= 0) n = qv_os_read_record(fd, buf, size);
  if (n > 0 && g_kept_open < g_kept_budget) {
    if (it == g_kept->end()) it = g_kept->emplace(pid, KeptFiles{{-1, -1, -1}, now}).first;
    it->second.fd[which] = fd;
    it->second.used = now;
    g_kept_open++;
    fd = -1;
  }
  if (fd >= 0) syscall(SYS_close, fd);
  pthread_mutex_unlock(&g_kept_lock);
  return n > 0 ? n : -1;
}

int kept_pidfd_info(int pid, PidfdInfo *info, bool *open_failed) {
  *open_failed = false;
  memset(info, 0, sizeof *info);
  pthread_mutex_lock(&g_kept_lock);
  auto it = g_kept ? g_kept->find(pid) : decltype(g_kept->begin()){};
  const bool entry = g_kept && it != g_kept->end() && it->second.fd[KEPT_STAT] >= 0;
  int fd = entry ? it->second.fd[KEPT_PIDFD] : -1;
  const bool kept = fd >= 0;
  if (!kept) fd = (int)syscall(SYS_pidfd_open, pid, 0);
  if (fd < 0) {
    int err = errno;
    pthread_mutex_unlock(&g_kept_lock);
    *open_failed = true;
    return err;
  }
  int err = ioctl(fd, kPidfdGetInfo, info) == 0 ? 0 : errno;
  if (kept && err != 0) {
    // Ended since: the next read opens afresh.
    syscall(SYS_close, fd);
    it->second.fd[KEPT_PIDFD] = -1;
    g_kept_open--;
  } else if (!kept && err == 0 && entry && g_kept_open < g_kept_budget / 2) {
    // Only while half the budget is free: a kept stat file saves more than
    // a kept pidfd, so pidfds take at most a sixth of the budget.
    it->second.fd[KEPT_PIDFD] = fd;
    g_kept_open++;
  } else if (!kept) {
    syscall(SYS_close, fd);
  }
  pthread_mutex_unlock(&g_kept_lock);
  return err;
}

void kept_forget_all() {
  pthread_mutex_lock(&g_kept_lock);
  if (g_kept) {
    for (auto &kv : *g_kept) kept_close(kv.second);
    g_kept->clear();
  }
  g_kept_swept = 0;  // the budget is read again at the next read
  pthread_mutex_unlock(&g_kept_lock);
}

// The stat line of a process (and its image's facts): through its kept
// file on the live /proc unless the io file is wanted too.
bool read_stat(int pid, proc_stat *out, qv_proc_image *image, bool live, bool with_io) {
  if (!live || with_io) return qv_os_get_proc_stat_image(pid, out, image, with_io) != 0;
  char text[QV_OS_STAT_TEXT_SIZE];
  if (pid <= 0 || kept_read(pid, KEPT_STAT, text, sizeof text) <= 0) return false;
  return qv_os_parse_stat_text(text, out, image) != 0;
}

// Resident pages from statm ("size resident shared text lib data dt", in
// pages); 0 when unreadable.
uint64_t read_resident(int pid, bool live) {
  char statm[256];
  if (live) {
    if (kept_read(pid, KEPT_STATM, statm, sizeof statm) <= 0) return 0;
  } else {
    char path[512];
    if (!qv_os_path(path, sizeof path, qv_os_proc_root(), "/%d/statm", pid) ||
        qv_os_read_text(path, statm, sizeof statm) <= 0)
      return 0;
  }
  char *end = nullptr;
  strtoull(statm, &end, 10);
  if (end == statm || *end != ' ') return 0;
  char *p = end;
  unsigned long long resident = strtoull(p, &end, 10);
  return end != p ? resident : 0;
}

// The largest status file read for credentials.
constexpr size_t kStatusMax = 1u << 20;

// The numbers of the line of status that starts with key, into out (at
// most max of them; hexadecimal with base 16). False when there is no such
// line, it holds other text or more than max numbers.
bool status_numbers(const std::string &status, const char *key, size_t max, std::vector<unsigned long long> *out,
                    int base = 10) {
  size_t key_len = strlen(key);
  out->clear();
  for (size_t at = 0; at < status.size();) {
    size_t end = status.find('\n', at);
    if (end == std::string::npos) end = status.size();
    if (status.compare(at, key_len, key) == 0) {
      for (size_t p = at + key_len; p < end;) {
        if (status[p] == ' ' || status[p] == '\t') {
          ++p;
          continue;
        }
        unsigned long long v = 0;
        auto [next, ec] = std::from_chars(status.data() + p, status.data() + end, v, base);
        if (ec != std::errc() || out->size() >= max) return false;
        out->push_back(v);
        p = static_cast<size_t>(next - status.data());
      }
      return true;
    }
    at = end + 1;
  }
  return false;
}

}  // namespace

int qv_os_read_credentials(int pid, qv_proc_credentials *out) {
  char path[512];
  if (pid <= 0 || !qv_os_path(path, sizeof path, qv_os_proc_root(), "/%d/status", pid)) return -1;
  int fd = qv_os_open_read(path, O_NOCTTY);
  if (fd < 0) return errno == ENOENT || errno == ESRCH ? 0 : -1;
  std::string status;
  char chunk[4096];
  ssize_t n;
  while ((n = qv_os_read(fd, chunk, sizeof chunk)) > 0 && status.size() <= kStatusMax)
    status.append(chunk, static_cast<size_t>(n));
  int err = errno;
  qv_os_close(fd);
  if (n < 0) return err == ESRCH ? 0 : -1;
  if (status.size() > kStatusMax) return -1;
  if (status.empty()) return 0;  // ended meanwhile
  std::vector<unsigned long long> ids, cap;
  if (!status_numbers(status, "Uid:", 4, &ids) || ids.size() != 4) return -1;
  for (int i = 0; i < 4; i++) out->uids[i] = static_cast<unsigned>(ids[i]);
  if (!status_numbers(status, "Gid:", 4, &ids) || ids.size() != 4) return -1;
  for (int i = 0; i < 4; i++) out->gids[i] = static_cast<unsigned>(ids[i]);
  if (!status_numbers(status, "Groups:", kStatusMax, &ids)) return -1;
  out->groups.assign(ids.begin(), ids.end());
  if (!status_numbers(status, "CapEff:", 1, &cap, 16) || cap.size() != 1) return -1;
  out->cap_eff = cap[0];
  return 1;
}

int qv_os_proc_in_own_user_ns(int pid) {
  char theirs[512], ours[512];
  struct stat a, b;
  if (pid <= 0 || !qv_os_path(theirs, sizeof theirs, qv_os_proc_root(), "/%d/ns/user", pid) ||
      !qv_os_path(ours, sizeof ours, qv_os_proc_root(), "/self/ns/user") || stat(theirs, &a) != 0 ||
      stat(ours, &b) != 0)
    return -1;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

char *qv_os_get_process_user(int pid) {
  char path[512];
  char status[8192];
  if (pid <= 0 || !qv_os_path(path, sizeof path, qv_os_proc_root(), "/%d/status", pid)) return nullptr;
  if (qv_os_read_text(path, status, sizeof status) <= 0) return nullptr;
  const char *uid_line = strstr(status, "\nUid:");
  unsigned long real = 0, eff = 0;
  if (!uid_line || sscanf(uid_line + 5, "%lu %lu", &real, &eff) != 2) return nullptr;
  return user_name((uid_t)eff);
}

int qv_os_read_process(int pid, qv_proc_info *out, unsigned what) {
  if (!out) return 0;
  // Everything but the path buffer, which is filled or terminated below.
  memset(out, 0, offsetof(qv_proc_info, exe));
  out->exe[0] = '\0';
  memset(&out->cmdline, 0, sizeof *out - offsetof(qv_proc_info, cmdline));
  // Only the live /proc is cached, kept open and asked through pidfds; a
  // fixture tree is read as it stands.
  bool live = strcmp(qv_os_proc_root(), "/proc") == 0;
  qv_proc_image image;
  if (!read_stat(pid, &out->stat, &image, live, (what & QV_PROC_READ_IO) != 0)) {
    forget_image(pid);
    return 0;
  }
  snprintf(out->state, sizeof out->state, "%s", qv_os_state_word(out->stat.state));
  out->global_zone = 1;
  out->seccomp = -1;
  // The stat file's rss lags the real figure on current kernels (its
  // per-processor counters are not summed); statm's is the one ps shows.
  if (what & QV_PROC_READ_RSS) out->rss_pages = read_resident(pid, live);
  const bool want_user = (what & QV_PROC_READ_USER) != 0;
  const bool want_cmdline = (what & QV_PROC_READ_CMDLINE) != 0;
  bool zone_known = false, cmdline_known = false, status_read = false;
  unsigned euid = 0;
  if (live && image_facts(pid, image, out, want_cmdline, &zone_known, &cmdline_known)) {
    bool read_zone = false, read_cmdline = want_cmdline && !cmdline_known;
    // The uids can change at any time, so they are read on every call that
    // asks: from the pidfd where the kernel tells them there, a fraction of
    // the cost of the status file (which alone tells the pid namespace).
    if (want_user && (!zone_known || !live_uids(pid, out->uid_line, sizeof out->uid_line, &euid))) {
      status_read = status_facts(pid, out, &euid);
      read_zone = !zone_known && out->uid_line[0] != '\0';
    }
    if (read_cmdline) out->cmdline = read_cmdline_or_comm(pid, out->stat.comm);
    if (read_zone || read_cmdline)
      remember_more(pid, image, read_zone ? &out->global_zone : nullptr, read_cmdline, out->cmdline);
  } else {
    qv_os_get_proc_name(pid, out->exe, sizeof out->exe);
    if (want_cmdline) out->cmdline = read_cmdline_or_comm(pid, out->stat.comm);
    if (want_user) status_read = status_facts(pid, out, &euid);
    if (live) remember_image(pid, image, out, want_user, want_cmdline);
  }
  // The mode may change at any time (a filter installed later), so it is
  // never kept with the image.
  if ((what & QV_PROC_READ_SECCOMP) && !status_read) {
    char status[8192];
    if (read_status(pid, status, sizeof status)) out->seccomp = qv_os_status_seccomp(status);
  }
  if (want_user && out->uid_line[0] != '\0') out->user = user_name((uid_t)euid);
  return 1;
}

void qv_os_process_cache_clock_ahead(time_t seconds) {
  g_image_clock_ahead.fetch_add(seconds, std::memory_order_relaxed);
}

void qv_os_forget_processes(void) {
  pthread_mutex_lock(&g_image_lock);
  if (g_images) g_images->clear();
  pthread_mutex_unlock(&g_image_lock);
  kept_forget_all();
}

void qv_os_free_process(qv_proc_info *info) {
  if (!info) return;
  free(info->cmdline);
  free(info->user);
  info->cmdline = nullptr;
  info->user = nullptr;
}

uint64_t qv_os_find_lib_start(const char *pattern, int pid) {
  if (!pattern || pid <= 0) return 0;
  struct Search {
    const char *pattern;
    uint64_t start;
  } search{pattern, 0};
  qv_os_walk_maps(
      pid,
      [](const qv_os_mapping *m, void *ctx) {
        auto *s = static_cast<Search *>(ctx);
        if (!strstr(m->line, s->pattern) || !strstr(m->line, "r-xp")) return 0;
        s->start = m->start;
        return 1;
      },
      &search);
  return search.start;
}

int qv_injection_filter(const char *pattern, int pid, char *err, size_t err_size) {
  if (err && err_size) err[0] = '\0';
  if (!pattern) return 0;
  struct Filter {
    regex_t re;
    int matched;
  } filter{};
  int rc = regcomp(&filter.re, pattern, REG_EXTENDED | REG_NOSUB);
  if (rc != 0) {
    if (err && err_size) {
      char why[256];
      regerror(rc, &filter.re, why, sizeof why);
      snprintf(err, err_size, "regcomp of %s failed : %s", pattern, why);
    }
    return -1;
  }
  if (pid > 0)
    qv_os_walk_maps(
        pid,
        [](const qv_os_mapping *m, void *ctx) {
          auto *f = static_cast<Filter *>(ctx);
          f->matched = regexec(&f->re, m->line, 0, nullptr, 0) != REG_NOMATCH;
          return f->matched;
        },
        &filter);
  regfree(&filter.re);
  return filter.matched;
}

}  // namespace qv_os

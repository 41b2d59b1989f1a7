#include "qv_polled_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <vector>

#include "qv_config.h"
#include "qv_log.h"
#include "qv_os.h"
#include "qv_os_io.h"
#include "qv_os_process_daemon.h"
#include "qv_os_roots.h"
#include "qv_os_sys.h"
#include "qv_time.h"

namespace {

// See qv_tree_has_process: start times are whole seconds, and two readings
// of one may differ by a second either way.
constexpr int64_t kStartSlack_s = 2;
constexpr uint64_t kUsPerSec = 1000000;

uint64_t _now_100ns() { return qv_time_since_win_epoch_100ns(); }

bool _same_start(uint64_t daemon_100ns, uint64_t recorded_100ns) {
  return qv_start_times_agree(daemon_100ns / 10, recorded_100ns / 10);
}

thread_local qv_collection_pass *t_pass = nullptr;

// Every file name of the library (libtavrix64.so..., libtavrix32.so..., the
// preload link libtavrix.so) begins so; a mapping shows it after a '/'.
constexpr const char *kLibraryFile = "/libtavrix";

}  // namespace

qv_collection_pass::qv_collection_pass() : outer_(t_pass) { t_pass = this; }
qv_collection_pass::~qv_collection_pass() { t_pass = outer_; }

qv_os::qv_proc_listing *qv_pass_listing() {
  if (!t_pass) return nullptr;
  if (!t_pass->listing.taken()) t_pass->listing.take();
  return &t_pass->listing;
}

int qv_pass_read_process(int pid, qv_os::qv_proc_info *out, unsigned what) {
  if (!qv_os::qv_os_read_process(pid, out, what)) return 0;
  if (t_pass && t_pass->listing.taken()) t_pass->listing.note(out->stat);
  return 1;
}

static bool _pass_read_stat(uint32_t pid, proc_stat *st) {
  char path[512];
  std::memset(st, 0, sizeof *st);
  if (!qv_os::qv_os_path(path, sizeof path, qv_os::qv_os_proc_root(), "/%u/stat", (unsigned)pid) ||
      !qv_os::qv_os_read_stat_file(path, st))
    return false;
  if (t_pass && t_pass->listing.taken()) t_pass->listing.note(*st);
  return true;
}

bool qv_tree_has_process(const ProcTree &tree, uint32_t pid, uint64_t start_us) {
  // A process the library recorded after a step of the wall clock carries
  // a start time moved by the step.
  int64_t shift = qv_boot_time_shift_us();
  for (int64_t d = -kStartSlack_s; d <= kStartSlack_s; d++) {
    int64_t off = d * (int64_t)kUsPerSec;
    if (tree.recorded(qv_proc_key((int32_t)pid, start_us + (uint64_t)off))) return true;
    if (shift && tree.recorded(qv_proc_key((int32_t)pid, start_us + (uint64_t)(shift + off)))) return true;
  }
  return false;
}

bool TaskManager::_list(std::vector<uint32_t> &out) {
  qv_os::qv_proc_listing own;
  qv_os::qv_proc_listing *listing = qv_pass_listing();
  if (!listing) {
    own.take();
    listing = &own;
  }
  if (!listing->readable()) {
    qv_log(QV_LOG_ERR, 0, "Unable to open /proc directory for pid search");
    return false;
  }
  out.assign(listing->pids().begin(), listing->pids().end());
  return true;
}

void TaskManager::get_process_ids() {
  std::vector<uint32_t> now, both;
  if (!_list(now)) return;
  std::sort(now.begin(), now.end());
  now.erase(std::unique(now.begin(), now.end()), now.end());
  both.reserve(now.size() + pids_.size());
  std::set_union(pids_.begin(), pids_.end(), now.begin(), now.end(), std::back_inserter(both));
  pids_.swap(both);
}

bool TaskManager::find(uint32_t pid) const { return std::binary_search(pids_.begin(), pids_.end(), pid); }

namespace {

// True when the /proc at root is of the calling process's pid namespace:
// its status then shows the process under one pid only.
bool _same_pid_namespace(const char *root) {
  char path[512], text[4096];
  if (!qv_os::qv_os_path(path, sizeof path, root, "/self/status") ||
      qv_os::qv_os_read_text(path, text, sizeof text) <= 0)
    return false;
  const char *line = std::strstr(text, "\nNSpid:");
  if (!line) return false;
  int fields = 0;
  for (const char *p = line + 7; *p && *p != '\n';) {
    while (*p == ' ' || *p == '\t') p++;
    if (*p < '0' || *p > '9') break;
    fields++;
    while (*p >= '0' && *p <= '9') p++;
  }
  return fields == 1;
}

uint64_t _boot_ticks() {
  struct timespec t;
  long hz = sysconf(_SC_CLK_TCK);
  if (hz <= 0) hz = 100;
  if (clock_gettime(CLOCK_BOOTTIME, &t) != 0) return 0;
  return (uint64_t)t.tv_sec * (uint64_t)hz + (uint64_t)t.tv_nsec / (1000000000u / (uint64_t)hz);
}

// True when the process now at pid started at or after boot clock tick
// `ticks` (and so after a listing taken then).
bool _started_since(uint32_t pid, uint64_t ticks) {
  proc_stat st;
  qv_os::qv_proc_image image;
  if (!qv_os::qv_os_get_proc_stat_image((int)pid, &st, &image, false)) return false;
  return image.start_ticks >= ticks;
}

}  // namespace

TaskManager::marker TaskManager::read_marker() {
  marker m;
  const char *root = qv_os::qv_os_proc_root();
  if (ns_root_.empty() || ns_root_ != root) {
    ns_root_ = root;
    ns_same_ = _same_pid_namespace(root);
  }
  if (!ns_same_) return m;
  char text[256];
  if (qv_os::qv_os_read_loadavg(text, sizeof text) <= 0) return m;
  // "0.52 0.58 0.59 2/812 41234": the loads, runnable/threads, last pid.
  unsigned long long threads = 0, last = 0;
  if (std::sscanf(text, "%*s %*s %*s %*u/%llu %llu", &threads, &last) != 2 || last > 0xFFFFFFFFull) return m;
  m.last_pid = (uint32_t)last;
  m.valid = true;
  return m;
}

bool TaskManager::handed_out_between(uint32_t before, uint32_t after, uint32_t pid) {
  if (after >= before) return pid > before && pid <= after;
  return pid > before || pid <= after;
}

std::unordered_set<uint32_t> TaskManager::get_change(bool full, std::unordered_set<uint32_t> *again) {
  std::unordered_set<uint32_t> added;
  std::vector<uint32_t> now;
  // Read before the listing: a pid handed out while it runs moves the
  // marker past this reading, so the next call lists again.
  marker m = read_marker();
  if (!full && !removed_ && m == seen_) return added;
  uint64_t ticks = _boot_ticks();
  if (!_list(now)) return added;
  bool moved = m.valid && seen_.valid && m.last_pid != seen_.last_pid;
  // New pids are taken in the order a set of the listing gives them, which
  // is the order their rows are written in.
  std::unordered_set<uint32_t> listed(now.begin(), now.end());
  for (uint32_t pid : listed) {
    if (!find(pid)) {
      added.insert(pid);
    } else if (moved && handed_out_between(seen_.last_pid, m.last_pid, pid) && _started_since(pid, listed_ticks_)) {
      // The pid was freed and handed out again since the last listing
      // (the range wrapped): another process under a known pid.
      added.insert(pid);
      if (again) again->insert(pid);
    }
  }
  // Pids that left /proc are forgotten: when one comes back it is another
  // process and is looked at again.
  std::sort(now.begin(), now.end());
  now.erase(std::unique(now.begin(), now.end()), now.end());
  pids_.swap(now);
  seen_ = m;
  listed_ticks_ = ticks;
  removed_ = false;
  return added;
}

bool TaskManager::remove(uint32_t pid) {
  removed_ = true;
  auto it = std::lower_bound(pids_.begin(), pids_.end(), pid);
  if (it == pids_.end() || *it != pid) return false;
  pids_.erase(it);
  return true;
}

bool PolledProcessManager::_polling(uint32_t pid, const proc_stat &st) const {
  uint64_t start = qv_os::qv_os_get_proc_starttime((int)pid, &st) * 10;
  for (const ProcessSnapshot &s : polled)
    if (s.running && s.PID == pid && _same_start(start, s.CreateTime)) return true;
  return false;
}

void PolledProcessManager::_poll_new(int pid, const proc_stat &st, const ProcTree &tree, uint64_t wall_ms,
                                     bool stood_aside) {
  uint64_t start = qv_os::qv_os_get_proc_starttime(pid, &st);
  if (start / 1000 == 0) {
    qv_log(QV_LOG_INFO, 0, "invalid start time, pid %u", (unsigned)pid);
    return;
  }
  if (start / 1000 + 1 >= wall_ms) {
    qv_log(QV_LOG_INFO, 0, "skip new nipd proc, %u", (unsigned)pid);
    known.remove((uint32_t)pid);
    return;
  }
  if (qv_tree_has_process(tree, (uint32_t)pid, start)) return;
  char name[4096];
  if (!qv_os::qv_os_get_proc_name(pid, name, sizeof name) || !name[0]) {
    // A kernel thread never has an executable: it stays known rather than
    // being read again at every poll. Any other process is tried again.
    if (!(st.flags & QV_PF_KTHREAD)) known.remove((uint32_t)pid);
    return;
  }
  if (agent_utils::qv_check_exclude(name)) return;
  // Only a process to be polled is read in full.
  qv_os::qv_proc_info info;
  if (!qv_pass_read_process(pid, &info,
                            qv_os::QV_PROC_READ_USER | qv_os::QV_PROC_READ_RSS | qv_os::QV_PROC_READ_CMDLINE |
                                qv_os::QV_PROC_READ_SECCOMP)) {
    known.remove((uint32_t)pid);
    return;
  }
  struct release {
    qv_os::qv_proc_info *p;
    ~release() { qv_os::qv_os_free_process(p); }
  } guard{&info};

  polled.emplace_back();
  ProcessSnapshot &s = polled.back();
  s.running = 1;
  s.is_64bit = 1;
  s.PID = (uint32_t)pid;
  s.CreateTime = start * 10;
  s.Name = name;
  s.PPID = (uint32_t)info.stat.ppid;
  // The library under a filter and without a record stood aside at start;
  // one whose record says so stood aside later.
  // Any other with the library mapped lost its record to the segment (full,
  // or held by other processes' claims).
  if (stood_aside || qv_os::qv_os_find_lib_start(kLibraryFile, pid) != 0)
    aside_candidates_.push_back({{(uint32_t)pid, s.CreateTime, name}, passes_, stood_aside || info.seccomp == 2});
  if (!info.cmdline || !info.user) {
    qv_log(QV_LOG_INFO, 0, "failed to get init info for nipd proc, %u, %s", (unsigned)pid, name);
    if (!info.cmdline) return;
  }
  s.CommandLine = info.cmdline;
  if (info.user) s.Uname = info.user;
  // Refreshed in full at once from the same reading, so that it has its
  // figures should it end before the next report.
  qv_process_get_info(s, &info);
}

void PolledProcessManager::add_new_pids(const ProcTree &tree, uint64_t wall_ms, bool full) {
  passes_++;
  // Processes whose records say the library stood aside since the last
  // build are known pids, looked at again now.
  std::unordered_set<uint32_t> aside;
  if (tree.builds() != aside_build_) {
    aside_build_ = tree.builds();
    for (uint32_t pid : tree.stood_aside()) {
      known.remove(pid);
      aside.insert(pid);
    }
  }
  std::unordered_set<uint32_t> again;
  for (uint32_t pid : known.get_change(full, &again)) {
    // The stat line first: it alone decides most pids (the library's
    // processes, kernel threads).
    proc_stat st;
    if (!_pass_read_stat(pid, &st)) {
      known.remove(pid);
      continue;
    }
    // A pid taken for handed out again may still be the process polled
    // under it.
    bool stood_aside = aside.count(pid) != 0;
    if ((again.count(pid) || stood_aside) && _polling(pid, st)) continue;
    _poll_new((int)pid, st, tree, wall_ms, stood_aside);
  }
  qv_log(QV_LOG_INFO, 0, "NIPD: end size %zu", polled.size());
}

PolledProcessManager::~PolledProcessManager() {
  for (auto &kv : pidfds_) close(kv.second.fd);
}

void PolledProcessManager::_unwatch(const ProcessSnapshot *s) {
  auto it = pidfds_.find(s);
  if (it == pidfds_.end()) return;
  close(it->second.fd);
  pidfds_.erase(it);
}

namespace {

// Pidfds the watch may hold: half the descriptors the process may open,
// less a margin for everything else it opens.
size_t _pidfd_budget() {
  // Pidfds name processes of the live /proc only.
  if (std::strcmp(qv_os::qv_os_proc_root(), "/proc") != 0) return 0;
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 0;
  return rl.rlim_cur > 512 ? (size_t)(rl.rlim_cur - 256) / 2 : 0;
}

}  // namespace

void PolledProcessManager::_watch_all() {
  size_t budget = _pidfd_budget();
  std::vector<pollfd> fds;
  std::vector<ProcessSnapshot *> owners;
  std::vector<ProcessSnapshot *> by_stat;
  for (ProcessSnapshot &s : polled) {
    if (!s.running) continue;
    auto it = pidfds_.find(&s);
    if (it != pidfds_.end() && (it->second.pid != s.PID || it->second.create_time != s.CreateTime)) {
      close(it->second.fd);
      pidfds_.erase(it);
      it = pidfds_.end();
    }
    if (it == pidfds_.end() && pidfds_.size() < budget) {
      // The pid may name another process by now: the stat line below, read
      // once after the open, tells whether the pidfd is this process's.
      int fd = (int)syscall(SYS_pidfd_open, (pid_t)s.PID, 0);
      if (fd >= 0) {
        fcntl(fd, F_SETFD, FD_CLOEXEC);
        it = pidfds_.emplace(&s, watched{fd, s.PID, s.CreateTime}).first;
        by_stat.push_back(&s);
        continue;
      }
    }
    if (it == pidfds_.end()) {
      by_stat.push_back(&s);
      continue;
    }
    fds.push_back(pollfd{it->second.fd, POLLIN, 0});
    owners.push_back(&s);
  }
  // A pidfd is readable once its process has ended.
  if (!fds.empty() && poll(fds.data(), fds.size(), 0) > 0)
    for (size_t i = 0; i < fds.size(); i++)
      if (fds[i].revents) by_stat.push_back(owners[i]);
  for (ProcessSnapshot *s : by_stat) {
    if (qv_process_watch_exit(*s)) known.remove((uint32_t)s->PID);
    if (!s->running) _unwatch(s);
  }
}

void PolledProcessManager::update_all(const ProcTree &tree, bool full) {
  for (auto it = polled.begin(); it != polled.end();) {
    ProcessSnapshot &s = *it;
    if (!s.running) {
      ++it;
      continue;
    }
    if (qv_tree_has_process(tree, (uint32_t)s.PID, s.CreateTime / 10)) {
      qv_log(QV_LOG_INFO, 0, "proc now in SHM, %u, %s", (unsigned)s.PID, s.Name.c_str());
      _unwatch(&s);
      it = polled.erase(it);
      continue;
    }
    if (full) {
      if (qv_process_get_info(s)) known.remove((uint32_t)s.PID);
      if (!s.running) _unwatch(&s);
    }
    ++it;
  }
  if (!full) _watch_all();
  _confirm_aside();
}

void PolledProcessManager::_confirm_aside() {
  if (aside_candidates_.empty()) return;
  std::unordered_map<uint32_t, uint64_t> running;  // pid -> CreateTime, taken at the first use
  bool taken = false;
  std::vector<aside_candidate> later;
  for (aside_candidate &c : aside_candidates_) {
    if (c.pass >= passes_) {
      later.push_back(std::move(c));
      continue;
    }
    if (!taken) {
      for (const ProcessSnapshot &s : polled)
        if (s.running) running[(uint32_t)s.PID] = s.CreateTime;
      taken = true;
    }
    auto it = running.find(c.p.pid);
    if (it != running.end() && it->second == c.p.create_time)
      (c.seccomp ? aside_found_ : unrecorded_found_).push_back(std::move(c.p));
  }
  aside_candidates_.swap(later);
}

std::vector<PolledProcessManager::seccomp_aside> PolledProcessManager::take_seccomp_aside() {
  std::vector<seccomp_aside> out;
  out.swap(aside_found_);
  return out;
}

std::vector<PolledProcessManager::seccomp_aside> PolledProcessManager::take_unrecorded() {
  std::vector<seccomp_aside> out;
  out.swap(unrecorded_found_);
  return out;
}

namespace {

// A program's name for a log line: its last path part, at most 64 bytes,
// control characters as '?' (the name is the process owner's choice).
std::string _log_name(const std::string &path) {
  size_t slash = path.rfind('/');
  std::string name = path.substr(slash == std::string::npos ? 0 : slash + 1, 64);
  for (char &c : name)
    if ((unsigned char)c < 0x20 || c == 0x7f) c = '?';
  return name;
}

}  // namespace

std::vector<PolledProcessManager::seccomp_aside> qv_report_seccomp_aside(PolledProcessManager &pm) {
  std::vector<PolledProcessManager::seccomp_aside> found = pm.take_seccomp_aside();
  if (found.empty()) return found;
  qv_log(QV_LOG_ERR, 0,
         "Seccomp filter: %zu processes with the library loaded run unrecorded (found since the last collection): %s",
         found.size(), qv_found_list_text(found).c_str());
  return found;
}

std::string qv_found_list_text(const std::vector<PolledProcessManager::seccomp_aside> &found) {
  constexpr size_t kListed = 5;
  std::string list;
  for (size_t i = 0; i < found.size() && i < kListed; i++)
    list += (i ? ", " : "") + std::to_string(found[i].pid) + " (" + _log_name(found[i].name) + ")";
  if (found.size() > kListed) list += ", ...";
  return list;
}

void PolledProcessManager::report_all(const std::function<void(ProcessSnapshot &)> &emit) {
  for (auto it = polled.begin(); it != polled.end();) {
    if (emit) emit(*it);
    it->transactions.clear();
    if (!it->running) {
      _unwatch(&*it);
      it = polled.erase(it);
      continue;
    }
    ++it;
  }
}

void PolledProcessManager::report_all(jsonOutFile *writer, bool object) {
  report_all([&](ProcessSnapshot &s) { s.report(writer, object ? DATAFILE_FORMAT_OBJECT : DATAFILE_FORMAT_JVL); });
}

namespace {

// The end of a running snapshot's process, told by a stat read: false when
// the read failed (the process is gone: marked ended) or found another
// process under the pid (marked ended; *reused true for a polled one).
bool _still_this_process(ProcessSnapshot &s, bool read, const proc_stat &st, bool *reused) {
  *reused = false;
  if (!read) {
    s.running = 0;
    if (!s.ExitTime) s.ExitTime = _now_100ns();
    return false;
  }
  s.ExitTime = 0;
  if (!_same_start(qv_os::qv_os_get_proc_starttime((int)s.PID, &st) * 10, s.CreateTime)) {
    qv_log(QV_LOG_INFO, 0, "pid reused, %u, %s", (unsigned)s.PID, s.Name.c_str());
    // The pid is another process now: this one has ended, and its row is
    // never filled with the newcomer's figures.
    s.running = 0;
    s.ExitTime = _now_100ns();
    *reused = s.is_nipd();
    return false;
  }
  return true;
}

void _take_stat_figures(ProcessSnapshot &s, const proc_stat &st) {
  s.PPID = (uint32_t)st.ppid;
  s.PageFaultCount = st.majflt;
  s.minor_faults = st.minflt;
  s.UserTime = st.utime;
  s.KernelTime = st.stime;
}

}  // namespace

bool qv_process_watch_exit(ProcessSnapshot &s) {
  if (!s.running) return false;
  proc_stat st;
  bool read = _pass_read_stat(s.PID, &st);
  bool reused;
  if (!_still_this_process(s, read, st, &reused)) return reused;
  // What the stat line tells costs nothing more; the resident size comes
  // from statm, which only a report's refresh reads.
  _take_stat_figures(s, st);
  return false;
}

bool qv_process_get_info(ProcessSnapshot &s, const qv_os::qv_proc_info *known) {
  if (!s.running) return false;
  int pid = (int)s.PID;
  // One pass over the process's files; the program image's facts come from
  // the reader's cache while it does not exec.
  qv_os::qv_proc_info own;
  bool read = true;
  if (!known) read = qv_pass_read_process(pid, &own, qv_os::QV_PROC_READ_RSS) != 0;
  const qv_os::qv_proc_info &info = known ? *known : own;
  struct release {
    qv_os::qv_proc_info *p;
    ~release() {
      if (p) qv_os::qv_os_free_process(p);
    }
  } guard{known || !read ? nullptr : &own};

  bool reused;
  if (!_still_this_process(s, read, info.stat, &reused)) return reused;
  // Only now is it known that the pid is still this process.
  const proc_stat &st = info.stat;
  if (info.exe[0] && s.Name != info.exe) {
    s.Name = info.exe;
    // The command line is read only now: it is taken with a new name only.
    char *cmdline = info.cmdline;
    size_t len = 0;
    char *own = cmdline ? nullptr : qv_os::qv_os_read_cmdline(pid, &len);
    if (own && len == 0) {
      std::free(own);
      own = strdup(st.comm);
    }
    if (!cmdline) cmdline = own;
    if (cmdline) s.CommandLine = cmdline;
    std::free(own);
  }
  _take_stat_figures(s, st);
  s.WorkingSet = (info.rss_pages ? info.rss_pages : (uint64_t)st.rss) * (uint64_t)getpagesize();
  return false;
}

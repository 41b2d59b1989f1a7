#include "qv_polled_process.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "qv_os.h"
#include "qv_os_process.h"
#include "qv_os_roots.h"
#include "qv_config.h"
#include "qv_log.h"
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

}  // namespace

bool qv_tree_has_process(const ProcTree &tree, uint32_t pid, uint64_t start_us) {
  // A process the library recorded after a step of the wall clock carries
  // a start time moved by the step.
  int64_t shift = qv_boot_time_shift_us();
  for (int64_t d = -kStartSlack_s; d <= kStartSlack_s; d++) {
    int64_t off = d * (int64_t)kUsPerSec;
    if (tree.contains(qv_proc_key((int32_t)pid, start_us + (uint64_t)off))) return true;
    if (shift && tree.contains(qv_proc_key((int32_t)pid, start_us + (uint64_t)(shift + off)))) return true;
  }
  return false;
}

bool TaskManager::_list(std::unordered_set<uint32_t> &out) {
  DIR *d = opendir(qv_os::qv_os_proc_root());
  if (!d) {
    qv_log(QV_LOG_ERR, 0, "Unable to open /proc directory for pid search");
    return false;
  }
  while (struct dirent *e = readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    char *end = nullptr;
    unsigned long long v = std::strtoull(e->d_name, &end, 10);
    if (*end != '\0' || v == 0 || v > 0xFFFFFFFFull) continue;
    out.insert((uint32_t)v);
  }
  closedir(d);
  return true;
}

void TaskManager::get_process_ids() { _list(pids_); }

std::unordered_set<uint32_t> TaskManager::get_change() {
  std::unordered_set<uint32_t> now, added;
  if (!_list(now)) return added;
  for (uint32_t pid : now)
    if (!pids_.count(pid)) added.insert(pid);
  // Pids that left /proc are forgotten: when one comes back it is another
  // process and is looked at again.
  pids_.swap(now);
  return added;
}

bool TaskManager::remove(uint32_t pid) { return pids_.erase(pid) != 0; }

void PolledProcessManager::_poll_new(int pid, const qv_os::qv_proc_info &info, const ProcTree &tree,
                                     uint64_t wall_ms) {
  uint64_t start = qv_os::qv_os_get_proc_starttime(pid, &info.stat);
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
  const char *name = info.exe;
  if (!name[0]) {
    known.remove((uint32_t)pid);
    return;
  }
  if (agent_utils::qv_check_exclude(name)) return;

  polled.emplace_back();
  ProcessSnapshot &s = polled.back();
  s.running = 1;
  s.is_64bit = 1;
  s.PID = (uint32_t)pid;
  s.CreateTime = start * 10;
  s.Name = name;
  s.PPID = (uint32_t)info.stat.ppid;
  if (!info.cmdline || !info.user) {
    qv_log(QV_LOG_INFO, 0, "failed to get init info for nipd proc, %u, %s", (unsigned)pid, name);
    if (!info.cmdline) return;
  }
  s.CommandLine = info.cmdline;
  if (info.user) s.Uname = info.user;
}

void PolledProcessManager::add_new_pids(const ProcTree &tree, uint64_t wall_ms) {
  for (uint32_t pid : known.get_change()) {
    qv_os::qv_proc_info info;
    if (!qv_os::qv_os_read_process((int)pid, &info)) {
      known.remove(pid);
      continue;
    }
    _poll_new((int)pid, info, tree, wall_ms);
    qv_os::qv_os_free_process(&info);
  }
  qv_log(QV_LOG_INFO, 0, "NIPD: end size %zu", polled.size());
}

void PolledProcessManager::update_all(const ProcTree &tree) {
  for (auto it = polled.begin(); it != polled.end();) {
    ProcessSnapshot &s = *it;
    if (!s.running) {
      ++it;
      continue;
    }
    if (qv_tree_has_process(tree, (uint32_t)s.PID, s.CreateTime / 10)) {
      qv_log(QV_LOG_INFO, 0, "proc now in SHM, %u, %s", (unsigned)s.PID, s.Name.c_str());
      it = polled.erase(it);
      continue;
    }
    if (qv_process_get_info(s)) known.remove((uint32_t)s.PID);
    ++it;
  }
}

void PolledProcessManager::report_all(const std::function<void(ProcessSnapshot &)> &emit) {
  for (auto it = polled.begin(); it != polled.end();) {
    if (emit) emit(*it);
    it->transactions.clear();
    if (!it->running) {
      it = polled.erase(it);
      continue;
    }
    ++it;
  }
}

void PolledProcessManager::report_all(jsonOutFile *writer, bool object) {
  report_all([&](ProcessSnapshot &s) { s.report(writer, object ? DATAFILE_FORMAT_OBJECT : DATAFILE_FORMAT_JVL); });
}

bool qv_process_get_info(ProcessSnapshot &s, const qv_os::qv_proc_info *known) {
  if (!s.running) return false;
  int pid = (int)s.PID;
  // One pass over the process's files; the program image's facts come from
  // the reader's cache while it does not exec.
  qv_os::qv_proc_info own;
  if (!known) {
    if (!qv_os::qv_os_read_process(pid, &own)) {
      s.running = 0;
      if (!s.ExitTime) s.ExitTime = _now_100ns();
      return false;
    }
  }
  const qv_os::qv_proc_info &info = known ? *known : own;
  struct release {
    qv_os::qv_proc_info *p;
    ~release() {
      if (p) qv_os::qv_os_free_process(p);
    }
  } guard{known ? nullptr : &own};

  s.ExitTime = 0;
  const proc_stat &st = info.stat;
  if (!_same_start(qv_os::qv_os_get_proc_starttime(pid, &info.stat) * 10, s.CreateTime)) {
    qv_log(QV_LOG_INFO, 0, "pid reused, %u, %s", (unsigned)s.PID, s.Name.c_str());
    // The pid is another process now: this one has ended, and its row is
    // never filled with the newcomer's figures.
    s.running = 0;
    s.ExitTime = _now_100ns();
    return s.is_nipd();
  }
  // Only now is it known that the pid is still this process.
  if (info.exe[0] && s.Name != info.exe) {
    s.Name = info.exe;
    if (info.cmdline) s.CommandLine = info.cmdline;
  }
  s.PPID = (uint32_t)st.ppid;
  s.WorkingSet = (info.rss_pages ? info.rss_pages : (uint64_t)st.rss) * (uint64_t)getpagesize();
  s.PageFaultCount = st.majflt;
  s.minor_faults = st.minflt;
  s.UserTime = st.utime;
  s.KernelTime = st.stime;
  return false;
}

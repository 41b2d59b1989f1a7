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

bool _same_start(uint64_t a_100ns, uint64_t b_100ns) {
  uint64_t d = a_100ns > b_100ns ? a_100ns - b_100ns : b_100ns - a_100ns;
  return d <= (uint64_t)kStartSlack_s * kUsPerSec * 10;
}

void _take_text(std::string &dst, char *heap) {
  if (!heap) return;
  dst = heap;
  std::free(heap);
}

}  // namespace

bool qv_tree_has_process(const ProcTree &tree, uint32_t pid, uint64_t start_us) {
  for (int64_t d = -kStartSlack_s; d <= kStartSlack_s; d++)
    if (tree.contains(qv_proc_key((int32_t)pid, start_us + (uint64_t)(d * (int64_t)kUsPerSec)))) return true;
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

void PolledProcessManager::add_new_pids(const ProcTree &tree, uint64_t wall_ms) {
  for (uint32_t pid : known.get_change()) {
    uint64_t start = qv_os::qv_os_get_proc_starttime((int)pid, nullptr);
    if (start / 1000 == 0) {
      qv_log(QV_LOG_INFO, 0, "invalid start time, pid %u", pid);
      continue;
    }
    if (start / 1000 + 1 >= wall_ms) {
      qv_log(QV_LOG_INFO, 0, "skip new nipd proc, %u", pid);
      known.remove(pid);
      continue;
    }
    if (qv_tree_has_process(tree, pid, start)) continue;
    char name[1024];
    if (!qv_os::qv_os_get_proc_name((int)pid, name, sizeof name)) {
      known.remove(pid);
      continue;
    }
    if (agent_utils::qv_check_exclude(name)) continue;

    polled.emplace_back();
    ProcessSnapshot &s = polled.back();
    s.running = 1;
    s.is_64bit = 1;
    s.PID = pid;
    s.CreateTime = start * 10;
    s.Name = name;
    proc_stat st;
    std::memset(&st, 0, sizeof st);
    if (!qv_os::qv_os_get_proc_stat((int)pid, &st)) {
      qv_log(QV_LOG_INFO, 0, "error: qv_os_get_proc_stat(), %u, %s", pid, name);
      qv_log(QV_LOG_INFO, 0, "failed to get init info for nipd proc, %u, %s", pid, name);
      continue;
    }
    s.PPID = (uint32_t)st.ppid;
    char *cmdline = qv_os::qv_os_get_process_cmdline((int)pid);
    if (!cmdline) {
      qv_log(QV_LOG_INFO, 0, "error: qv_os_get_process_cmdline(), %u, %s", pid, name);
      qv_log(QV_LOG_INFO, 0, "failed to get init info for nipd proc, %u, %s", pid, name);
      continue;
    }
    _take_text(s.CommandLine, cmdline);
    char *user = qv_os::qv_os_get_process_user((int)pid);
    if (!user) {
      qv_log(QV_LOG_INFO, 0, "failed to get init info for nipd proc, %u, %s", pid, name);
      continue;
    }
    _take_text(s.Uname, user);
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

bool qv_process_get_info(ProcessSnapshot &s) {
  if (!s.running) return false;
  int pid = (int)s.PID;
  char state[16], line[128];
  if (!qv_os::qv_os_get_proc_state(pid, state, line, sizeof line)) {
    s.running = 0;
    if (!s.ExitTime) s.ExitTime = _now_100ns();
    return false;
  }
  s.ExitTime = 0;
  proc_stat st;
  std::memset(&st, 0, sizeof st);
  if (!qv_os::qv_os_get_proc_stat(pid, &st)) return false;
  if (!_same_start(qv_os::qv_os_get_proc_starttime(pid, &st) * 10, s.CreateTime)) {
    qv_log(QV_LOG_INFO, 0, "pid reused, %u, %s", (unsigned)s.PID, s.Name.c_str());
    // The pid is another process now: this one has ended, and its row is
    // never filled with the newcomer's figures.
    s.running = 0;
    s.ExitTime = _now_100ns();
    return s.is_nipd();
  }
  // Only now is it known that the pid is still this process.
  char name[1024];
  if (qv_os::qv_os_get_proc_name(pid, name, sizeof name) && s.Name != name) {
    s.Name = name;
    _take_text(s.CommandLine, qv_os::qv_os_get_process_cmdline(pid));
  }
  s.PPID = (uint32_t)st.ppid;
  s.WorkingSet = (uint64_t)st.rss * (uint64_t)getpagesize();
  s.PageFaultCount = st.majflt;
  s.minor_faults = st.minflt;
  s.UserTime = st.utime;
  s.KernelTime = st.stime;
  return false;
}

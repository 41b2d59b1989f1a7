/*
 * Opens followed files through qv_open_trusted under the calling thread's innermost check_budget,
 * logging each refused or too-deep path once; stat_followed reuses that open and closes the
 * descriptor.
 */
#include "qv_log_open.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>
#include <string>

#include "qv_log.h"

namespace qv_log_follow {

namespace {

// Paths refused so far, each logged once (a bounded number of them).
std::mutex g_refused_mutex;
std::set<std::string> g_refused;
// Once this many paths are remembered, a newly refused path is never inserted, so it is logged
// again on every refusal.
constexpr size_t kRefusedRemembered = 4096;

// The budget of this thread's innermost check_budget, or none.
thread_local const agent_utils::qv_path_budget *t_budget = nullptr;

void refuse_path(const char *path, const char *why) {
  {
    std::lock_guard<std::mutex> lock(g_refused_mutex);
    if (g_refused.count(path)) return;
    if (g_refused.size() < kRefusedRemembered) g_refused.insert(path);
  }
  qv_log(QV_LOG_WARN, 0, "LogData : [%s] %s: not followed", path, why);
}

}  // namespace

int open_followed(const char *path, struct stat *st) {
  int fd = agent_utils::qv_open_trusted(path, st, t_budget);
  // errno is kept here because refuse_path logs, which may change it; restoring it afterwards lets
  // callers test the open's error.
  int err = errno;
  if (fd == kRefused) refuse_path(path, "lies where a user other than root and its owner could place a folder or link");
  else if (fd < 0 && err == ELOOP) refuse_path(path, "takes more than 40 links or 256 components to reach");
  errno = err;
  return fd;
}

check_budget::check_budget(uint64_t deadline_ms, bool (*stop)())
    : budget_{.deadline_ms = deadline_ms, .stop = stop}, outer_(t_budget) {
  t_budget = &budget_;
}

// Restoring the outer budget assumes scopes end in reverse order of creation, as stack objects do.
check_budget::~check_budget() { t_budget = outer_; }

int stat_followed(const char *path, struct stat *st) {
  int fd = open_followed(path, st);
  if (fd < 0) return fd;
  close(fd);
  return 0;
}

}  // namespace qv_log_follow

#include "qv_log_open.h"

#include <unistd.h>

#include <mutex>
#include <set>
#include <string>

#include "qv_log.h"

namespace qv_log_follow {

namespace {

// Paths refused so far, each logged once (a bounded number of them).
std::mutex g_refused_mutex;
std::set<std::string> g_refused;
constexpr size_t kRefusedRemembered = 4096;

void refuse_path(const char *path) {
  {
    std::lock_guard<std::mutex> lock(g_refused_mutex);
    if (g_refused.count(path)) return;
    if (g_refused.size() < kRefusedRemembered) g_refused.insert(path);
  }
  qv_log(QV_LOG_WARN, 0,
         "LogData : [%s] lies where a user other than root and its owner could place a folder or link: not followed",
         path);
}

}  // namespace

int open_followed(const char *path, struct stat *st) {
  int fd = agent_utils::qv_open_trusted(path, st);
  if (fd == kRefused) refuse_path(path);
  return fd;
}

int stat_followed(const char *path, struct stat *st) {
  int fd = open_followed(path, st);
  if (fd < 0) return fd;
  close(fd);
  return 0;
}

}  // namespace qv_log_follow

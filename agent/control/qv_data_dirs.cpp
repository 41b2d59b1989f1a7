#include "qv_data_dirs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "qv_config.h"
#include "qv_log.h"

namespace qv_control {

namespace {

// One folder: `key` names it in the lines, `effect` says what waits.
void check_one(const char *key, const char *effect, const char *path, std::string *last_path,
               std::string *last_problem) {
  std::string problem = qv_data_dir_problem(path);
  // A folder changed by a reload is a new folder: its first look is said
  // as at the start.
  if (*last_path != path) {
    last_path->assign(path);
    last_problem->clear();
  }
  if (!problem.empty()) {
    qv_log(QV_LOG_ERR, 0, "%s %s cannot be used: %s; %s until it can", key, path, problem.c_str(), effect);
  } else if (!last_problem->empty()) {
    qv_log(QV_LOG_INFO, 0, "%s %s can be used again", key, path);
  }
  *last_problem = problem;
}

}  // namespace

std::string qv_data_dir_problem(const char *path) {
  if (!path || !*path) return "no folder is configured";
  struct stat st;
  if (stat(path, &st) != 0) return strerror(errno);
  if (!S_ISDIR(st.st_mode)) return strerror(ENOTDIR);
  if (access(path, R_OK | W_OK | X_OK) != 0) return strerror(errno);
  return "";
}

void qv_data_dirs_check(qv_data_dirs_state &st) {
  qv_config_ptr c = qv_config.get();
  check_one("DataDir", "no data is written or uploaded", c->DataDir, &st.data_dir, &st.data_dir_problem);
  if (c->DataKeep > 0) {
    check_one("DataKeepDir", "uploaded items are not kept", c->DataKeepDir, &st.keep_dir, &st.keep_dir_problem);
  } else {
    st.keep_dir.clear();
    st.keep_dir_problem.clear();
  }
}

}  // namespace qv_control

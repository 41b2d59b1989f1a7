#include "qv_plugins.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "agent_utils.h"
#include "qv_collection_path.h"
#include "qv_log.h"
#include "qv_spawn.h"

namespace qv_control {

namespace {

constexpr uint64_t kUnpackTimeoutMs = 120000;
constexpr uint64_t kPullTimeoutMs = 300000;

// Every text fits into 260 bytes as the installation's own paths do; a
// longer one ends the operation.
bool _fits(const std::string &path) { return path.size() < 260; }

// Runs argv through the subprocess layer and logs a failure with git's or
// tar's own words.
bool _run(const char *const argv[], const char *cwd, uint64_t timeout_ms) {
  agent_utils::qv_spawn_options opts;
  opts.output = agent_utils::qv_spawn_output::capture;
  opts.output_cap = 4096;
  opts.timeout_ms = timeout_ms;
  opts.cwd = cwd;
  agent_utils::qv_spawn_result result;
  if (!agent_utils::qv_spawn_wait(argv, opts, &result)) {
    qv_log(QV_LOG_ERR, 0, "could not execute cmd:%s, err:%s", argv[0], result.error_text.c_str());
    return false;
  }
  if (result.timed_out || !WIFEXITED(result.status) || WEXITSTATUS(result.status) != 0) {
    std::string out = result.output;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    qv_log(QV_LOG_ERR, 0, "%s failed%s (status %d): %s", argv[0], result.timed_out ? " (timed out)" : "", result.status,
           out.c_str());
    return false;
  }
  return true;
}

}  // namespace

void update_plugins_dir() {
  const std::string &base = g_collection_path.base_dir;
  std::string marker = base + "/plugins/libexec/.git";
  std::string plugins = base + "/plugins";
  std::string plugins2 = base + "/plugins2";
  std::string package = plugins2 + "/qv_polled.tgz";
  if (!_fits(marker) || !_fits(package)) return;
  struct stat st;
  if (lstat(marker.c_str(), &st) == 0 || errno != ENOENT) return;
  if (stat(package.c_str(), &st) != 0) return;
  if (!qv_unlink(plugins.c_str())) qv_log(QV_LOG_ERR, 0, "could not remove %s", plugins.c_str());
  if (rename(plugins2.c_str(), plugins.c_str()) != 0) {
    qv_log(QV_LOG_ERR, 0, "could not move %s to %s: %s", plugins2.c_str(), plugins.c_str(), strerror(errno));
    return;
  }
  // The member names come from the package: GNU tar keeps them below the
  // directory (no leading '/', no "..") and gives the files to the daemon's
  // user rather than to the owners recorded in the package.
  const char *const argv[] = {"tar", "--no-same-owner", "-x", "-z", "-f", "./qv_polled.tgz", nullptr};
  _run(argv, plugins.c_str(), kUnpackTimeoutMs);
}

bool qv_plugins_git_pull(const std::string &dir, const char *protocol) {
  std::string allow = std::string("protocol.") + protocol + ".allow=always";
  const char *const argv[] = {"git",
                              "-c",
                              "core.hooksPath=/dev/null",
                              "-c",
                              "protocol.allow=never",
                              "-c",
                              allow.c_str(),
                              "-C",
                              dir.c_str(),
                              "pull",
                              "--ff-only",
                              "--quiet",
                              nullptr};
  return _run(argv, nullptr, kPullTimeoutMs);
}

bool reload_plugins_dir() {
  std::string dir = g_collection_path.base_dir + "/plugins/libexec/";
  if (!_fits(dir)) return false;
  return qv_plugins_git_pull(dir, "https");
}

}  // namespace qv_control

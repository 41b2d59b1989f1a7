// Runs a step in a child process whose writes hit a full disk, so that the
// limit never touches the test process itself.
#pragma once

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace full_disk {

constexpr int kSkipped = 77;

inline int _wait_child(pid_t pid) {
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs fn in a child whose files may not grow beyond limit bytes (writes past
// it fail with EFBIG; SIGXFSZ is ignored). Returns fn's result or -1.
inline int with_file_size_limit(rlim_t limit, const std::function<int()> &fn) {
  pid_t pid = fork();
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit rl = {limit, limit};
    if (setrlimit(RLIMIT_FSIZE, &rl) != 0) _exit(kSkipped);
    _exit(fn());
  }
  return _wait_child(pid);
}

// Runs fn in a child with its own mount namespace where a tmpfs of `bytes`
// is mounted on dir (an existing empty directory); the mount disappears with
// the child. Returns fn's result, or kSkipped when the mount is not allowed.
inline int with_small_tmpfs(const std::string &dir, size_t bytes, const std::function<int()> &fn) {
  pid_t pid = fork();
  if (pid == 0) {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(kSkipped);
    std::string opts = "size=" + std::to_string(bytes);
    if (mount("tmpfs", dir.c_str(), "tmpfs", 0, opts.c_str()) != 0) _exit(kSkipped);
    _exit(fn());
  }
  return _wait_child(pid);
}

}  // namespace full_disk

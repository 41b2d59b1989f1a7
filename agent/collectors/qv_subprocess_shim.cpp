/*
 * Runs child programs in their own session. qv_shim_run_capture merges stdout and stderr onto one
 * pipe, keeps at most cap bytes, kills the child's process group at the deadline and returns the
 * wait status (-1 if the pipe or fork fails). qv_shim_spawn_background looks up the user before
 * forking, switches groups, gid and uid in the child, and returns its pid without waiting.
 */
#include "qv_subprocess_shim.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <vector>

extern char **environ;

int qv_shim_run_capture(const char *const argv[], size_t cap, int timeout_sec, std::string *out) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return -1;
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    setsid();
    int dn = open("/dev/null", O_RDONLY);
    dup2(dn, 0);
    dup2(p[1], 1);
    dup2(p[1], 2);
    execv(argv[0], const_cast<char *const *>(argv));
    _exit(127);
  }
  close(p[1]);
  // The deadline has whole-second resolution; each poll waits only for the seconds left.
  time_t end = time(nullptr) + timeout_sec;
  char buf[4096];
  while (true) {
    pollfd pf{p[0], POLLIN, 0};
    int left = static_cast<int>(end - time(nullptr));
    if (left <= 0) {
      // The negative pid reaches the whole process group that setsid made, so descendants die too.
      kill(-pid, SIGKILL);
      break;
    }
    if (poll(&pf, 1, left * 1000) <= 0) continue;
    ssize_t n = read(p[0], buf, sizeof buf);
    if (n <= 0) break;
    // Bytes past cap are still read and discarded, so the child never blocks on a full pipe.
    if (out->size() < cap) out->append(buf, std::min<size_t>(n, cap - out->size()));
  }
  close(p[0]);
  int st;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return st;
}

pid_t qv_shim_spawn_background(const char *const argv[], const char *user, int out_fd) {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
  std::string home = "/";
  if (user) {
    passwd *pw = getpwnam(user);
    if (!pw) return -1;
    uid = pw->pw_uid;
    gid = pw->pw_gid;
    int n = 64;
    groups.resize(n);
    // When the user has more than 64 groups, only the primary group is kept.
    if (getgrouplist(user, gid, groups.data(), &n) < 0) groups.resize(1, gid);
    else groups.resize(n);
  }
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    setsid();
    int dn = open("/dev/null", O_RDONLY);
    dup2(dn, 0);
    dup2(out_fd, 1);
    dup2(out_fd, 2);
    if (user) {
      // setgroups and setgid need privilege, so they come before setuid; any failure exits 126.
      if (setgroups(groups.size(), groups.data()) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(126);
    }
    if (chdir("/") != 0) _exit(126);
    execv(argv[0], const_cast<char *const *>(argv));
    _exit(127);
  }
  return pid;
}

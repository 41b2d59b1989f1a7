// Running programs: fork and exec with everything prepared in the parent.
// The daemon is multi-threaded, so after fork the child may only call
// async-signal-safe functions: no allocation, no locks, no logging. All
// texts, vectors and lookups are made before the fork.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "agent_utils.h"
#include "qv_log.h"
#include "qv_spawn.h"
#include "qv_utils.h"

// C libraries older than close_range() lack its flag.
#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

extern char **environ;

namespace agent_utils {

namespace {

// Steps of the child that can fail; reported to the parent through a
// close-on-exec pipe as {step, errno}.
enum ChildStep : int {
  kStepSetsid = 1,
  kStepStdio,
  kStepSetgroups,
  kStepSetgid,
  kStepSetuid,
  kStepChdir,
  kStepExec,
  kStepFork,
};

struct ChildReport {
  int step;
  int err;
};

const char *step_name(int step) {
  switch (step) {
    case kStepSetsid: return "setsid";
    case kStepStdio: return "dup2";
    case kStepSetgroups: return "setgroups";
    case kStepSetgid: return "setgid";
    case kStepSetuid: return "setuid";
    case kStepChdir: return "chdir";
    case kStepFork: return "fork";
    default: return "execve";
  }
}

// How long a keeper told to stop has before it is killed itself.
constexpr uint64_t kKeeperGraceMs = 5000;

uint64_t mono_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

void fail(qv_spawn_result *result, int err, const std::string &what) {
  result->status = -1;
  result->error = err;
  result->error_text = what + ": " + strerror(err);
  errno = err;
}

// A descriptor at 3 or above, so that moving the child's descriptors onto
// 0-3 never overwrites one still to be moved. Closes fd on success.
int above_stdio(int fd) {
  if (fd < 0 || fd > 3) return fd;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 4);
  int err = errno;
  close(fd);
  errno = err;
  return moved;
}

// Candidate paths for program: itself when it has a '/', else each PATH
// entry joined with it (an empty entry is the current directory).
std::vector<std::string> exec_candidates(const char *program) {
  std::vector<std::string> out;
  if (strchr(program, '/')) {
    out.emplace_back(program);
    return out;
  }
  const char *path = getenv("PATH");
  std::string dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t pos = 0;
  while (pos <= dirs.size()) {
    size_t end = dirs.find(':', pos);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(pos, end - pos);
    out.push_back((dir.empty() ? std::string(".") : dir) + "/" + program);
    pos = end + 1;
  }
  return out;
}

// The environment for the child: the daemon's own, with HOME, USER and
// LOGNAME of the target user when it switches users.
std::vector<std::string> child_environment(const qv_run_as *run_as) {
  std::vector<std::string> env;
  for (char **e = environ; e && *e; ++e) {
    if (run_as && (!strncmp(*e, "HOME=", 5) || !strncmp(*e, "USER=", 5) || !strncmp(*e, "LOGNAME=", 8))) continue;
    env.emplace_back(*e);
  }
  if (run_as) {
    env.push_back("HOME=" + run_as->home);
    env.push_back("USER=" + run_as->name);
    env.push_back("LOGNAME=" + run_as->name);
  }
  return env;
}

// Everything the child touches, made before the fork.
struct ChildPlan {
  std::vector<std::string> paths;
  std::vector<const char *> path_ptrs;
  std::vector<std::string> env;
  std::vector<const char *> env_ptrs;
  const char *const *argv = nullptr;
  int stdin_fd = -1;
  int out_fd = -1;  // becomes 1 (and 2 with capture); -1: inherited
  bool out_to_stderr = false;
  int err_fd = -1;   // becomes 2; -1: as out_to_stderr says
  int pass_fd = -1;  // becomes 3
  int report_fd = -1;
  bool switch_user = false;
  uid_t uid = 0;
  gid_t gid = 0;
  const gid_t *groups = nullptr;
  size_t ngroups = 0;
  const char *cwd = nullptr;
  bool keeper = false;
};

[[noreturn]] void child_fail(const ChildPlan &plan, int step) {
  ChildReport report{step, errno};
  ssize_t w = write(plan.report_fd, &report, sizeof report);
  (void)w;
  _exit(127);
}

// ---- the keeper of end_descendants (async-signal-safe calls only) ----------

// Sends SIGKILL to every child of this process; the number signalled, or -1
// when the list cannot be read.
int kill_own_children() {
  char path[64] = "/proc/self/task/";
  size_t len = strlen(path);
  len += qv_put_decimal(path + len, 20, static_cast<uint64_t>(getpid()));
  memcpy(path + len, "/children", 10);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buf[4096];
  int count = 0;
  long pid = 0;
  for (;;) {
    ssize_t got = read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    for (ssize_t i = 0; i < got; ++i) {
      if (buf[i] >= '0' && buf[i] <= '9') {
        pid = pid * 10 + (buf[i] - '0');
      } else if (pid > 0) {
        kill(static_cast<pid_t>(pid), SIGKILL);
        ++count;
        pid = 0;
      }
    }
  }
  if (pid > 0) {
    kill(static_cast<pid_t>(pid), SIGKILL);
    ++count;
  }
  close(fd);
  return count;
}

// Forks the program's process; returns in it, while this process (the
// keeper) becomes the reaper of everything the program starts, waits for the
// program, then kills and reaps every process left, and ends with the
// program's wait status. SIGTERM from the daemon (time-out or stop) ends
// the program's group and everything else at once.
void keeper_run(const ChildPlan &plan) {
  // Signals stay blocked here (the daemon forked with all of them blocked);
  // ended children must stay waitable.
  struct sigaction dfl_chld;
  memset(&dfl_chld, 0, sizeof dfl_chld);
  dfl_chld.sa_handler = SIG_DFL;
  sigaction(SIGCHLD, &dfl_chld, nullptr);
  prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  pid_t program = fork();
  if (program == 0) return;
  if (program < 0) child_fail(plan, kStepFork);
  // The keeper holds none of the daemon's descriptors: a pipe it kept open
  // would never see its end.
  if (syscall(SYS_close_range, 3u, ~0u, 0u) != 0) {
    for (int fd = 3; fd < 65536; ++fd) close(fd);
  }
  sigset_t wake;
  sigemptyset(&wake);
  sigaddset(&wake, SIGCHLD);
  sigaddset(&wake, SIGTERM);
  int status = 0;
  bool program_done = false, ending = false;
  for (;;) {
    struct timespec step = {0, 100000000L};
    siginfo_t info;
    if (sigtimedwait(&wake, &info, &step) == SIGTERM && !ending) {
      ending = true;
      kill(-program, SIGKILL);
    }
    int st;
    pid_t w;
    bool none_left = false;
    while ((w = waitpid(-1, &st, WNOHANG)) != 0) {
      if (w < 0) {
        none_left = errno == ECHILD;
        if (errno != EINTR) break;
        continue;
      }
      if (w == program) {
        status = st;
        program_done = true;
      }
    }
    if (program_done && none_left) break;
    if (program_done || ending) {
      // Killed children hand theirs to this reaper: the next round gets them.
      if (kill_own_children() < 0 && program_done) kill(-program, SIGKILL);
    }
  }
  if (WIFEXITED(status)) _exit(WEXITSTATUS(status));
  int sig = WIFSIGNALED(status) ? WTERMSIG(status) : SIGKILL;
  struct sigaction dfl;
  memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigaction(sig, &dfl, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  kill(getpid(), sig);
  _exit(128 + sig);
}

// Runs in the child between fork and exec: async-signal-safe calls only.
[[noreturn]] void child_run(const ChildPlan &plan) {
  if (plan.keeper) {
    // The keeper leads a session of its own, so no terminal signal meant
    // for the daemon reaches it; the program makes its own below.
    if (setsid() < 0) child_fail(plan, kStepSetsid);
    keeper_run(plan);
  }
  struct sigaction dfl;
  memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);

  // The daemon's own umask is meant for its files only.
  umask(022);
  if (setsid() < 0) child_fail(plan, kStepSetsid);
  if (dup2(plan.stdin_fd, 0) < 0) child_fail(plan, kStepStdio);
  if (plan.out_fd >= 0) {
    if (dup2(plan.out_fd, 1) < 0) child_fail(plan, kStepStdio);
    if (plan.out_to_stderr && dup2(plan.out_fd, 2) < 0) child_fail(plan, kStepStdio);
  }
  if (plan.err_fd >= 0 && dup2(plan.err_fd, 2) < 0) child_fail(plan, kStepStdio);
  // Every other descriptor of the daemon (other threads open and close
  // theirs at any time) is closed at exec; the report pipe stays usable
  // until then.
  if (syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < 65536; ++fd) {
      if (fd != plan.report_fd) fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
  }
  if (plan.pass_fd >= 0 && dup2(plan.pass_fd, 3) < 0) child_fail(plan, kStepStdio);

  if (plan.switch_user) {
    if (setgroups(plan.ngroups, plan.groups) != 0) child_fail(plan, kStepSetgroups);
    if (setgid(plan.gid) != 0) child_fail(plan, kStepSetgid);
    if (setuid(plan.uid) != 0) child_fail(plan, kStepSetuid);
  }
  if (plan.cwd && chdir(plan.cwd) != 0) child_fail(plan, kStepChdir);

  int exec_err = ENOENT;
  for (const char *path : plan.path_ptrs) {
    if (!path) break;
    execve(path, const_cast<char *const *>(plan.argv), const_cast<char *const *>(plan.env_ptrs.data()));
    // Like execvp: keep searching past a directory without the program
    // or one we may not enter; remember a permission failure.
    if (errno == EACCES) {
      exec_err = EACCES;
    } else if (errno != ENOENT && errno != ENOTDIR) {
      exec_err = errno;
      break;
    }
  }
  errno = exec_err;
  child_fail(plan, kStepExec);
}

void close_fd(int *fd) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

bool start(const char *program, const char *const argv[], const qv_spawn_options &opts, qv_spawn_child *child,
           qv_spawn_result *result) {
  *child = qv_spawn_child{};
  if (!program || !argv || !argv[0]) {
    fail(result, EINVAL, "spawn");
    return false;
  }
  ChildPlan plan;
  plan.argv = argv;
  plan.cwd = opts.cwd;
  plan.keeper = opts.end_descendants;
  if (opts.run_as) {
    if (geteuid() == 0) {
      plan.switch_user = true;
      plan.uid = opts.run_as->uid;
      plan.gid = opts.run_as->gid;
      plan.groups = opts.run_as->groups.data();
      plan.ngroups = opts.run_as->groups.size();
    } else if (opts.run_as->uid != geteuid()) {
      fail(result, EPERM, "run as " + opts.run_as->name);
      return false;
    }
  }
  plan.paths = exec_candidates(program);
  for (const std::string &p : plan.paths) plan.path_ptrs.push_back(p.c_str());
  plan.path_ptrs.push_back(nullptr);
  plan.env = child_environment(opts.run_as);
  for (const std::string &e : plan.env) plan.env_ptrs.push_back(e.c_str());
  plan.env_ptrs.push_back(nullptr);

  int report[2] = {-1, -1};
  int out[2] = {-1, -1};
  plan.stdin_fd = above_stdio(open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (plan.stdin_fd < 0) {
    fail(result, errno, "open /dev/null");
    return false;
  }
  bool ok = pipe2(report, O_CLOEXEC) == 0;
  if (ok) {
    report[0] = above_stdio(report[0]);
    report[1] = above_stdio(report[1]);
    ok = report[0] >= 0 && report[1] >= 0;
  }
  if (ok && opts.output == qv_spawn_output::capture) {
    ok = pipe2(out, O_CLOEXEC) == 0;
    if (ok) {
      out[0] = above_stdio(out[0]);
      out[1] = above_stdio(out[1]);
      ok = out[0] >= 0 && out[1] >= 0;
    }
    plan.out_fd = out[1];
    plan.out_to_stderr = true;
  } else if (ok && opts.output == qv_spawn_output::to_fd) {
    out[1] = opts.output_fd >= 0 ? fcntl(opts.output_fd, F_DUPFD_CLOEXEC, 4) : -1;
    ok = out[1] >= 0;
    if (!ok && opts.output_fd < 0) errno = EBADF;
    plan.out_fd = out[1];
    plan.out_to_stderr = opts.error_fd < 0;
    if (ok && opts.error_fd >= 0) {
      plan.err_fd = fcntl(opts.error_fd, F_DUPFD_CLOEXEC, 4);
      ok = plan.err_fd >= 0;
    }
  } else if (ok && opts.output == qv_spawn_output::discard) {
    out[1] = above_stdio(open("/dev/null", O_WRONLY | O_CLOEXEC));
    ok = out[1] >= 0;
    plan.out_fd = out[1];
  }
  int pass = -1;
  if (ok && opts.pass_fd >= 0) {
    pass = fcntl(opts.pass_fd, F_DUPFD_CLOEXEC, 4);
    ok = pass >= 0;
    plan.pass_fd = pass;
  }
  plan.report_fd = report[1];
  if (!ok) {
    int err = errno;
    close_fd(&report[0]);
    close_fd(&report[1]);
    close_fd(&out[0]);
    close_fd(&out[1]);
    close_fd(&pass);
    close_fd(&plan.err_fd);
    close_fd(&plan.stdin_fd);
    fail(result, err, "pipe");
    return false;
  }

  // No signal handler of the daemon may run in the child before its
  // dispositions are reset.
  sigset_t all, old_mask;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old_mask);
  pid_t pid = fork();
  if (pid == 0) child_run(plan);
  int fork_err = errno;
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);

  close_fd(&report[1]);
  close_fd(&out[1]);
  close_fd(&pass);
  close_fd(&plan.err_fd);
  close_fd(&plan.stdin_fd);
  if (pid < 0) {
    close_fd(&report[0]);
    close_fd(&out[0]);
    fail(result, fork_err, "fork");
    return false;
  }
  // The report pipe closes at exec (nothing read) or carries the failure.
  ChildReport rep{0, 0};
  ssize_t n = qv_read_full(report[0], &rep, sizeof rep);
  close_fd(&report[0]);
  if (n == static_cast<ssize_t>(sizeof rep)) {
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    close_fd(&out[0]);
    std::string what = step_name(rep.step);
    if (rep.step == kStepExec) what += std::string(" ") + program;
    if (rep.step == kStepChdir && opts.cwd) what += std::string(" ") + opts.cwd;
    if (rep.step == kStepSetuid && opts.run_as) what += " " + std::to_string(opts.run_as->uid);
    fail(result, rep.err, what);
    return false;
  }
  if (out[0] >= 0) fcntl(out[0], F_SETFL, fcntl(out[0], F_GETFL) | O_NONBLOCK);
  child->pid = pid;
  child->output_fd = out[0];
  child->keeper = opts.end_descendants;
  return true;
}

// Reads what is there now; false at end of file or on an error.
bool drain(int fd, const qv_spawn_options &opts, qv_spawn_result *result) {
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno == EAGAIN;
    if (n == 0) return false;
    size_t room = opts.output_cap > result->output.size() ? opts.output_cap - result->output.size() : 0;
    size_t keep = static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room;
    result->output.append(buf, keep);
    if (keep < static_cast<size_t>(n)) result->output_truncated = true;
  }
}

}  // namespace

bool qv_lookup_user(const char *name, qv_run_as *out, std::string *error) {
  if (!name || !*name) {
    if (error) *error = "empty user name";
    return false;
  }
  std::vector<char> buf(16384);
  struct passwd pw;
  struct passwd *found = nullptr;
  int rc;
  while ((rc = getpwnam_r(name, &pw, buf.data(), buf.size(), &found)) == ERANGE && buf.size() < (1u << 20)) {
    buf.resize(buf.size() * 2);
  }
  if (!found) {
    if (error)
      *error =
          rc ? std::string("user lookup '") + name + "': " + strerror(rc) : std::string("unknown user '") + name + "'";
    return false;
  }
  out->uid = found->pw_uid;
  out->gid = found->pw_gid;
  out->name = found->pw_name;
  out->home = found->pw_dir ? found->pw_dir : "/";
  int count = 32;
  for (int tries = 0; tries < 8; ++tries) {
    out->groups.assign(static_cast<size_t>(count), 0);
    int want = count;
    if (getgrouplist(found->pw_name, found->pw_gid, out->groups.data(), &want) >= 0) {
      out->groups.resize(static_cast<size_t>(want));
      return true;
    }
    count = want > count ? want : count * 2;
  }
  if (error) *error = std::string("group list of '") + name + "' too long";
  return false;
}

bool qv_spawn_start(const char *const argv[], const qv_spawn_options &opts, qv_spawn_child *child,
                    qv_spawn_result *result) {
  return start(argv ? argv[0] : nullptr, argv, opts, child, result);
}

bool qv_spawn_finish(qv_spawn_child *child, const qv_spawn_options &opts, qv_spawn_result *result) {
  if (!child || child->pid <= 0) {
    fail(result, ECHILD, "wait");
    return false;
  }
  // The clock reads whole milliseconds, rounded down: one more keeps the
  // child its whole time, never a fraction of a millisecond less.
  const uint64_t deadline = opts.timeout_ms ? mono_ms() + opts.timeout_ms + 1 : UINT64_MAX;
  // A descriptor that becomes readable when the child ends, where the
  // kernel has it; otherwise the wait below polls in short steps.
  qv_fd pidfd(static_cast<int>(syscall(SYS_pidfd_open, child->pid, 0)));
  bool killed = false;
  bool reaped = false;
  uint64_t keeper_deadline = 0;
  int status = -1;
  while (!reaped) {
    struct pollfd fds[2];
    nfds_t nfds = 0;
    if (child->output_fd >= 0) fds[nfds++] = {child->output_fd, POLLIN, 0};
    if (pidfd.valid()) fds[nfds++] = {pidfd.get(), POLLIN, 0};
    uint64_t now = mono_ms();
    int wait_ms = pidfd.valid() ? (opts.cancel ? 100 : 1000) : 20;
    if (!killed && deadline != UINT64_MAX) {
      uint64_t left = deadline > now ? deadline - now : 0;
      if (left < static_cast<uint64_t>(wait_ms)) wait_ms = static_cast<int>(left);
    }
    if (nfds) {
      poll(fds, nfds, wait_ms);
    } else {
      struct timespec ts {
        0, static_cast<long>(wait_ms) * 1000000L
      };
      nanosleep(&ts, nullptr);
    }
    if (child->output_fd >= 0 && !drain(child->output_fd, opts, result)) close_fd(&child->output_fd);
    pid_t w = waitpid(child->pid, &status, WNOHANG);
    if (w == child->pid) {
      reaped = true;
    } else if (w < 0 && errno != EINTR) {
      int err = errno;
      close_fd(&child->output_fd);
      child->pid = -1;
      fail(result, err, "waitpid");
      return false;
    }
    if (!reaped && !killed && (mono_ms() >= deadline || (opts.cancel && opts.cancel->load()))) {
      killed = true;
      result->timed_out = true;
      if (child->keeper) {
        // The keeper ends the program and all it started; should it not
        // end by itself, its group is killed below.
        kill(child->pid, SIGTERM);
        keeper_deadline = mono_ms() + kKeeperGraceMs;
      } else {
        // The whole group: a shell's children would otherwise keep running
        // and keep the output pipe open.
        kill(-child->pid, SIGKILL);
        kill(child->pid, SIGKILL);
      }
    }
    if (!reaped && keeper_deadline && mono_ms() >= keeper_deadline) {
      kill(-child->pid, SIGKILL);
      kill(child->pid, SIGKILL);
      keeper_deadline = 0;
    }
  }
  // What the child wrote before it ended is in the pipe now; a descendant
  // that still holds the pipe is not waited for.
  if (child->output_fd >= 0) drain(child->output_fd, opts, result);
  close_fd(&child->output_fd);
  child->pid = -1;
  result->status = status;
  return true;
}

bool qv_spawn_wait(const char *const argv[], const qv_spawn_options &opts, qv_spawn_result *result) {
  qv_spawn_child child;
  if (!qv_spawn_start(argv, opts, &child, result)) return false;
  return qv_spawn_finish(&child, opts, result);
}

int qv_exec_cmd(const char *const argv[], const qv_spawn_options &opts, qv_spawn_result *result) {
  qv_spawn_child child;
  if (!qv_spawn_start(argv, opts, &child, result)) {
    std::string shown;
    for (size_t i = 0; argv && argv[i] && shown.size() < 1024; i++) {
      if (i) shown += ' ';
      shown += argv[i];
    }
    qv_log(QV_LOG_WARN, 0, "popen() failed for '%s' : %d", shown.c_str(), result->error);
    return -1;
  }
  qv_spawn_finish(&child, opts, result);
  return result->status;
}

int qv_exec_cmd(const char *const argv[]) {
  if (!argv || !argv[0]) return -1;
  qv_spawn_result result;
  return qv_exec_cmd(argv, qv_spawn_options{}, &result);
}

int qv_spawn_status(const char *program, const char *const argv[], bool discard_stdout) {
  qv_spawn_options opts;
  opts.output = discard_stdout ? qv_spawn_output::discard : qv_spawn_output::inherit;
  qv_spawn_child child;
  qv_spawn_result result;
  if (!start(program, argv, opts, &child, &result)) return -1;
  if (!qv_spawn_finish(&child, opts, &result)) return -1;
  return result.status;
}

}  // namespace agent_utils

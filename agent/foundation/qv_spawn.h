// Running programs.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace agent_utils {

// The daemon's one way to run another program: always by argument vector,
// never through a shell text built here. The child gets standard input from
// /dev/null, a new session (so it and everything it starts form one process
// group), default signal dispositions, an empty signal mask and no
// descriptor of the daemon except those asked for. Everything the child
// needs (user, groups, paths, environment) is prepared in the parent; between
// fork and exec the child calls only async-signal-safe functions.

// A user a child runs as, looked up in the parent.
struct qv_run_as {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary groups, the primary one included
  std::string name;
  std::string home;
};

// Looks name up in the password database (getpwnam_r) with its groups
// (getgrouplist). False, with *error saying why ("unknown user 'x'"), when
// the name is empty or unknown or the lookup fails.
bool qv_lookup_user(const char *name, qv_run_as *out, std::string *error);

enum class qv_spawn_output {
  inherit,  // the daemon's own standard output and error
  discard,  // standard output to /dev/null, standard error inherited
  capture,  // standard output and error into one pipe read by the parent
  to_fd,    // standard output and error to output_fd (a log file the caller opened)
};

struct qv_spawn_options {
  // Null: the daemon's own user. Otherwise the child drops to this user and
  // its groups before exec; HOME, USER and LOGNAME are set to the user's.
  // Only root may run a child as another user (EPERM otherwise).
  const qv_run_as *run_as = nullptr;
  qv_spawn_output output = qv_spawn_output::inherit;
  // capture: bytes kept; the rest is read and dropped (output_truncated).
  size_t output_cap = 1u << 20;
  // to_fd: the descriptor the child writes its output to (the caller keeps it).
  int output_fd = -1;
  // to_fd: the descriptor standard error goes to instead (-1: output_fd too),
  // e.g. /dev/null for tools whose complaints do not belong in the output file.
  int error_fd = -1;
  // 0: wait without limit. Otherwise, when the time runs out the whole
  // process group is killed with SIGKILL (timed_out).
  uint64_t timeout_ms = 0;
  // When it becomes true while the child runs, the process group is
  // killed as on a timeout (checked at least every 100 ms).
  const std::atomic<bool> *cancel = nullptr;
  const char *cwd = nullptr;  // null: the daemon's directory
  // Descriptor handed to the child as its descriptor 3 (-1: none), e.g. a
  // script file the child reaches as /dev/fd/3.
  int pass_fd = -1;
  // Every process the child starts ends with it, also one that left the
  // child's session (setsid) or whose parent ended: the child runs under a
  // keeper process that is their reaper (PR_SET_CHILD_SUBREAPER) and kills
  // whatever remains once the child ended or was stopped. The wait status
  // is the child's own.
  bool end_descendants = false;
};

struct qv_spawn_result {
  int status = -1;         // wait status of the child; -1 when not started or not waited for
  bool timed_out = false;  // killed on the timeout or the cancel flag
  bool output_truncated = false;
  std::string output;      // capture: what the child wrote, at most output_cap bytes
  int error = 0;           // errno of the failure when status is -1
  std::string error_text;  // which step failed, e.g. "execve /x/y: No such file or directory"
};

// A started child, for callers that do not wait at once.
struct qv_spawn_child {
  pid_t pid = -1;
  int output_fd = -1;   // capture: the read end of the output pipe
  bool keeper = false;  // pid is the keeper of end_descendants
};

// Starts argv[0] (searched in PATH when it has no '/'). True once the child
// has reached exec; false with result->error/error_text set otherwise (a
// failed exec, setuid, chdir ... is reported here, not as an exit status).
bool qv_spawn_start(const char *const argv[], const qv_spawn_options &opts, qv_spawn_child *child,
                    qv_spawn_result *result);
// Reads the child's output (capture) and waits for it, with opts' cap and
// timeout counted from this call. Fills result->status. False when waiting
// failed (e.g. ECHILD while SIGCHLD is ignored).
bool qv_spawn_finish(qv_spawn_child *child, const qv_spawn_options &opts, qv_spawn_result *result);

// Start and finish in one: the quiet core for callers that log themselves
// (or must not log). True when the child ran and was waited for.
bool qv_spawn_wait(const char *const argv[], const qv_spawn_options &opts, qv_spawn_result *result);

// The same, logging a child that could not be started as a warning
// "popen() failed for '%s' : %d" (the command line, errno). Returns the
// wait status, -1 when it did not run.
int qv_exec_cmd(const char *const argv[], const qv_spawn_options &opts, qv_spawn_result *result);

// Runs argv[0] (searched in PATH when it has no '/') with the arguments of
// the null-terminated vector argv, standard input from /dev/null, and waits
// for it. No shell is involved. Returns the wait status, or -1 after a
// warning when the program cannot be started.
int qv_exec_cmd(const char *const argv[]);

// The quiet form of qv_exec_cmd for callers that must not log (the log
// archive): runs `program` (searched in PATH when it has no '/') with argv,
// standard input and, with discard_stdout, standard output on /dev/null.
// Returns the wait status, or -1 with errno set when it cannot be started.
int qv_spawn_status(const char *program, const char *const argv[], bool discard_stdout);

}  // namespace agent_utils

// File, directory and process routines shared by the daemon's modules.
// None of the tree routines follows a symbolic link inside the tree it
// deletes, copies, measures or creates.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "qv_fd.h"

namespace agent_utils {

// Creates every missing directory of path. Only the directories made here
// get the group `group` (a group name; null: unchanged) and, with setgid,
// the mode `mode` plus the set-group-id bit; they are changed through a
// descriptor opened without following links. Components that already exist
// are used as the system resolves them. 0 when done or path already is a
// directory; -1 after logging "Could not create directory %s".
int qv_recursive_mkdir(const char *path, mode_t mode, bool setgid, const char *group);

// Modes of the collected data: DataDir, DataKeepDir and everything below
// them. They hold lines read from root-only files and the SQL, URLs and file
// names captured in every user's processes, so only the daemon's user and
// group tavrix get in.
constexpr mode_t QV_DATA_DIR_MODE = 0770;  // plus set-group-id where made so
constexpr mode_t QV_DATA_FILE_MODE = 0660;

// Makes the data folder `path` as qv_recursive_mkdir(path, QV_DATA_DIR_MODE,
// true, "tavrix") does, and takes every access of other users away from one
// that exists (an older installation made them 02775): only from a folder
// of the daemon's user marked set-group-id and not sticky, as the daemon and
// the package make them (a system folder such as / or /tmp given by mistake
// is never changed); any other folder that other users can enter is left as
// it is, logged. `key` names it in the log
// ("DataDir"). 0 when path is a folder afterwards, else -1.
int qv_make_data_dir(const char *path, const char *key);

// Changes the group of path (not of a link's target) to the named group.
// -1 when the group does not exist, else the result of the change (0 / -1).
int qv_chgrp(const char *path, const char *group_name);

// Opens path from an fopen-style mode text ("r", "w", "a", optional "+",
// "x" for exclusive creation) with `permissions` for a new file. The
// descriptor is close-on-exec. Only a regular file is opened, never through
// a link in the last component and never blocking (qv_open_regular): the
// daemon's files lie in folders others can write. -1 (or null) on failure or
// a bad mode text.
int qv_open(const char *path, const char *mode_text, mode_t permissions);
FILE *qv_fopen(const char *path, const char *mode_text, mode_t permissions);

// New heap text (malloc; the caller frees) of dir, "/", file; `alt` stands
// in for a null file; without dir just the file. Null when both are empty
// or memory is short.
char *qv_combine_path_file(const char *dir, const char *file, const char *alt);

// ---- Running programs --------------------------------------------------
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
  int status = -1;          // wait status of the child; -1 when not started or not waited for
  bool timed_out = false;   // killed on the timeout or the cancel flag
  bool output_truncated = false;
  std::string output;       // capture: what the child wrote, at most output_cap bytes
  int error = 0;            // errno of the failure when status is -1
  std::string error_text;   // which step failed, e.g. "execve /x/y: No such file or directory"
};

// A started child, for callers that do not wait at once.
struct qv_spawn_child {
  pid_t pid = -1;
  int output_fd = -1;  // capture: the read end of the output pipe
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
int qv_spawn_wait(const char *program, const char *const argv[], bool discard_stdout);

}  // namespace agent_utils

// Creates path and its missing parents with mode 0775; true when path
// exists afterwards (made here or before).
bool qv_mkpath(const char *path);

// Removes a directory tree without following links inside it (a link is
// removed, never its target); true when the directory itself is gone.
// False for a path that is a link or no directory.
bool qv_unlink_dir(const char *path);

// Removes a file, a link or a directory tree; true also when path does
// not exist.
bool qv_unlink(const char *path);

// The size beyond which qv_copy_file refuses a file unless told otherwise.
constexpr uint64_t QV_COPY_MAX_BYTES = 1ull << 30;

// Copies the regular file src to dst with src's read and write bits (no
// set-id or execute bit); true on success. src is opened once, never
// through a link and without blocking, and refused (logged) when it is no
// regular file or holds more than max_bytes; only the bytes it held at the
// open are copied. dst is a new file of the daemon's own, renamed over
// whatever lies at dst (a folder there is moved aside, qv_clear_fixed_name),
// so nothing planted at either name is written through or moved. A failed
// copy leaves dst as it was.
bool qv_copy_file(const char *src, const char *dst, uint64_t max_bytes = QV_COPY_MAX_BYTES);

// qv_copy_file from src_fd, opened on src (the name for the log), read from
// where it stands.
bool qv_copy_open_file(int src_fd, const char *src, const char *dst, uint64_t max_bytes);

// Copies the files of one directory level of src into dst (created with
// its parents and src's mode). Subdirectories and links are not copied and
// make the result false; true when every entry was copied.
bool qv_copy_dir(const char *src, const char *dst);

// Bytes of disk space allocated to a tree (links counted as themselves,
// never followed); UINT64_MAX when path cannot be opened as a directory.
uint64_t qv_calc_dir_usage(const char *path);

// Microseconds per clock tick: 10000 at 100 ticks/s, 1000 at 1000, else 100.
int qv_get_ticks();

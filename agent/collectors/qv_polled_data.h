// Polled data: commands that the collector configures, run on the monitored
// host on an interval or a cron schedule (shell scripts), or forwarded to the
// JMX daemon (JMX queries, through the JMX link).
//
// The main thread parses the configuration (pd_config_process) into a script
// list and a JMX list and hands them over through the mailboxes pdr_xchange
// (to the dispatcher thread) and jmx_xchange (to the JMX link thread). The
// dispatcher queues due commands for a pool of pdThreadCount workers, which
// run them through the daemon's subprocess layer and hand their results to
// the result groups (qv_pd_results.h).
//
// How a script runs: the script text (or the "shell" text) is the
// collector's code and runs as such through /bin/sh; nothing of ours is
// spliced into it. With "shell", the script goes into a private file that
// is handed to the shell as "$1". The user is switched by the subprocess
// layer, never by a command text: when the agent runs as root a command runs
// as its "username" ("default": the agent's own user) and a user the
// password database does not know is refused; when it is not root, every
// command runs as the agent's user. Output is capped at 1 MiB; a command
// runs at most min(interval, 300 s), run-once and cron commands 300 s.
//
// Stopping or resizing the worker pool joins the old workers (no
// pthread_cancel).
#pragma once

#include <cstdint>
#include <string>

#include "cron_expr.h"

namespace qv_pd {

// One command (heap record made with new). A list is a chain through next;
// a list whose first record has no name is the empty list (its only
// record).
struct _pd_cmds_t {
  _pd_cmds_t *next = nullptr;
  _pd_cmds_t *prev = nullptr;
  uint32_t generation = 0;   // configuration that made it
  uint64_t next_run_ms = 0;  // monotonic ms at which it is due
  uint64_t interval_s = 0;   // 0 for run-once and cron commands
  std::string cron_text;     // the schedule when it is a cron expression
  cron_expr schedule{};
  uint64_t run_count = 0;
  uint64_t group_id = 0;
  std::string name, shell, event, script, url, user_name, group;
  // JMX commands
  std::string jmx_process, jmx_object, jmx_attribute, jmx_subattribute, jmx_warn, jmx_crit;
};

// A next run that is never reached: a cron expression without a further
// fire time.
constexpr uint64_t kNeverMs = UINT64_MAX;

// Longest a command may run, and the output kept of it.
constexpr uint64_t kMaxRunMs = 300 * 1000;
constexpr size_t kOutputCap = 1u << 20;
// Largest script accepted from a download.
constexpr size_t kScriptDownloadCap = 1u << 20;

// Frees a chain of commands; returns null.
_pd_cmds_t *_pd_cmds_free(_pd_cmds_t *list);

// GETs a script (main thread): the body of a complete 200 reply that is not
// empty and within kScriptDownloadCap, as a heap text (malloc; the caller
// frees it); null for an empty 200, a 304, any other status (logged), a
// body over the cap (logged), and while RequireWebCert is off (logged: a
// script that will run must come over a verified connection).
char *_pd_script_download(const char *url);

// Runs one command now, as a worker does (tests and the worker loop):
// produces its result and computes its next run.
void _pd_run_command(_pd_cmds_t *cmd);

}  // namespace qv_pd

// Parses a polled-data configuration (the file named by the test
// configuration's "polled_data_config" when that is set and opens, else
// text, which may be null) and publishes the JMX list and the script list.
// Never fails: a bad configuration publishes two empty lists. Returns the
// number of script commands published. Main thread.
int pd_config_process(const char *text);

// JMX link thread: takes a new JMX list from jmx_xchange when there is one
// (the list in force is freed; the empty list leaves none in force) and
// returns the list in force, null when none. The list belongs to the
// calling thread.
qv_pd::_pd_cmds_t *pd_config_jmx_get();

// Starts the dispatcher (once; false when it runs already or cannot start).
bool pd_start();
// Stops the dispatcher and its workers: running commands are killed with
// their process groups, every thread is joined. Returns when all ended.
void pd_stop();

// Test seam: worker threads started and not yet ended.
int pd_workers_alive();

// What the daemon's start-up, its signal handling and its main loop share.
// Everything here belongs to the main thread unless said otherwise.
//
// Owners: start-up and signals live in tavrixd_main.cpp, qv_startup.cpp and
// qv_signals.cpp; the loop in qv_main_loop.cpp, one pass of it in
// qv_loop_pass.cpp, the uploads in qv_upload.cpp and the collector requests
// in qv_collector_api.cpp.
//
// The signal handler only marks the signal (a lock-free atomic per number),
// asks a transfer in flight to stop (stop signals) and writes an eventfd the
// main thread's sleeps wait on; it never logs. The main thread writes "signal
// recvd, %d" when it acts on the signal. Every wait of the main thread, the
// minute between collector-ID requests included, ends at once on a signal.
#pragma once

#include <string>

#include "qv_thread_executor.h"

namespace qv_control {

// ---- start-up and signals ----------------------------------------------

// The collector's executor (it owns the collector thread's factory, which
// outlives every restart of the thread).
ThreadExecutor &qv_collector_executor();

// The polled-data configuration text last downloaded; null until one
// arrives. Owned by the main thread.
extern char *g_polled_config;

// Reads the agent configuration file again and applies what depends on it
// (the HTTP client's settings). False when the file could not be read.
bool qv_daemon_reload_config();

void register_for_signals();
void signal_handler(int sig);
// Acts on every pending signal: a stop signal ends the process here, in
// order; SIGUSR2 reloads. Called at the top of each loop pass and in the
// collector-ID wait.
void _process_pending_signals();

void _pidfile_name(std::string &out, const std::string &dir);
int _pidfile_check(const std::string &dir);
bool _pidfile_create(const std::string &dir);
void _pidfile_delete(const std::string &dir);
bool _tenant_check();
bool is_user_in_group(const char *group);

// ---- main loop -----------------------------------------------------------

// Starts the daemon's threads and runs the loop; never returns (the process
// ends through the orderly stop or a 505 reply).
[[noreturn]] void _collector_main_loop();

}  // namespace qv_control

// Signals of the daemon: the handler only marks a signal and wakes the main
// thread; the main thread acts on the marks (orderly stop, reload) at the
// points where it may.
#include <signal.h>
#include <string.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "agent_utils.h"
#include "http_request.h"
#include "qv_config.h"
#include "qv_daemon.h"
#include "qv_diag.h"
#include "qv_jmx_link.h"
#include "qv_log.h"
#include "qv_log_threads.h"
#include "qv_polled_data.h"
#include "qv_preload.h"
#include "qv_startup.h"
#include "qv_test_config.h"
#include "qv_time.h"

namespace qv_control {

namespace {

constexpr int kLastSignal = 48;

// One mark per signal number; written by the handler on any thread.
std::atomic<uint32_t> g_pending_signals[kLastSignal + 1];
static_assert(std::atomic<uint32_t>::is_always_lock_free, "written from signal handlers");

bool _is_stop_signal(int sig) { return sig == SIGINT || sig == SIGTERM || sig == SIGUSR1; }

// Signals whose default action must stay (faults, the core-dumping and
// unstoppable ones), SIGCHLD, which the subprocess layer waits for, and the
// real-time numbers below SIGRTMIN that glibc keeps for itself.
bool _caught(int sig) {
  switch (sig) {
    case SIGQUIT:
    case SIGILL:
    case SIGTRAP:
    case SIGABRT:
    case SIGFPE:
    case SIGKILL:
    case SIGBUS:
    case SIGSEGV:
    case SIGSYS:
    case SIGCHLD:
    case SIGSTOP: return false;
    default: return !(sig >= 32 && sig < SIGRTMIN);
  }
}

// Ends the process in an order that loses nothing: no new process gets the
// library, then every producer stops and publishes what it holds before the
// collector's last pass ends; the pidfile goes last, so no second daemon
// starts while this one still holds its ports and segments.
[[noreturn]] void _orderly_stop() {
  errno = 0;
  qv_write_log("Quelvar Agent Exiting");
  qv_config_ptr c = qv_config.get();
  if (c->IncludeDiagnosticsOnExit) {
    std::string dir = std::string(c->DataDir) + "/qv-diag";
    struct stat st;
    // The bundle needs a directory of its own; a stale one (a stop that was
    // cut short) is removed without following links inside it.
    if (lstat(dir.c_str(), &st) == 0) qv_unlink_dir(dir.c_str());
    std::string bundle = qv_diag_handler(c, dir.c_str());
    if (!bundle.empty()) qv_log(QV_LOG_INFO, 0, "diagnostic output written to %s", bundle.c_str());
  }
  _unpreload_intercept_library();
  // Every sleep of every thread ends from here on.
  qv_request_stop();
  pd_stop();
  stop_log_threads();
  qv_collector_executor().stop();
  qv_jmx_thread_stop();
  _pidfile_delete(qv_daemon_piddir());
  std::exit(0);
}

void _reload() {
  qv_test_config_init();
  pd_config_process(g_polled_config);
  qv_daemon_reload_config();
}

}  // namespace

void register_for_signals() {
  if (!qv_sleep_signal_init())
    qv_log(QV_LOG_ERR, 0, "signal wake-up descriptor: %s; signals wait for the current sleep", strerror(errno));
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = signal_handler;
  sa.sa_flags = SA_RESTART;
  sigfillset(&sa.sa_mask);
  for (int sig = 1; sig <= kLastSignal; sig++) {
    if (!_caught(sig) || sigaction(sig, &sa, nullptr) == 0) continue;
    char text[256];
    snprintf(text, sizeof text, "%s", strsignal(sig));
    qv_log(QV_LOG_INFO, 0, "Failed to register for signal %02d (%s)", sig, text);
  }
}

void signal_handler(int sig) {
  if (sig <= 0 || sig > kLastSignal) return;
  g_pending_signals[sig].store(1);
  // An upload or request in flight ends within a second.
  if (_is_stop_signal(sig)) HttpRequest::request_stop();
  qv_sleep_signal_wake();
}

void _process_pending_signals() {
  for (int sig = 1; sig <= kLastSignal; sig++) {
    if (g_pending_signals[sig].exchange(0) == 0) continue;
    // The handler cannot log (the log takes locks the signal may have
    // interrupted), so its line is written here.
    qv_log(QV_LOG_ERR, 0, "signal recvd, %d", sig);
    qv_log(QV_LOG_ERR, 0, "process signal %d", sig);
    if (_is_stop_signal(sig)) _orderly_stop();
    if (sig == SIGUSR2) _reload();
  }
}

}  // namespace qv_control

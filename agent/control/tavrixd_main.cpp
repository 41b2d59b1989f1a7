// Entry point of the daemon: the one-shot options, then the start-up in
// order, then the main loop.
#include <malloc.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "qv_arguments.h"
#include "qv_collection_path.h"
#include "qv_collector_api.h"
#include "qv_config.h"
#include "qv_daemon.h"
#include "qv_data_cache.h"
#include "qv_data_system_file.h"
#include "qv_diag.h"
#include "qv_harvest.h"
#include "qv_json_writer.h"
#include "qv_log.h"
#include "qv_os_process.h"
#include "qv_os_sys.h"
#include "qv_paths.h"
#include "qv_plugins.h"
#include "qv_polled_data.h"
#include "qv_preload.h"
#include "qv_shm_dump.h"
#include "qv_shm_utils.h"
#include "qv_startup.h"
#include "qv_system_file.h"
#include "qv_test_config.h"
#include "qv_time.h"
#include "qv_version.h"

using namespace qv_control;

namespace {
arguments g_arguments;

// The daemon's own files get exactly the modes it gives them (none grants
// others write access); a file made without a mode is never world-writable.
constexpr mode_t kDaemonUmask = 002;
constexpr const char *kDefaultPidDir = "/var/run/tavrix";
constexpr const char *kDefaultLibDir = "/usr/share/tavrix";
// Stack of every thread the daemon starts.
constexpr size_t kThreadStack = 2u << 20;

// A directory argument left at its default moves below the test root.
template <size_t N>
void _reroot_default(char (&dir)[N], const char *fixed) {
  if (std::strcmp(dir, fixed) != 0) return;
  std::string moved = agent_utils::qv_fixed_path(fixed);
  if (moved.size() < N) std::memcpy(dir, moved.c_str(), moved.size() + 1);
}

// `tavrixd -x system`: the description as the configuration file makes it,
// then a newline.
int _dump_system() {
  agent_utils::qv_get_config_info(g_collection_path.config_file.c_str());
  std::fflush(stdout);
  jsonOutFile *jout = qv_jsonOutfileFromFileDesc(1);
  qv_os_createSystemFileToUpload(jout);
  int status = jout && qv_closeJsonOutfile(jout) == 0 ? 0 : 1;
  std::printf("\n");
  std::fflush(stdout);
  return status;
}

// `tavrixd -b [DIR]`: a diagnostics bundle from DIR, named DIR.tar.gz.
int _write_diag() {
  // The bundle asks the collector too: the HTTP client's settings follow.
  qv_daemon_reload_config();
  std::string bundle = qv_diag_handler(qv_config.get(), g_arguments.diag_dir);
  if (bundle.empty()) {
    // A one-shot action that wrote nothing must not look done.
    std::fprintf(stderr, "tavrixd: no diagnostic output written to %s\n", g_arguments.diag_dir);
    return 1;
  }
  std::printf("diagnostic output written to %s\n", bundle.c_str());
  std::fflush(stdout);
  return 0;
}

// An option whose action this platform does not have: said plainly, and not
// reported as done.
int _not_on_linux(const char *option, const char *why) {
  qv_log(QV_LOG_ERR, 0, "%s does nothing on Linux: %s", option, why);
  return 1;
}

constexpr const char *kFromTheStart = "a process carries the library from its start (the preload list), or not at all";

// The one-shot options, in command-line order: -1 when none ended the
// process, else the exit status.
int _one_shot(bool *quiet) {
  for (const char *o = g_arguments.opts; *o; o++) {
    switch (*o) {
      case 'a': return _not_on_linux("-a (attach to all processes)", kFromTheStart);
      case 'b': return _write_diag();
      case 'c': return _not_on_linux("-c (container)", "containers are watched like any other process");
      case 'e': return _not_on_linux("-e (enable the library in one process)", kFromTheStart);
      case 'f': return _not_on_linux("-f (disable the library in one process)", kFromTheStart);
      case 'd':
        qv_log(QV_LOG_INFO, 0, "Debug level is %d", g_arguments.debug);
        agent_utils::qv_os_test();
        break;
      case 'p': {
        int pid = _pidfile_check(qv_daemon_piddir());
        if (!pid) {
          std::string name;
          _pidfile_name(name, qv_daemon_piddir());
          qv_log(QV_LOG_ERR, 0, "no tavrixd is running (%s names none)", name.c_str());
          return 1;
        }
        std::printf("%d\n", pid);
        return 0;
      }
      case 'q': *quiet = true; break;
      case 't': return qv_library_test();
      case 'u':
        // A removal that failed must not look done to the script that asked.
        return _unpreload_intercept_library() ? 0 : 1;
      case 'x':
        if (g_arguments.dump_system) return _dump_system();
        if (g_arguments.dump_shmem) {
          // Without a segment the dump says "Extended shared memory segment
          // not present".
          qv_shmem_dump(stdout, 0, nullptr);
          std::fflush(stdout);
          return 0;
        }
        return _not_on_linux("-x process", "the running daemon writes the process rows into its data files");
      default: break;
    }
  }
  return -1;
}

void _daemonize() {
  // Buffered output must not be written twice, by parent and child.
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid > 0) _exit(0);
  if (pid < 0) {
    std::printf("daemonize: call to fork() failed");
    std::fflush(stdout);
  }
  if (setsid() < 0) {
    std::printf("daemonize: call to setsid() failed");
    std::fflush(stdout);
  }
  umask(kDaemonUmask);
  if (chdir("/") != 0) qv_log(QV_LOG_ERR, 0, "chdir failed with err:%s", strerror(errno));
}

void _streams_to_dev_null() {
  bool ok = std::freopen("/dev/null", "r", stdin) != nullptr;
  ok = std::freopen("/dev/null", "w", stdout) != nullptr && ok;
  ok = std::freopen("/dev/null", "w", stderr) != nullptr && ok;
  if (!ok) qv_log(QV_LOG_ERR, 0, "Error occurred redirecting stdin, stdout and stderr err:%s", strerror(errno));
}

// Until the collector assigns an ID: one configuration request a minute.
// The wait acts on every signal at once, so a stop ends the daemon here and
// a reload does not wait for the minute to pass.
void _collector_id_loop() {
  bool reported = false;
  for (;;) {
    _process_pending_signals();
    qv_config_ptr c = qv_config.get();
    if (_agent_config_get(c->URLfront, c->CollectorID, c->Tenant) == 1) qv_daemon_reload_config();
    c = qv_config.get();
    if (std::strcmp(c->CollectorID, "0") != 0) {
      if (reported)
        qv_log(QV_LOG_INFO, 0, "Quelvar Agent (pid %d) successfully retrieve a Collector ID, starting data collection.",
               static_cast<int>(getpid()));
      return;
    }
    if (!reported) {
      qv_log(QV_LOG_ERR, 0,
             "Quelvar Agent (pid %d) could not retrieve a Collector ID from %s with Tenant %s.  Will retry once a "
             "minute until successful.",
             static_cast<int>(getpid()), c->URLfront, c->Tenant);
      reported = true;
    }
    uint64_t end = qvi_time_monotonic_ms() + 60000;
    for (uint64_t now = qvi_time_monotonic_ms(); now < end; now = qvi_time_monotonic_ms()) {
      qv_sleep_ms(end - now);
      _process_pending_signals();
    }
  }
}

// The configuration file can be read and its tenant passes the check.
bool _configuration_usable() {
  if (!qv_daemon_reload_config()) {
    qv_log(QV_LOG_ERR, 0, "cannot read the configuration file %s", g_collection_path.config_file.c_str());
    return false;
  }
  return _tenant_check();
}

// Ends start-up after the pidfile exists.
int _give_up(int status) {
  _pidfile_delete(qv_daemon_piddir());
  return status;
}

}  // namespace

int main(int argc, char **argv) {
  // Every thread allocates from the one heap: a heap per thread keeps its
  // own free and dirty pages, and only the collector thread allocates much.
  mallopt(M_ARENA_MAX, 1);
  // Threads get 2 MiB of stack instead of the 8 MiB the stack limit
  // usually gives: none needs more, and under a limit on the address space
  // (ulimit -v) the reserved stacks of a dozen threads took most of it.
  pthread_attr_t stack;
  if (pthread_attr_init(&stack) == 0) {
    if (pthread_attr_setstacksize(&stack, kThreadStack) == 0) pthread_setattr_default_np(&stack);
    pthread_attr_destroy(&stack);
  }
  // 1. The command line. The default pid and installation directories are
  // fixed paths, so a test root moves them too.
  read_arguments(argc, argv, &g_arguments);
  _reroot_default(g_arguments.piddir, kDefaultPidDir);
  _reroot_default(g_arguments.libdir, kDefaultLibDir);
  qv_config_modify([](collect_config &c) { c.arguments = g_arguments; });

  // 2, 3. The installation, and who may run the agent.
  _set_path(g_arguments.libdir);
  if (geteuid() != 0) {
    if (!is_user_in_group("tavrix")) {
      std::fputs("agent must be run from a user in the tavrix group.\n", stderr);
      return 1;
    }
    std::fprintf(stderr, "%s running without root privileges.\n", argv[0]);
  }

  // 4, 5. An existing segment 'X' only: a one-shot action never creates one.
  bool have_segment = qv_shm_init(0);
  (void)have_segment;
  // Until the daemon has its log (and, detached, no terminal): a failure
  // says why on standard error too.
  qv_log_errors_to_stderr(true);
  bool quiet = false;
  int status = _one_shot(&quiet);
  if (status >= 0) return status;

  // 6, 7.
  if (int pid = _pidfile_check(qv_daemon_piddir())) {
    std::fprintf(stderr, "tavrixd is already running, pid %d\n", pid);
    return 0;
  }
  register_for_signals();

  // 8 to 12. Detach unless asked to stay in the foreground. The parent's
  // status is all the caller of a detaching start sees, so an unusable
  // configuration ends it here, before the fork.
  bool foreground = std::strpbrk(g_arguments.opts, "dDq") != nullptr;
  if (!foreground && !_configuration_usable()) return 2;
  qv_log_errors_to_stderr(false);
  if (!foreground) _daemonize();
  qv_init_logging(foreground && !quiet);
  qv_write_log("Quelvar Agent Started -- Agent Version %s %s%s (Package: %s, pid: %d)", QV_AGENT_VERSION,
               QV_AGENT_BUILD, "", "tavrixd", static_cast<int>(getpid()));
  if (quiet || !foreground) _streams_to_dev_null();
  umask(kDaemonUmask);

  // 13 to 17.
  if (!_pidfile_create(qv_daemon_piddir())) {
    std::fputs(
        "Unable to create pidfile, does the directory exist? You may need to reinstall to rebuild this "
        "directory\n",
        stderr);
    return 3;
  }
  qv_config_modify([](collect_config &c) { std::strcpy(c.CollectorID, "0"); });
  // The file monitor takes its pattern from every load, the first included.
  qv_config_set_monitor_handler(qv_monitor_config);
  // A load switches detail rings on: they are checked like 'X'.
  qv_daemon_segment_rule();
  qv_daemon_reload_config();
  if (!_tenant_check()) return _give_up(2);
  qv_config_log_summary();
  // Before the preload is installed, so that processes started from then on
  // find the segment laid out and owned as it must be.
  if (!qv_daemon_segment()) return _give_up(1);

  // 18 to 23.
  _collector_id_loop();
  {
    qv_config_ptr c = qv_config.get();
    _log_config_get(c->URLfront, c->CollectorID, c->Tenant);
    if (_agent_update_download(c->URLfront, c->CollectorID, c->Tenant) == 200) _agent_update_install();
  }
  update_plugins_dir();
  qv_daemon_reload_config();
  if (!_tenant_check()) return _give_up(2);
  qv_config_ptr c = qv_config.get();
  if (c->PreloadLibrary && c->arguments.preload == 1) _preload_intercept_library();
  else _unpreload_intercept_library();

  // 24 to 30.
  qv_data_collect_cleanup(c->DataDir);
  qv_data_create_system_file(false);
  struct stat st;
  g_upload_app_config_init = stat(g_collection_path.app_init_file.c_str(), &st) == 0 ? 1 : 0;
  _collector_time_update(c->URLfront, c->CollectorID, c->Tenant, c->hostname);
  qv_test_config_init();
  if (qv_get_polled_config(&g_polled_config, qv_config.get()) == 0) {
    qv_log(QV_LOG_INFO, 0, "Failed to retrieve polled data config, will request at a later time.");
    g_collector_requests[4] = 1;
  }
  pd_config_process(g_polled_config);
  qv_os::qv_os_check_tsc_value();
  // Linux reports an unknown rate as 0.
  if (qv_os::qv_os_get_clockfreq() == 0) qv_log(QV_LOG_WARN, 0, "problem getting the clock frequency");
  qv_crash_marker_check();

  // 31.
  qv_log(QV_LOG_INFO, 0, "Starting tavrixd loop");
  _collector_main_loop();
}

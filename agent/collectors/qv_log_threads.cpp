// Starting and stopping the log-data threads with their log configuration.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "qv_data_cache.h"
#include "qv_fd.h"
#include "qv_log.h"
#include "qv_log_file.h"
#include "qv_log_positions.h"
#include "qv_log_threads.h"
#include "qv_test_config.h"

namespace {

// Slot 0: the file monitor; then one per syslog or detail source in order.
struct thread_slot {
  // The handle pthread_create filled in; it is meaningful only while running is true, and
  // stop_log_threads joins only slots marked running.
  pthread_t thread;
  bool running;
  // What run_guarded calls with arg; start_guarded sets both before the thread starts, and the
  // thread reads its slot through a pointer into g_threads, so that vector must not be resized or
  // cleared while any slot runs.
  void *(*body)(void *);
  void *arg;
};

// A body that fails (an exception, such as bad_alloc under a memory limit)
// would end the whole daemon: it is run again after a delay that doubles
// from a second up to a collection period, until the stop. The log says it
// at most once a minute.
void *run_guarded(void *p) {
  auto *slot = static_cast<thread_slot *>(p);
  // Milliseconds before the next attempt: with CollectPeriod 5000 the waits go 1000, 2000, 4000,
  // 5000, 5000; a CollectPeriod below 1000 keeps every wait at 1000.
  uint64_t delay = 1000;
  for (;;) {
    try {
      // A body that returns normally ends the thread for good; only an exception leads to the wait
      // and retry below.
      slot->body(slot->arg);
      return nullptr;
    } catch (const std::exception &e) {
      qv_log(QV_LOG_ERR, 60, "LogData : a monitor thread failed (%s): it is started again after a delay", e.what());
    }
    uint64_t most = static_cast<uint64_t>(std::max<int32_t>(qv_config.get()->CollectPeriod, 1000));
    // Waits in 100 ms steps so a stop is seen within about 100 ms; poll returns early when the
    // stop event fd is readable, and with a negative fd it is given zero descriptors and just
    // sleeps for the timeout.
    for (uint64_t waited = 0; waited < delay && !qv_log_should_thread_stop(); waited += 100) {
      pollfd w = {.fd = qv_log_stop_event_fd(), .events = POLLIN, .revents = 0};
      poll(&w, w.fd >= 0 ? 1 : 0, 100);
    }
    // Rechecked so that a stop seen during the wait ends the thread instead of running the body
    // again.
    if (qv_log_should_thread_stop()) return nullptr;
    delay = std::min(delay * 2, most);
  }
}

bool start_guarded(thread_slot &t, void *(*body)(void *), void *arg) {
  t.body = body;
  t.arg = arg;
  // pthread_create returns its error instead of setting errno; storing it in errno lets the caller
  // report it through qv_perror.
  errno = pthread_create(&t.thread, nullptr, run_guarded, &t);
  return errno == 0;
}

// Slot 0 for the file monitor plus one slot per started thread; empty when no log-data threads
// exist, which start_log_threads uses to tell whether a stop is needed first.
std::vector<thread_slot> g_threads;

// Only syslog and detail sources (the types from EVENT_DETAILS to URL_DETAILS) get a thread of
// their own; all file sources share the monitor in slot 0.
bool has_thread(int32_t type) {
  return type == QV_LOG_SOURCE_SYSLOG || (type >= QV_LOG_SOURCE_EVENT_DETAILS && type <= QV_LOG_SOURCE_URL_DETAILS);
}

void add_test_source(int32_t type) {
  // A source of the same type from the configuration wins, so test mode never adds a second one.
  for (size_t i = 0; i < qv_log_source_count(); ++i)
    if (qv_log_source(i)->type == type) return;
  log_data *d = qv_log_source_append();
  if (!d) {
    qv_log(QV_LOG_ERR, 0, "Out of memory");
    return;
  }
  d->id = type;
  d->type = type;
  d->limit = 90000;
  snprintf(d->source, sizeof d->source, "%s", "AgentTestSource");
}

}  // namespace

bool qv_log_config_read_file(const char *path, std::string *text) {
  text->clear();
  // A non-empty test configuration path replaces path, even a null one.
  std::string test = qv_test_config_log_get();
  if (!test.empty()) {
    qv_log(QV_LOG_INFO, 0, "LogData : Using test log configuration : %s", test.c_str());
    path = test.c_str();
  }
  // A null path that no test path replaced gives an invalid descriptor and the same disabled
  // message as a missing file.
  agent_utils::qv_fd fd(path ? open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY) : -1);
  if (!fd.valid()) {
    qv_log(QV_LOG_ERR, 0, "No log data config file: log data collection is disabled");
    return false;
  }
  struct stat st;
  // Directories, devices and pipes are refused: only a regular file has a size that the single
  // full read below can rely on.
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    qv_log(QV_LOG_ERR, 0, "Empty log data config file: log data collection is disabled");
    return false;
  }
  if (st.st_size == 0) {
    qv_log(QV_LOG_INFO, 0, "Empty log data config file: log data collection is disabled");
    return false;
  }
  // The collector's configuration is small; a huge file is no configuration.
  constexpr off_t kMaxConfig = 64 * 1024 * 1024;
  if (st.st_size > kMaxConfig) {
    qv_log(QV_LOG_ERR, 0, "malloc: log data collection is disabled");
    return false;
  }
  // Exactly st_size bytes are read; a short read, as from a file truncated meanwhile, counts as
  // failure and leaves text empty.
  text->resize(static_cast<size_t>(st.st_size));
  if (agent_utils::qv_read_full(fd.get(), text->data(), text->size()) != static_cast<ssize_t>(text->size())) {
    qv_log(QV_LOG_ERR, 0, "read: log data collection is disabled");
    text->clear();
    return false;
  }
  return true;
}

void start_log_threads(const char *path) {
  // Starting over a running set would let assign below replace slots whose threads still use them.
  if (!g_threads.empty()) stop_log_threads();
  qv_log_sources_clear();
  std::string text;
  if (qv_log_config_read_file(path, &text)) {
    // The first byte picks the parser order: text starting with '[' or '{' is tried as JSON first,
    // anything else as protobuf first, and the other format is tried when the first fails. text
    // has at least one byte here, since an empty file returns false.
    if (text[0] == '[' || text[0] == '{') {
      if (!get_log_config_info_json(text.data(), text.size())) get_log_config_info_protobuf(text.data(), text.size());
    } else if (!get_log_config_info_protobuf(text.data(), text.size())) {
      get_log_config_info_json(text.data(), text.size());
    }
  }
  {
    // Scoped so that cfg is held only while the test sources are added.
    qv_config_ptr cfg = qv_config.get();
    if (cfg->TestMode) {
      if (cfg->LogURL) add_test_source(QV_LOG_SOURCE_URL_DETAILS);
      if (cfg->LogSQL) add_test_source(QV_LOG_SOURCE_SQL_DETAILS);
    }
  }
  size_t threads = 0;
  bool files = false;
  // For example two syslog, one SQL and three file sources give threads = 3 and files = true, so
  // g_threads gets four slots.
  for (size_t i = 0; i < qv_log_source_count(); ++i) {
    int32_t type = qv_log_source(i)->type;
    if (has_thread(type)) ++threads;
    if (type == QV_LOG_SOURCE_FILE) files = true;
  }
  if (threads > QV_LOG_THREADS_MAX) {
    qv_log(QV_LOG_ERR, 0, "log configuration asks for %zu syslog and detail threads: only the first %zu are started",
           threads, QV_LOG_THREADS_MAX);
    threads = QV_LOG_THREADS_MAX;
  }
  // Also reached when the file could not be read or parsed: the empty table leaves nothing to
  // start.
  if (threads == 0 && !files) {
    qv_log(QV_LOG_INFO, 0, "LogData : No log configuration defined");
    return;
  }
  // Restored before the file monitor starts, so it resumes from the saved positions.
  qv_log_file_positions_restore();
  g_threads.assign(threads + 1, thread_slot{.thread = pthread_t{}, .running = false, .body = nullptr, .arg = nullptr});
  // Cleared before any thread starts; the flag left set by the previous stop would make new
  // threads return at once.
  qv_log_set_thread_stop(false);
  qv_data_cache_set_log_threads_running(true);
  size_t slot = 1;
  for (size_t i = 0; i < qv_log_source_count(); ++i) {
    log_data *s = qv_log_source(i);
    if (s->type == QV_LOG_SOURCE_FILE) {
      // The monitor starts at the first file source; later file sources only log its handle again.
      if (!g_threads[0].running) {
        if (!start_guarded(g_threads[0], qv_log_file_thread, nullptr)) {
          qv_perror("pthread_create");
          return;
        }
        g_threads[0].running = true;
      }
      qv_log(QV_LOG_INFO, 0, "LogData : file monitor thread created (0x%016llX)",
             static_cast<unsigned long long>(g_threads[0].thread));
      continue;
    }
    // Sources past the QV_LOG_THREADS_MAX cap find slot > threads and are skipped, as are types
    // with no thread of their own.
    if (!has_thread(s->type) || slot > threads) continue;
    bool syslog = s->type == QV_LOG_SOURCE_SYSLOG;
    thread_slot &t = g_threads[slot++];
    // The thread's argument is the table entry s, so the source table must outlive the thread;
    // stop_log_threads joins every thread before clearing it.
    if (!start_guarded(t, syslog ? qv_log_syslog_thread : qv_log_details_thread, s)) {
      qv_perror(syslog ? "pthread_create: syslog" : "pthread_create: detail");
      return;
    }
    t.running = true;
    qv_log(QV_LOG_INFO, 0,
           syslog ? "LogData : syslog monitor thread created (0x%016llX)"
                  : "LogData : detail monitor thread created (0x%016llX)",
           static_cast<unsigned long long>(t.thread));
  }
}

void stop_log_threads() {
  // Set before the joins: every body returns only once it sees the stop, so without it the joins
  // below would block.
  qv_log_set_thread_stop(true);
  for (auto &t : g_threads) {
    if (!t.running) continue;
    pthread_join(t.thread, nullptr);
    t.running = false;
    qv_log(QV_LOG_INFO, 0, "LogData : monitor thread stopped (0x%016llX)", static_cast<unsigned long long>(t.thread));
  }
  // Cleared only after every join, since running threads held pointers into these slots.
  g_threads.clear();
  // A second stop must not forget what the first one kept.
  if (qv_log_source_count() > 0) qv_log_file_positions_save();
  // Cleared after the save, which reads the file sources from the table.
  qv_log_sources_clear();
  qv_data_cache_set_log_threads_running(false);
}

void reload_log_threads(const char *path) {
  stop_log_threads();
  start_log_threads(path);
}

size_t qv_log_threads_running() {
  size_t n = 0;
  for (const auto &t : g_threads) n += t.running ? 1 : 0;
  return n;
}

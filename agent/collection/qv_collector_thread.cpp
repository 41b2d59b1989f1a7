#include "qv_collector_thread.h"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "agent_utils.h"
#include "qv_config.h"
#include "qv_data_cache.h"
#include "qv_data_names.h"
#include "qv_data_system_file.h"
#include "qv_disk_gate.h"
#include "qv_gzip.h"
#include "qv_harvest.h"
#include "qv_jmx_link.h"
#include "qv_json_writer.h"
#include "qv_log.h"
#include "qv_os_process.h"
#include "qv_system_snapshot.h"
#include "qv_time.h"
#include "qv_tlv.h"

namespace {

// A writer on dir + name with numbers quoted as `quotes` says; with
// `compress`, on its gzip form (name + ".gz") written as it goes, at zlib's
// default level: every host's files cross the collector's network and fill
// its storage, and the fastest level made them 1.4 times as large. Null
// (logged) when the file cannot be created.
jsonOutFile *_open_data_file(const std::string &path, int quotes, bool compress = false) {
  jsonOutFile *w = nullptr;
  if (compress) {
    FILE *f = qv_gzip_stream_open((path + ".gz").c_str());
    if (f) w = qv_jsonOutfileFromFile(f);
  } else {
    w = qv_openJsonOutfile(path.c_str());
  }
  if (!w) {
    int err = errno;
    qv_log(QV_LOG_ERR, 0, "qv_openJsonOutfile(), %s", path.c_str());
    qv_log(QV_LOG_ERR, 0, "could not create %s: %s", path.c_str(), strerror(err));
    if (compress) unlink((path + ".gz").c_str());
    return nullptr;
  }
  if (!quotes) qv_jsonOutfileUseQuotes(w, 0);
  return w;
}

// Closes a writer _open_data_file opened with the same `compress`; a file
// that did not reach the disk whole is removed (so nothing half-written is
// ever exposed) and gives false.
bool _finish_data_file(jsonOutFile *w, const std::string &path, bool compress) {
  if (qv_closeJsonOutfile(w) == 0) return true;
  std::string name = compress ? path + ".gz" : path;
  qv_log(QV_LOG_ERR, 0, "incomplete data file removed, %s", name.c_str());
  unlink(name.c_str());
  return false;
}

std::atomic<unsigned> g_fail_collections{0};

bool _reported(const ProcessSnapshot &s, const collect_config &cfg) {
  if (s.short_lived) return false;
  if (agent_utils::qv_check_exclude(s.Name.c_str())) return false;
  if (cfg.GlobalZoneOnly && !qv_os::qv_os_proc_in_global_zone((int)s.PID)) return false;
  return true;
}

}  // namespace

void qv_collector_fail_collections_for_tests(unsigned passes) { g_fail_collections.store(passes); }

char *qv_build_data_file_path(char *buf, size_t size) {
  if (!buf || size == 0) return buf;
  buf[0] = '\0';
  qv_config_ptr cfg = qv_config.get();
  char stamp[50];
  qv_time_fname_string(stamp, sizeof stamp);
  int n = snprintf(buf, size, "%s/.tavrix-%s/", cfg->DataDir, stamp);
  if (n < 0 || (size_t)n >= size) {
    // A cut name would be another directory, or no hidden one at all.
    qv_log(QV_LOG_ERR, 0, "data directory name too long, %s", cfg->DataDir);
    buf[0] = '\0';
    return buf;
  }
  agent_utils::qv_recursive_mkdir(buf, agent_utils::QV_DATA_DIR_MODE, false, nullptr);
  return buf;
}

bool qv_data_dir_expose(const char *dir) {
  // The files' names must be on the disk before the directory is renamed;
  // their contents already are (the writer and the compression sync them).
  agent_utils::qv_sync_folder(dir);
  return agent_utils::qv_expose_upload_file(dir, qv_config.get()->DataDir);
}

void qv_polled_data_snap_jvl_create(const char *dir) {
  std::vector<PolledDataSnapshot> polled;
  std::vector<JmxSnapshot> jmx;
  qv_pd_and_jmx_collect(polled, jmx);
  qv_config_ptr cfg = qv_config.get();
  if (!polled.empty()) {
    std::string path = std::string(dir) + "polled_data";
    if (jsonOutFile *w = _open_data_file(path, 0, cfg->CompressPolledData)) {
      qv_jsonArrayOpen(w);
      for (const PolledDataSnapshot &row : polled) row.report(w, DATAFILE_FORMAT_JVL, cfg->jvl_output);
      qv_jsonArrayClose(w);
      _finish_data_file(w, path, cfg->CompressPolledData);
    }
  }
  if (!jmx.empty()) {
    std::string path = std::string(dir) + "jmx_data";
    if (jsonOutFile *w = _open_data_file(path, 0, cfg->CompressPolledData)) {
      qv_jsonArrayOpen(w);
      for (const JmxSnapshot &row : jmx) row.report(w, cfg->jvl_output);
      qv_jsonArrayClose(w);
      _finish_data_file(w, path, cfg->CompressPolledData);
    }
  }
}

void qv_processes_walk(ProcTree &tree, PolledProcessManager &polled, const std::function<void(ProcessSnapshot &)> &row,
                       const std::function<void(ProcessSnapshot &)> &polled_row) {
  qv_monitor_output_start();
  qv_config_ptr cfg = qv_config.get();
  tree.collect([&](ProcessSnapshot &s) {
    if (_reported(s, *cfg) && row) row(s);
  });
  polled.report_all(polled_row);
}

// ---------------------------------------------------------------------------

DataCollectorThreadFactory::DataCollectorThreadFactory() : state_(std::make_unique<qv_collection_state>()) {}
DataCollectorThreadFactory::~DataCollectorThreadFactory() = default;

std::unique_ptr<Thread> DataCollectorThreadFactory::instantiate() {
  return std::make_unique<DataCollectorThread>(*state_);
}

uint64_t DataCollectorThreadFactory::restart_delay_max_ms() const {
  int32_t period = qv_config.get()->CollectPeriod;
  return period > 0 ? static_cast<uint64_t>(period) : 20000;
}

DataCollectorThread::DataCollectorThread(qv_collection_state &state) : state_(state) {
  qv_config_ptr cfg = qv_config.get();
  if (state_.described != cfg && qv_data_create_system_file(false)) state_.described = cfg;
  next_collection_ = qv_time_monotonic_ms_aligned((uint64_t)cfg->CollectPeriod);
  next_poll_ = qvi_time_monotonic_ms();
}

DataCollectorThread::~DataCollectorThread() {
  qv_config_ptr cfg = qv_config.get();
  qv_data_collect_cleanup(cfg->DataDir);
}

void DataCollectorThread::run_once() {
  qv_config_ptr cfg = qv_config.get();
  uint64_t now = qvi_time_monotonic_ms();
  bool due = now >= next_collection_;
  if (due || now >= next_poll_) {
    qv_collection_pass pass;
    uint64_t wall = qv_time_systime_ms();
    // Between reports the segment is walked only when it changed; the
    // free records are merged in the same walk.
    if (due || state_.tree.changed_since_build()) {
      qv_scope_timer timer("build");
      state_.tree.build(true);
      state_.claims.review(now);
    }
    if (cfg->NIPD) {
      qv_scope_timer timer("run_once");
      state_.polled.add_new_pids(state_.tree, wall, due);
      state_.polled.update_all(state_.tree, due);
    }
    next_poll_ = now + (uint64_t)(cfg->NIPDPeriod > 0 ? cfg->NIPDPeriod : 1000);
    if (due) {
      for (unsigned n = g_fail_collections.load(); n > 0;)
        if (g_fail_collections.compare_exchange_weak(n, n - 1)) throw std::bad_alloc();
      qv_report_unrecorded(state_.segment_failures, state_.claims);
      qv_report_seccomp_aside(state_.polled);
      qv_report_unrecorded_found(state_.polled, state_.claims);
      if (cfg->SummaryPeriod == 0) _create_data_snapshot();
      else state_.summary.run(now, state_.tree, state_.polled);
      // Taken after the work: a collection that overran its period skips to
      // the next wall-clock multiple instead of running twice in a row.
      next_collection_ = qv_time_monotonic_ms_aligned((uint64_t)cfg->CollectPeriod);
      // A report's rows, files and listings are freed by now: hand the
      // pages they leave free back to the system rather than keep them
      // dirty until the next report.
      malloc_trim(0);
    }
  }
  uint64_t t = qvi_time_monotonic_ms();
  uint64_t wake = next_collection_ < next_poll_ ? next_collection_ : next_poll_;
  qv_sleep_ms(t < wake ? wake - t : 0);
}

void DataCollectorThread::_create_data_snapshot() {
  qv_scope_timer timer("_create_data_snapshot");
  qv_config_ptr cfg = qv_config.get();
  if (!agent_utils::qv_should_create_data(cfg->DiskSpacePruneOld)) return;
  char dir[QV_DATA_NAME_SIZE];
  std::memset(dir, 0, sizeof dir);
  qv_build_data_file_path(dir, sizeof dir);
  qv_log(QV_LOG_INFO, 0, "Populating %s", dir);
  // The pass's listing is taken before any row, so that the system totals
  // find the stat lines the rows read.
  qv_pass_listing();
  bool complete;
  if (dir[0] == '\0') {
    complete = false;
  } else if (cfg->jvl_output.entry[JVL_VALID]) {
    // The processes first: the system totals then take the stat lines
    // their rows have read.
    complete = _process_snap_jvl_create(dir);
    _system_snap_jvl_create(dir);
    // Results stay queued for the next directory rather than going into
    // one that is thrown away.
    if (complete) qv_polled_data_snap_jvl_create(dir);
  } else {
    complete = _data_file_create(dir);
    // This format has no file for them; dropping them keeps the results
    // from piling up while it is in use.
    std::vector<PolledDataSnapshot> polled;
    std::vector<JmxSnapshot> jmx;
    qv_pd_and_jmx_collect(polled, jmx);
  }
  if (complete) {
    qv_jmx_bean_list_get(dir);
    qv_data_dir_expose(dir);
  } else if (dir[0] != '\0') {
    // Without its process rows the directory is worth nothing to the
    // collector; exposing it would hand over a partial snapshot.
    qv_log(QV_LOG_ERR, 0, "snapshot not exposed, %s", dir);
    qv_unlink_dir(dir);
  }
  g_new_upload_files.fetch_add(1, std::memory_order_relaxed);
}

bool DataCollectorThread::_system_snap_jvl_create(const char *dir) {
  std::string path = std::string(dir) + "s_snap.jvl";
  jsonOutFile *w = _open_data_file(path, 0);
  if (!w) return false;
  SystemSnapshot snap;
  qv_system_snapshot_collect(snap);
  snap.report(w, DATAFILE_FORMAT_JVL, qv_config.get()->jvl_output);
  return _finish_data_file(w, path, false);
}

bool DataCollectorThread::_process_snap_jvl_create(const char *dir) {
  std::string path = std::string(dir) + "processes";
  jsonOutFile *w = _open_data_file(path, 0, true);
  // Without a file the processes are still reported (into nothing), so
  // their tables are harvested and ended ones are forgotten.
  qv_jsonArrayOpen(w);
  _processes_report(w, DATAFILE_FORMAT_JVL);
  qv_jsonArrayClose(w);
  if (!w) return false;
  return _finish_data_file(w, path, true);
}

bool DataCollectorThread::_data_file_create(const char *dir) {
  std::string path = std::string(dir) + "datafile.json";
  jsonOutFile *w = _open_data_file(path, 1, true);
  qv_jsonObjectOpen(w);
  if (w) {
    // The system row comes first, and its totals are to take the stat
    // lines the process rows read: the rows' readings are taken first and
    // kept for them.
    state_.tree.read_ahead();
    SystemSnapshot snap;
    qv_system_snapshot_collect(snap);
    snap.report(w, DATAFILE_FORMAT_OBJECT, qv_config.get()->jvl_output);
  }
  qv_jsonMemberName(w, "ProcessSnapshots");
  qv_jsonArrayOpen(w);
  _processes_report(w, DATAFILE_FORMAT_OBJECT);
  qv_jsonArrayClose(w);
  qv_jsonObjectClose(w);
  if (!w) return false;
  return _finish_data_file(w, path, true);
}

void DataCollectorThread::_processes_report(jsonOutFile *writer, DatafileFormatType format) {
  auto write = [&](ProcessSnapshot &s) { s.report(writer, format); };
  qv_processes_walk(state_.tree, state_.polled, write, write);
}

// The collector thread: the one worker of the daemon's ThreadExecutor. Each
// pass rebuilds the process tree from segment 'X', polls /proc for
// processes the library does not cover, compacts the segment, and once per
// CollectPeriod (on wall-clock multiples) writes one snapshot directory, or
// with SummaryPeriod feeds one summary step.
//
// Starting it (main loop):
//   ThreadExecutor executor(std::make_unique<DataCollectorThreadFactory>());
//   executor.start();
// A new configuration: executor.stop(); executor.start(); the factory keeps
// the process tree, the polled processes and the summaries across restarts.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "qv_claim_watch.h"
#include "qv_config.h"
#include "qv_polled_process.h"
#include "qv_proc_tree.h"
#include "qv_snapshot.h"
#include "qv_summary.h"
#include "qv_thread_executor.h"

struct jsonOutFile;

// What outlives one thread: a thread restarted after a reload or a failure
// goes on with the same tree (so a process that ended just before still gets
// its one "Exited" row), the same polled processes and the same summary
// period.
struct qv_collection_state {
  ProcTree tree;
  PolledProcessManager polled;
  DataSummary summary;
  qv_segment_failures segment_failures;
  qv_claim_watch claims;
  // The configuration record a system description was written for: a
  // thread restarted after a failure under the same record writes none.
  qv_config_ptr described;
};

class DataCollectorThreadFactory : public ThreadFactory {
 public:
  DataCollectorThreadFactory();
  ~DataCollectorThreadFactory() override;
  std::unique_ptr<Thread> instantiate() override;
  // Restarts after a failure wait up to one collection period.
  uint64_t restart_delay_max_ms() const override;

 private:
  std::unique_ptr<qv_collection_state> state_;
};

class DataCollectorThread : public Thread {
 public:
  // Writes a system description (unless the disk gate refuses, or one was
  // written for the current configuration record already) and puts the
  // first collection at the next wall-clock multiple of CollectPeriod; the
  // first pass polls at once.
  explicit DataCollectorThread(qv_collection_state &state);
  // Removes the hidden entries of the data directory.
  ~DataCollectorThread() override;

  void run_once() override;

  // One snapshot directory, exposed when its main file is complete.
  void _create_data_snapshot();
  // The files of a snapshot directory; dir ends in '/'. Each returns false
  // when its file is not complete on the disk (then it is removed).
  bool _system_snap_jvl_create(const char *dir);
  bool _process_snap_jvl_create(const char *dir);
  bool _data_file_create(const char *dir);
  // One row per reported process into the array the caller opened.
  void _processes_report(jsonOutFile *writer, DatafileFormatType format);

  uint64_t next_collection_ms() const { return next_collection_; }
  uint64_t next_poll_ms() const { return next_poll_; }

 private:
  qv_collection_state &state_;
  uint64_t next_collection_ = 0;  // monotonic ms
  uint64_t next_poll_ = 0;        // monotonic ms
};

// Test seam: the next `passes` collections of any collector thread throw
// std::bad_alloc before they begin, as an allocation failing under a memory
// limit would.
void qv_collector_fail_collections_for_tests(unsigned passes);

// Formats and creates the hidden snapshot directory "<DataDir>/.tavrix-<UTC
// time>/" into buf (size bytes, 260 in every call) and returns buf ("" when
// the name does not fit).
char *qv_build_data_file_path(char *buf, size_t size);

// Makes the finished directory dir (ending in '/') durable and exposes it
// under DataDir; false when the rename failed.
bool qv_data_dir_expose(const char *dir);

// Takes the finished polled-data and JMX results and writes "polled_data"
// and "jmx_data" into dir (ending in '/') when there are any, compressed
// with CompressPolledData.
void qv_polled_data_snap_jvl_create(const char *dir);

// The process loop shared by snapshots and summaries: takes a new
// file-monitor pattern, hands every reported process of the tree to `row`
// (short-lived, excluded and, with GlobalZoneOnly, foreign-zone processes
// are harvested and cleaned up but not handed on), then every polled process
// to `polled_row`. Ended processes are forgotten after their call.
void qv_processes_walk(ProcTree &tree, PolledProcessManager &polled, const std::function<void(ProcessSnapshot &)> &row,
                       const std::function<void(ProcessSnapshot &)> &polled_row);

// Summaries: with SummaryPeriod set, the collector thread folds every
// collection's samples of the system and of each process into summary
// records (first and last values, sums, sample counts) and, when the period
// ends on its wall-clock boundary, writes one directory with "s_sum.jvl",
// "procsums" (compressed) and the polled-data files. Consecutive periods
// share their boundary sample, so differences chain without gaps.
// Collector thread only.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "qv_jvl_output.h"
#include "qv_snapshot.h"

struct jsonOutFile;
class ProcTree;
class PolledProcessManager;

struct pairhash {
  template <typename A, typename B>
  size_t operator()(const std::pair<A, B> &p) const {
    return (size_t)(((uint64_t)p.first ^ ((uint64_t)p.second << 1)) >> 1);
  }
};

// Later samples below the first (a counter that went back) give 0.
inline uint64_t qv_sum_delta(uint64_t first, uint64_t last) { return last > first ? last - first : 0; }

class DiskSummary {
 public:
  explicit DiskSummary(const DiskSnapshot &d);
  void update(const DiskSnapshot &d);
  void calc();
  void report(jsonOutFile *w) const;

  std::string name;
  uint64_t value = 0;
  uint32_t count = 0;
};

class DiskIOSummary {
 public:
  explicit DiskIOSummary(const DiskIOSnapshot &d);
  void update(const DiskIOSnapshot &d);
  void calc(uint64_t duration_ms);
  void report(jsonOutFile *w) const;

  std::string name;
  uint64_t first_io = 0;
  uint64_t last_io = 0;
  double weighted = 0;
  uint32_t count = 0;
  double busy_pct = 0;
};

class ProcessorSummary {
 public:
  explicit ProcessorSummary(const ProcessorSnapshot &p);
  void update(const ProcessorSnapshot &p);
  void calc(uint64_t duration_ms);
  void report(jsonOutFile *w) const;

  std::string name;
  uint32_t count = 0;
  uint64_t first_busy = 0, last_busy = 0;
  uint64_t first_total = 0, last_total = 0;
  double usage = 0;
};

class NetworkDeviceSummary {
 public:
  explicit NetworkDeviceSummary(const NetworkDeviceSnapshot &n);
  void update(const NetworkDeviceSnapshot &n);
  void report(jsonOutFile *w, const jvl_output_t &jvl) const;

  std::string name;
  uint32_t count = 0;
  NetworkDeviceSnapshot first;
  NetworkDeviceSnapshot last;
};

class SystemSummary {
 public:
  void init(const SystemSnapshot &s, uint64_t t);
  void update(const SystemSnapshot &s);
  void calc(const SystemSnapshot &s, uint64_t t);
  void report(jsonOutFile *w, const jvl_output_t &jvl) const;
  void _disks_update(const std::vector<DiskSnapshot> &list);
  void _diskios_update(const std::vector<DiskIOSnapshot> &list);
  void _processors_update(const std::vector<ProcessorSnapshot> &list);
  void _netdevs_update(const std::vector<NetworkDeviceSnapshot> &list);

  uint32_t count = 0;
  uint64_t start = 0, end = 0;
  uint64_t uptime = 0;
  uint64_t memory = 0, swap = 0, threads = 0, page_faults = 0, processes = 0;
  double processor_count = 0;
  uint64_t queue_depth = 0;
  uint64_t read_bytes = 0, write_bytes = 0;
  uint64_t received = 0, sent = 0;
  uint64_t busy = 0;
  double cpu_usage = 0;
  uint64_t first_kernel = 0, first_user = 0, first_idle = 0, first_total = 0;
  std::vector<DiskSummary> disks;
  std::vector<DiskIOSummary> disk_ios;
  std::vector<ProcessorSummary> processors;
  std::vector<NetworkDeviceSummary> network_devices;
};

class TransactionSummary {
 public:
  void init_ts(const TransactionSnapshot &t);
  void update(const TransactionSnapshot &t);
  void report(jsonOutFile *w) const;

  uint64_t accept_time = 0, close_time = 0;
  uint64_t response_time = 0;
  uint32_t responses = 0;
  std::string SockIP;
  uint32_t SockPort = 0;
  std::string PeerIP;
  uint32_t PeerPort = 0;
  int32_t type = 0, role = 0;
  uint8_t open = 0;
  uint8_t non_intercepted = 0;
  uint64_t sent = 0, received = 0;
};

using qv_conn_key = std::pair<uint64_t, uint64_t>;  // (SD, accept time)

// Connections one period may hold over all processes; the rest of each
// process's connections merge into one row of that process.
constexpr uint32_t QV_SUMMARY_MAX_CONNECTIONS = 100000;

class ProcessSummary {
 public:
  // `budget` counts the period's connections (null: no limit).
  void init_ps(const ProcessSnapshot &s, uint64_t t, uint32_t *budget = nullptr);
  void update_ps(const ProcessSnapshot &s, uint64_t t, uint32_t *budget = nullptr);
  void _update_threads(const ProcessSnapshot &s);
  void _update_transactions(const ProcessSnapshot &s, uint32_t *budget);
  void calculate_avg_vals();
  void report(jsonOutFile *w) const;

  uint32_t pid = 0, ppid = 0;
  uint64_t create_time = 0;
  uint32_t count = 0;
  uint64_t first_time = 0, last_time = 0;
  std::string name, cmdline, user;
  uint64_t exit_time = 0;
  uint8_t running = 0;
  uint32_t lib_ver = 0;
  uint64_t working_set = 0, private_memory = 0, files = 0, reserved_avg = 0;
  std::unordered_set<uint64_t> threads;
  std::unordered_map<qv_conn_key, TransactionSummary, pairhash> connections;
  bool has_overflow = false;
  TransactionSummary overflow;   // connections beyond the period's budget
  uint64_t overflow_merged = 0;  // connection samples merged into it
  uint32_t closed_connections = 0, total_connections = 0;
  uint32_t responses = 0;
  uint64_t response_time = 0;
  uint64_t first_cpu = 0, last_cpu = 0;  // microseconds
  uint64_t first_file_read = 0, last_file_read = 0, first_file_write = 0, last_file_write = 0;
  uint64_t first_sock_read = 0, last_sock_read = 0, first_sock_recv = 0, last_sock_recv = 0;
  uint64_t first_sock_write = 0, last_sock_write = 0, first_sock_sends = 0, last_sock_sends = 0;
};

using qv_process_summary_key = std::pair<uint32_t, uint64_t>;  // (pid, CreateTime)
using qv_process_summary_map = std::unordered_map<qv_process_summary_key, ProcessSummary, pairhash>;

// Finds the summary of the snapshot's process and updates it, or starts one.
void _summary_add_process(qv_process_summary_map &map, const ProcessSnapshot &s, uint64_t t,
                          uint32_t *budget = nullptr);

class DataSummary {
 public:
  // One summary step; now is the pass's monotonic time in ms.
  void run(uint64_t now, ProcTree &tree, PolledProcessManager &polled);
  bool _handle_config_change(uint64_t now);
  void _next_summary_update();

  uint32_t period = 0;  // ms
  uint64_t next = 0;    // monotonic ms; 0: no summary in progress
  SystemSummary system;
  qv_process_summary_map processes;
  uint32_t connection_budget = QV_SUMMARY_MAX_CONNECTIONS;  // left this period
};

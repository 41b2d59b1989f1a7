/*
 * Folds repeated samples into per-period summaries and writes them out when a period ends.
 * DataSummary::run is called on each collector pass. It walks the processes into a map keyed by
 * pid and creation time, then collects a SystemSnapshot and folds it into SystemSummary, whose
 * disk, disk I/O, processor and network items are matched by name. When the period boundary is
 * due, the calc steps turn sums into means and first/last values into differences, and the report
 * steps write positional JSON arrays to "s_sum.jvl" and "procsums". The boundary sample then seeds
 * the next period's system summary and process map. New connection rows draw on one budget shared
 * by all processes of the period.
 */
#include "qv_summary.h"

#include <unistd.h>

#include <cstring>
#include <string>

#include "agent_utils.h"
#include "qv_collector_thread.h"
#include "qv_config.h"
#include "qv_data_names.h"
#include "qv_disk_gate.h"
#include "qv_gzip.h"
#include "qv_json_writer.h"
#include "qv_log.h"
#include "qv_polled_process.h"
#include "qv_proc_tree.h"
#include "qv_snapshot_write.h"
#include "qv_system_snapshot.h"
#include "qv_time.h"

namespace {

// Each summary takes the first record with its name, found by a linear scan over summaries times
// records. Records with no summary are ignored. A summary with no record keeps its count, which is
// why each item's report checks for count < 2.
template <typename Summary, typename Record>
void _match_update(std::vector<Summary> &summaries, const std::vector<Record> &records,
                   const std::string Record::*name) {
  // Items that appear during a period wait for the next one; items that
  // disappear keep their samples so far.
  for (Summary &s : summaries)
    for (const Record &r : records)
      if (r.*name == s.name) {
        s.update(r);
        break;
      }
}

template <typename Summary, typename Record>
void _refill(std::vector<Summary> &summaries, const std::vector<Record> &records) {
  // Clearing first means a period's item list is exactly the items in its first snapshot, each
  // starting at count 1.
  summaries.clear();
  for (const Record &r : records) summaries.emplace_back(r);
}

// Logged in place of a row for an item seen fewer than two times, since its differences would lack
// a second value.
void _missing(const std::string &name, uint32_t count) {
  qv_log(QV_LOG_ERR, 0, "missing snapshots, %s, %u", name.c_str(), count);
}

// One item's row: [kind, name, the figures put_figures writes, samples].
template <typename PutFigures>
void _put_item_row(jsonOutFile *w, uint64_t kind, const std::string &name, uint32_t count, PutFigures put_figures) {
  qv_jsonArrayOpen(w);
  qv_snap_put_n(w, kind);
  qv_snap_put_e(w, name);
  // The item's figures go between the name and the count, so every item row keeps kind and name
  // first and the sample count last.
  put_figures();
  qv_snap_put_n(w, count);
  qv_jsonArrayClose(w);
}

}  // namespace

// ---- Items of the system summary -------------------------------------------

DiskSummary::DiskSummary(const DiskSnapshot &d) : name(d.name), value(d.value), count(1) {}
void DiskSummary::update(const DiskSnapshot &d) {
  value += d.value;
  count++;
}
void DiskSummary::calc() {
  // Turns the running sum into an integer mean. For example, values 10 and 15 give 25 / 2 = 12.
  if (count) value /= count;
}
void DiskSummary::report(jsonOutFile *w) const {
  _put_item_row(w, 0, name, count, [&] { qv_snap_put_n(w, value); });
}

DiskIOSummary::DiskIOSummary(const DiskIOSnapshot &d)
    : name(d.Name), first_io(d.IOTime), weighted(d.WeightedIOTime), count(1) {}
// Only the newest IOTime is kept, because busy time is taken from the first and last values.
// Weighted time is summed and averaged later.
void DiskIOSummary::update(const DiskIOSnapshot &d) {
  count++;
  weighted += d.WeightedIOTime;
  last_io = d.IOTime;
}
void DiskIOSummary::calc(uint64_t duration_ms) {
  // With a single sample last_io was never set from a snapshot, so nothing is derived, and report
  // writes no row for the item either.
  if (count < 2) return;
  weighted /= count;
  // Busy percent is the I/O time gained over the period's length times 100. For example, a gain of
  // 3000 over 60000 gives 5.0. A zero duration gives 0 instead of a division.
  busy_pct = duration_ms ? (double)((float)qv_sum_delta(first_io, last_io) * 100.0f / (float)duration_ms) : 0.0;
}
void DiskIOSummary::report(jsonOutFile *w) const {
  if (count < 2) return _missing(name, count);
  _put_item_row(w, 0, name, count, [&] {
    qv_snap_put_n(w, qv_sum_delta(first_io, last_io));
    qv_jsonDoubleValue(w, weighted);
    qv_jsonDoubleValue(w, busy_pct);
  });
}

// Busy is kernel plus user time, and total adds idle time, so usage comes from how much each grew
// between the first and last samples.
ProcessorSummary::ProcessorSummary(const ProcessorSnapshot &p)
    : name(p.Name),
      count(1),
      first_busy(p.KernelTime + p.UserTime),
      first_total(p.IdleTime + p.KernelTime + p.UserTime) {}
void ProcessorSummary::update(const ProcessorSnapshot &p) {
  count++;
  last_busy = p.KernelTime + p.UserTime;
  last_total = p.IdleTime + p.KernelTime + p.UserTime;
}
void ProcessorSummary::calc(uint64_t) {
  if (count < 2) return;
  uint64_t total = qv_sum_delta(first_total, last_total);
  // For example, busy growing by 250 while total grows by 1000 gives 25.0. If total did not grow
  // (or went back), usage is 0.
  usage = total ? (double)((long double)qv_sum_delta(first_busy, last_busy) / (long double)total * 100.0L) : 0.0;
}
void ProcessorSummary::report(jsonOutFile *w) const {
  if (count < 2) return _missing(name, count);
  _put_item_row(w, 0, name, count, [&] {
    qv_snap_put_n(w, qv_sum_delta(first_busy, last_busy));
    qv_jsonDoubleValue(w, usage);
  });
}

NetworkDeviceSummary::NetworkDeviceSummary(const NetworkDeviceSnapshot &n) : name(n.Name), count(1), first(n) {}
// Whole snapshots are kept as first and last so that report can take any counter's difference.
void NetworkDeviceSummary::update(const NetworkDeviceSnapshot &n) {
  count++;
  last = n;
}
void NetworkDeviceSummary::report(jsonOutFile *w, const jvl_output_t &) const {
  if (count < 2) return _missing(name, count);
  // With interface counter uploads enabled, the row has kind 1 and carries the last raw counter
  // values. Otherwise it has kind 0 and carries each counter's change over the period, which is 0
  // if the counter went back.
  bool absolute = qv_config.get()->EnableInterfaceCountersUploads;
  auto put = [&](uint64_t NetworkDeviceSnapshot::*field) {
    qv_snap_put_n(w, absolute ? last.*field : qv_sum_delta(first.*field, last.*field));
  };
  _put_item_row(w, absolute ? 1 : 0, name, count, [&] {
    // Twelve counters in a fixed order, six transmit then six receive. A value's position in the
    // row is its only label.
    for (auto f : {&NetworkDeviceSnapshot::Sent, &NetworkDeviceSnapshot::TxErrors, &NetworkDeviceSnapshot::TxDiscards,
                   &NetworkDeviceSnapshot::TxUcastPkts, &NetworkDeviceSnapshot::TxMulticast,
                   &NetworkDeviceSnapshot::TxBroadcast, &NetworkDeviceSnapshot::Recv, &NetworkDeviceSnapshot::RxErrors,
                   &NetworkDeviceSnapshot::RxDiscards, &NetworkDeviceSnapshot::RxUcastPkts,
                   &NetworkDeviceSnapshot::RxMulticast, &NetworkDeviceSnapshot::RxBroadcast})
      put(f);
  });
}

// ---- System summary ---------------------------------------------------------

void SystemSummary::init(const SystemSnapshot &s, uint64_t t) {
  // Starts a period from one snapshot. Gauges seed the sums averaged in calc, while read/write
  // bytes and processor times are kept as first values for differences. end stays 0 until calc
  // sets it.
  count = 1;
  start = t;
  end = 0;
  memory = s.Memory;
  swap = s.SwapAndPhysicalUsed;
  threads = s.ThreadCount;
  page_faults = s.PageFaults;
  processes = s.ProcessCount;
  processor_count = (double)s.processors.size();
  queue_depth = s.ProcessorQDepth;
  read_bytes = s.ReadBytes;
  write_bytes = s.WriteBytes;
  received = sent = busy = 0;
  cpu_usage = 0;
  first_kernel = s.KernelTime;
  first_user = s.UserTime;
  first_idle = s.IdleTime;
  first_total = first_kernel + first_user + first_idle;
  _refill(disks, s.disks);
  _refill(disk_ios, s.disk_ios);
  _refill(processors, s.processors);
  _refill(network_devices, s.network_devices);
}

void SystemSummary::update(const SystemSnapshot &s) {
  // A count of 0 means init has not run, so samples before the first period are dropped.
  if (count == 0) return;
  count++;
  memory += s.Memory;
  swap += s.SwapAndPhysicalUsed;
  threads += s.ThreadCount;
  page_faults += s.PageFaults;
  processes += s.ProcessCount;
  processor_count += (double)s.processors.size();
  queue_depth += s.ProcessorQDepth;
  // Items that first appear after init get no summary until the next period.
  _disks_update(s.disks);
  _diskios_update(s.disk_ios);
  _processors_update(s.processors);
  _netdevs_update(s.network_devices);
}

void SystemSummary::_disks_update(const std::vector<DiskSnapshot> &list) {
  _match_update(disks, list, &DiskSnapshot::name);
}
void SystemSummary::_diskios_update(const std::vector<DiskIOSnapshot> &list) {
  _match_update(disk_ios, list, &DiskIOSnapshot::Name);
}
void SystemSummary::_processors_update(const std::vector<ProcessorSnapshot> &list) {
  _match_update(processors, list, &ProcessorSnapshot::Name);
}
void SystemSummary::_netdevs_update(const std::vector<NetworkDeviceSnapshot> &list) {
  _match_update(network_devices, list, &NetworkDeviceSnapshot::Name);
}

void SystemSummary::calc(const SystemSnapshot &s, uint64_t t) {
  qv_log(QV_LOG_INFO, 0, "time %llu, count %u", (unsigned long long)t, count);
  // With fewer than two samples nothing is averaged, and report writes nothing.
  if (count < 2) return;
  // Gauges become integer means. For example, memory sums of 300 over 3 samples give 100.
  memory /= count;
  swap /= count;
  threads /= count;
  page_faults /= count;
  processes /= count;
  processor_count /= count;
  queue_depth /= count;
  uptime = s.Uptime;
  end = t;
  // read_bytes and write_bytes still hold the first sample's counters from init, so here they
  // become the period's increase. This is why calc runs once, after the period's last update.
  read_bytes = qv_sum_delta(read_bytes, s.ReadBytes);
  write_bytes = qv_sum_delta(write_bytes, s.WriteBytes);
  for (DiskSummary &d : disks) d.calc();
  for (DiskIOSummary &d : disk_ios) d.calc(end - start);
  for (ProcessorSummary &p : processors) p.calc(end - start);
  for (const NetworkDeviceSummary &n : network_devices) {
    // Devices seen only once add nothing to the totals, matching their missing rows.
    if (n.count < 2) continue;
    received += qv_sum_delta(n.first.Recv, n.last.Recv);
    sent += qv_sum_delta(n.first.Sent, n.last.Sent);
  }
  // Uses the boundary snapshot s itself. For example, kernel up 40, user up 60 and idle up 900
  // give busy 100 and cpu_usage 10.0.
  busy = qv_sum_delta(first_kernel, s.KernelTime) + qv_sum_delta(first_user, s.UserTime);
  uint64_t total = qv_sum_delta(first_total, s.KernelTime + s.UserTime + s.IdleTime);
  if (total == 0) {
    qv_log(QV_LOG_ERR, 0, "cannot divide by zero. setting cpu_usage to zero");
    cpu_usage = 0.0;
  } else {
    cpu_usage = (double)((long double)busy / (long double)total * 100.0L);
  }
}

void SystemSummary::report(jsonOutFile *w, const jvl_output_t &jvl) const {
  if (count < 2) return;
  // Positional row: kind 1, uptime, processor count, queue depth, usage, busy, two zeros, the nine
  // totals, a zero, the count, then four item arrays and one empty array.
  qv_jsonArrayOpen(w);
  qv_snap_put_n(w, 1);
  qv_snap_put_n(w, uptime);
  qv_jsonDoubleValue(w, processor_count);
  qv_snap_put_n(w, queue_depth);
  qv_jsonDoubleValue(w, cpu_usage);
  qv_snap_put_n(w, busy);
  qv_snap_put_n(w, 0);
  qv_snap_put_n(w, 0);
  for (uint64_t v : {memory, swap, threads, page_faults, processes, read_bytes, write_bytes, received, sent})
    qv_snap_put_n(w, v);
  qv_snap_put_n(w, 0);
  qv_snap_put_n(w, count);
  qv_snap_put_list(w, disks, [&](const DiskSummary &d) { d.report(w); });
  qv_snap_put_list(w, disk_ios, [&](const DiskIOSummary &d) { d.report(w); });
  qv_snap_put_list(w, processors, [&](const ProcessorSummary &p) { p.report(w); });
  qv_snap_put_list(w, network_devices, [&](const NetworkDeviceSummary &n) { n.report(w, jvl); });
  qv_snap_put_empty_array(w);
  qv_jsonArrayClose(w);
}

// ---- Connections ------------------------------------------------------------

void TransactionSummary::init_ts(const TransactionSnapshot &t) {
  // Copies one connection sample. Bytes, responses and response time start from this sample's
  // values and are added to by update.
  accept_time = t.accept_time;
  close_time = t.close_time;
  response_time = t.TotalResponseTime;
  responses = t.NumResponses;
  SockIP = t.SockIP;
  SockPort = t.SockPort;
  PeerIP = t.PeerIP;
  PeerPort = t.PeerPort;
  type = (int32_t)t.type;
  role = (int32_t)t.role;
  open = t.open;
  non_intercepted = t.non_intercepted;
  sent = t.TransSent;
  received = t.TransRead;
}

void TransactionSummary::update(const TransactionSnapshot &t) {
  // Open state and close time follow the latest sample, while byte and response figures are summed
  // across samples.
  open = t.open;
  close_time = t.close_time;
  sent += t.TransSent;
  received += t.TransRead;
  responses += t.NumResponses;
  response_time += t.TotalResponseTime;
}

void TransactionSummary::report(jsonOutFile *w) const {
  qv_jsonArrayOpen(w);
  qv_snap_put_n(w, 0);
  // For the overflow row these addresses are empty and the ports and times are zero.
  qv_snap_put_e(w, SockIP);
  qv_snap_put_n(w, SockPort);
  qv_snap_put_e(w, PeerIP);
  qv_snap_put_n(w, PeerPort);
  qv_snap_put_n(w, open ? 1 : 0);
  qv_snap_put_n(w, (uint32_t)type);
  qv_snap_put_n(w, (uint32_t)role);
  qv_jsonDoubleValue(w, qv_convert_windows_100ns_to_unix_sec(accept_time));
  qv_jsonDoubleValue(w, qv_convert_windows_100ns_to_unix_sec(close_time));
  qv_snap_put_n(w, sent);
  qv_snap_put_n(w, received);
  qv_snap_put_n(w, responses);
  qv_snap_put_n(w, response_time);
  qv_snap_put_n(w, non_intercepted);
  qv_jsonArrayClose(w);
}

// ---- Processes --------------------------------------------------------------

namespace {
// Processor time in microseconds, as the process records hold it.
uint64_t _cpu_us(const ProcessSnapshot &s) { return s.UserTime + s.KernelTime; }
}  // namespace

// Seeds a process's period. Gauges start their sums and counters set first and last to this
// sample. Threads and connections restart, so the budget is charged only for this period's new
// connections.
void ProcessSummary::init_ps(const ProcessSnapshot &s, uint64_t t, uint32_t *budget) {
  count = 1;
  pid = (uint32_t)s.PID;
  ppid = (uint32_t)s.PPID;
  create_time = s.CreateTime;
  first_time = last_time = t;
  name = s.Name;
  cmdline = s.CommandLine;
  user = s.Uname;
  exit_time = s.ExitTime;
  running = s.running;
  lib_ver = s.LibVer;
  working_set = s.WorkingSet;
  private_memory = s.PrivateMemory;
  files = s.files.size();
  reserved_avg = 0;
  threads.clear();
  _update_threads(s);
  connections.clear();
  has_overflow = false;
  overflow_merged = 0;
  closed_connections = total_connections = responses = 0;
  response_time = 0;
  _update_transactions(s, budget);
  first_cpu = last_cpu = _cpu_us(s);
  first_file_read = last_file_read = s.FileRead;
  first_file_write = last_file_write = s.FileWrite;
  first_sock_read = last_sock_read = s.SockRead;
  first_sock_recv = last_sock_recv = s.SockRecv;
  first_sock_write = last_sock_write = s.SockWrite;
  first_sock_sends = last_sock_sends = s.SockSends;
}

void ProcessSummary::update_ps(const ProcessSnapshot &s, uint64_t t, uint32_t *budget) {
  // A count of 0 means init_ps never ran for this entry, so the sample is ignored.
  if (count == 0) return;
  count++;
  last_time = t;
  exit_time = s.ExitTime;
  running = s.running;
  lib_ver = s.LibVer;
  working_set += s.WorkingSet;
  private_memory += s.PrivateMemory;
  files += s.files.size();
  _update_threads(s);
  // Computed before _update_transactions adds this sample's closed connections. For example, 3
  // closed earlier and 5 listed now give 8.
  total_connections = closed_connections + (uint32_t)s.transactions.size();
  _update_transactions(s, budget);
  last_cpu = _cpu_us(s);
  last_file_read = s.FileRead;
  last_file_write = s.FileWrite;
  last_sock_read = s.SockRead;
  last_sock_recv = s.SockRecv;
  last_sock_write = s.SockWrite;
  last_sock_sends = s.SockSends;
}

void ProcessSummary::_update_threads(const ProcessSnapshot &s) {
  // Packs the creation time into the high bits and the TID into the low 32. A reused TID with a
  // new creation time then counts as another thread. For example, CreateTime 5 and TID 7 give (5
  // << 32) | 7.
  for (const ThreadSnapshot &th : s.threads) threads.insert((th.CreateTime << 32) | th.TID);
}

void ProcessSummary::_update_transactions(const ProcessSnapshot &s, uint32_t *budget) {
  for (const TransactionSnapshot &t : s.transactions) {
    // Keyed by socket descriptor and accept time, so a reused descriptor starts a new row.
    qv_conn_key key(t.SD, t.accept_time);
    auto it = connections.find(key);
    if (it != connections.end()) {
      it->second.update(t);
    } else if (!budget || *budget > 0) {
      if (budget) --*budget;
      connections[key].init_ts(t);
    } else if (!has_overflow) {
      // Bounded memory whatever a process does with its sockets: the rest
      // of the period's new connections share one row.
      has_overflow = true;
      overflow.init_ts(t);
      // The overflow row mixes many connections, so its times, addresses and ports are cleared.
      // Type, role and the starting counts come from the first sample merged into it.
      overflow.accept_time = overflow.close_time = 0;
      overflow.SockIP.clear();
      overflow.PeerIP.clear();
      overflow.SockPort = overflow.PeerPort = 0;
      overflow_merged = 1;
    } else {
      overflow.update(t);
      overflow_merged++;
    }
    // Response totals and closed counts include every sample, whichever row it went to.
    responses += t.NumResponses;
    response_time += t.TotalResponseTime;
    if (!t.open) closed_connections++;
  }
}

void ProcessSummary::calculate_avg_vals() {
  // With a single sample the stored values are already that sample's, so no division is needed.
  if (count < 2) return;
  working_set /= count;
  private_memory /= count;
  files /= count;
  reserved_avg /= count;
}

void ProcessSummary::report(jsonOutFile *w) const {
  if (count < 2) return;
  // The interval is in the t units of run, monotonic ms. Under one second the row is dropped with
  // a log, rather than report a load from a short span.
  double interval = (double)(last_time - first_time);
  if (interval < 1000.0) {
    qv_log(QV_LOG_ERR, 0, "unexpected process summary interval, %s, %f, %u", name.c_str(), interval, count);
    return;
  }
  uint64_t cpu = qv_sum_delta(first_cpu, last_cpu);
  // Microseconds of processor time over milliseconds of wall time: / 10 is
  // percent of one processor.
  double load = (double)cpu / interval / 10.0;
  // Mean response time per response, or 0 when there were none.
  double avg_response = responses ? (double)response_time / (double)responses : 0.0;
  qv_jsonArrayOpen(w);
  qv_snap_put_n(w, 0);
  qv_snap_put_n(w, count);
  qv_snap_put_n(w, pid);
  qv_snap_put_n(w, ppid);
  qv_snap_put_e(w, name);
  qv_snap_put_e(w, cmdline);
  qv_snap_put_e(w, user);
  qv_snap_put_n(w, lib_ver);
  qv_snap_put_s(w, running ? "Running" : "Exited");
  qv_snap_put_n(w, create_time / 10);
  qv_snap_put_n(w, exit_time / 10);
  qv_snap_put_n(w, cpu);
  qv_jsonDoubleValue(w, load);
  qv_snap_put_n(w, working_set);
  qv_snap_put_n(w, private_memory);
  qv_snap_put_n(w, files);
  qv_snap_put_n(w, qv_sum_delta(first_file_read, last_file_read));
  qv_snap_put_n(w, qv_sum_delta(first_file_write, last_file_write));
  qv_snap_put_n(w, reserved_avg);
  // Distinct (creation time, TID) pairs seen over the period.
  qv_snap_put_n(w, threads.size());
  qv_snap_put_n(w, closed_connections);
  qv_snap_put_n(w, total_connections);
  qv_snap_put_n(w, qv_sum_delta(first_sock_read, last_sock_read));
  qv_snap_put_n(w, qv_sum_delta(first_sock_recv, last_sock_recv));
  qv_snap_put_n(w, qv_sum_delta(first_sock_write, last_sock_write));
  qv_snap_put_n(w, qv_sum_delta(first_sock_sends, last_sock_sends));
  qv_snap_put_n(w, response_time);
  qv_snap_put_n(w, responses);
  qv_jsonDoubleValue(w, avg_response);
  qv_snap_put_n(w, 0);
  // Connection rows come in unordered map order, with the overflow row last.
  qv_jsonArrayOpen(w);
  for (const auto &kv : connections) kv.second.report(w);
  if (has_overflow) overflow.report(w);
  qv_jsonArrayClose(w);
  // Four empty arrays fill the remaining positions of the row.
  for (int i = 0; i < 4; i++) qv_snap_put_empty_array(w);
  qv_jsonArrayClose(w);
}

void _summary_add_process(qv_process_summary_map &map, const ProcessSnapshot &s, uint64_t t, uint32_t *budget) {
  // Keyed by pid and creation time, so a reused pid becomes a new summary.
  qv_process_summary_key key((uint32_t)s.PID, s.CreateTime);
  auto it = map.find(key);
  if (it != map.end()) it->second.update_ps(s, t, budget);
  else map[key].init_ps(s, t, budget);
}

// ---- Schedule and step ------------------------------------------------------

void DataSummary::_next_summary_update() { next = qv_time_monotonic_ms_aligned(period); }

// Returns whether run should sample on this pass. Changing from period 0 to a set value starts the
// first period: the boundary is scheduled, the system summary is seeded from a fresh snapshot,
// processes and the budget are reset, and this pass is skipped. A change between nonzero periods
// reschedules only while the current boundary is still ahead.
bool DataSummary::_handle_config_change(uint64_t now) {
  uint32_t configured = (uint32_t)qv_config.get()->SummaryPeriod;
  if (period != configured) {
    qv_log(QV_LOG_INFO, 0, "SummaryPeriod changed");
    if (period == 0) {
      period = configured;
      _next_summary_update();
      SystemSnapshot snap;
      qv_system_snapshot_collect(snap);
      system.init(snap, now);
      processes.clear();
      connection_budget = QV_SUMMARY_MAX_CONNECTIONS;
      return false;
    }
    period = configured;
    if (now < next) _next_summary_update();
  }
  // A next of 0 means no period was ever started.
  if (next != 0) return true;
  qv_log(QV_LOG_INFO, 0, "do nothing");
  return false;
}

namespace {

// Writes the period's directory; false when its process file is not
// complete on the disk.
bool _write_summary_dir(const char *dir, DataSummary &sum, const SystemSnapshot &snap, uint64_t now) {
  qv_config_ptr cfg = qv_config.get();
  std::string sys_path = std::string(dir) + "s_sum.jvl";
  // The system file is written first. A failed close deletes that file but does not fail the
  // directory, whose success depends only on procsums.
  if (jsonOutFile *w = qv_openJsonOutfile(sys_path.c_str())) {
    qv_jsonOutfileUseQuotes(w, 0);
    // calc runs on the boundary snapshot just before report, because report reads the means and
    // differences it leaves.
    sum.system.calc(snap, now);
    sum.system.report(w, cfg->jvl_output);
    if (qv_closeJsonOutfile(w) != 0) unlink(sys_path.c_str());
  }
  std::string proc_path = std::string(dir) + "procsums";
  jsonOutFile *w = qv_openJsonOutfile(proc_path.c_str());
  if (!w) return false;
  qv_jsonOutfileUseQuotes(w, 0);
  qv_jsonArrayOpen(w);
  for (auto &kv : sum.processes) {
    // Turns sums into means in place, which is why sum is taken by non-const reference.
    kv.second.calculate_avg_vals();
    kv.second.report(w);
  }
  qv_jsonArrayClose(w);
  // procsums is compressed after closing. A failed close or failed compression removes it and
  // fails the whole directory.
  if (qv_closeJsonOutfile(w) != 0 || !qv_zlib_compress(proc_path.c_str())) {
    unlink(proc_path.c_str());
    return false;
  }
  // Polled-data files are added only to a directory whose procsums is complete.
  qv_polled_data_snap_jvl_create(dir);
  return true;
}

}  // namespace

void DataSummary::run(uint64_t now, ProcTree &tree, PolledProcessManager &polled) {
  qv_scope_timer timer("run");
  if (!_handle_config_change(now)) return;
  qv_config_ptr cfg = qv_config.get();
  // A step up to 16 ms before the end closes the period.
  bool due = now + 16 >= next;
  qv_process_summary_map next_map;
  uint32_t next_budget = QV_SUMMARY_MAX_CONNECTIONS;
  // Every sample goes into the current period. When the period is due, running processes also seed
  // next_map from the same sample with their own fresh budget, so the next period starts at this
  // boundary.
  auto sample = [&](ProcessSnapshot &s) {
    _summary_add_process(processes, s, now, &connection_budget);
    if (due && s.running) next_map[qv_process_summary_key((uint32_t)s.PID, s.CreateTime)].init_ps(s, now, &next_budget);
  };
  qv_processes_walk(tree, polled, sample, sample);
  // After the processes: the system totals take the stat lines they read.
  SystemSnapshot snap;
  qv_system_snapshot_collect(snap);
  system.update(snap);
  if (!due) return;

  // Directory creation is gated on disk space. When the gate declines, the period still ends and
  // its data is dropped.
  if (agent_utils::qv_should_create_data(cfg->DiskSpacePruneOld)) {
    char dir[QV_DATA_NAME_SIZE];
    std::memset(dir, 0, sizeof dir);
    qv_build_data_file_path(dir, sizeof dir);
    qv_log(QV_LOG_INFO, 0, "Populating %s", dir);
    uint64_t merged = 0;
    // Total samples merged into overflow rows across all processes, logged once per period.
    for (const auto &kv : processes) merged += kv.second.overflow_merged;
    if (merged)
      qv_log(QV_LOG_WARN, 0, "connections beyond %u merged into one row per process, %llu", QV_SUMMARY_MAX_CONNECTIONS,
             (unsigned long long)merged);
    // An empty path means no directory was built. A failed write removes the directory instead of
    // exposing it.
    if (dir[0] && _write_summary_dir(dir, *this, snap, now)) {
      qv_data_dir_expose(dir);
    } else if (dir[0]) {
      qv_log(QV_LOG_ERR, 0, "summary not exposed, %s", dir);
      qv_unlink_dir(dir);
    }
    // Counted whenever the gate allowed a directory, whether or not it was exposed.
    g_new_upload_files.fetch_add(1, std::memory_order_relaxed);
  }
  // The next period starts here. The boundary snapshot seeds the system summary, and next_map
  // replaces the processes, so exited processes drop out.
  _next_summary_update();
  system.init(snap, now);
  processes.swap(next_map);
  connection_budget = next_budget;
}

// System collection. The time of the previous collection is kept in segment
// 'X' (lastAgentShmHarvestTime), so it outlives a restarted collector thread
// and daemon. The library reads the same word: each new value renews the
// per-socket budget of new UDP peer slots. The segment is writable by every
// local user, so the word is only ever a hint: read and written atomically,
// and a value from the future gives an interval of 0, never a wrapped one.
#include "qv_system_snapshot.h"

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "qv_atomic.h"
#include "qv_config.h"
#include "qv_os_names.h"
#include "qv_os_net.h"
#include "qv_os_sys.h"
#include "qv_pd_results.h"
#include "qv_polled_process.h"
#include "qv_system_file.h"
#include "qv_time.h"
#include "qv_tlv.h"
#include "qv_version.h"

namespace {

void collect_network_devices(SystemSnapshot &snapshot) {
  int n = 0;
  qv_if_records records = qv_read_if_records(&n);
  for (int i = 0; records && i < n; ++i) {
    const qv_os::ifList &r = records.get()[i];
    if (r.address_count <= 0) continue;
    NetworkDeviceSnapshot d;
    d.Name.assign(r.name, strnlen(r.name, sizeof r.name));
    d.state = r.admin_state ? 1 : 2;
    d.Recv = r.rx_bytes;
    d.Sent = r.tx_bytes;
    d.RxErrors = r.rx_errors;
    d.TxErrors = r.tx_errors;
    d.RxDiscards = r.rx_discards;
    d.TxDiscards = r.tx_discards;
    d.RxUcastPkts = r.rx_ucast;
    d.TxUcastPkts = r.tx_ucast;
    d.RxMulticast = r.rx_mcast;
    d.TxMulticast = r.tx_mcast;
    d.RxBroadcast = r.rx_bcast;
    d.TxBroadcast = r.tx_bcast;
    snapshot.network_devices.push_back(d);
  }
}

// Microseconds since the previous system collection, and stamps this one.
uint64_t collection_interval_us() {
  uint64_t *word = qv_lastAgentShmHarvestTimeAddr();
  if (!word) return 0;
  uint64_t now = qvi_time_monotonic_100ns() / 10;
  uint64_t previous = qv_atomic_load(word);
  qv_atomic_store(word, now);
  if (previous == 0 || previous > now) return 0;
  return now - previous;
}

}  // namespace

void qv_system_snapshot_collect(SystemSnapshot &snapshot) {
  qv_config_ptr cfg = qv_config.get();
  snapshot.CollectorID = cfg->CollectorID;
  snapshot.OS = QV_OS_NAME;
  snapshot.OSType = QV_OS_TYPE;
  snapshot.HostName = cfg->hostname;
  snapshot.Version = QV_AGENT_VERSION;
  snapshot.Build = QV_AGENT_BUILD;
  qv_os_populate_disks(snapshot);
  qv_os_populate_disk_ios(snapshot);
  snapshot.Name = "SYSTEM";
  qv_os_populate_cpus(snapshot);

  qv_os::sysprocinfo info;
  // Within a collection pass the totals share its /proc listing and the
  // stat lines it has read already.
  if (qv_os::qv_proc_listing *listing = qv_pass_listing()) qv_os::qv_os_get_sysinfo(&info, *listing);
  else qv_os::qv_os_get_sysinfo(&info);
  snapshot.LoadAverage = info.load_avg;
  snapshot.ProcessCount = (uint32_t)info.proc_count;
  snapshot.ThreadCount = (uint32_t)info.lwp_count;
  snapshot.PageFaults = (uint32_t)info.major_faults;

  snapshot.ProcessorQDepth = (uint32_t)qv_os::qv_os_get_processorqdepth();
  snapshot.Memory = qv_os::qv_os_memoryUsed();
  snapshot.SwapAndPhysicalUsed = qv_os::qv_os_get_swap(false) * 1024u + snapshot.Memory;
  collect_network_devices(snapshot);
  snapshot.ReadBytes = 0;
  snapshot.WriteBytes = 0;
  uint64_t wall = qv_time_since_win_epoch_100ns();
  uint64_t unix_seconds =
      wall / QV_100NS_PER_SEC > QV_WIN_EPOCH_DIFF_SEC ? wall / QV_100NS_PER_SEC - QV_WIN_EPOCH_DIFF_SEC : 0;
  snapshot.time = std::to_string(unix_seconds);
  snapshot.Uptime = qv_os::qv_os_get_uptime();
  snapshot.CollectionDurationInUs = collection_interval_us();
}

namespace qv_collection {

void _pd_snapshot_add(std::vector<PolledDataSnapshot> &polled, const pd_results_t *result) {
  if (!result) return;
  PolledDataSnapshot row;
  row.name = result->name ? result->name : "";
  row.value = result->output ? result->output : "";
  row.ec = result->error_code;
  row.groupid = result->group_id;
  struct tm tm;
  time_t seconds = result->time.tv_sec;
  if (!gmtime_r(&seconds, &tm)) memset(&tm, 0, sizeof tm);
  char text[256];
  snprintf(text, sizeof text, "%04d:%02d:%02d:%02d:%02d:%02d:%06ld", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
           tm.tm_hour, tm.tm_min, tm.tm_sec, (long)result->time.tv_usec);
  row.collect_time = text;
  polled.push_back(std::move(row));
}

}  // namespace qv_collection

void qv_pd_and_jmx_collect(std::vector<PolledDataSnapshot> &polled, std::vector<JmxSnapshot> &jmx) {
  pd_results_t *list = pd_results_get();
  for (const pd_results_t *r = list; r; r = r->next) {
    if (!r->jmx) {
      qv_collection::_pd_snapshot_add(polled, r);
      continue;
    }
    JmxSnapshot row;
    row.name = r->name ? r->name : "";
    row.group_id = r->group_id;
    row.pid = r->pid;
    row.vm_name = r->vm_name ? r->vm_name : "";
    row.time = (uint64_t)((int64_t)r->time.tv_sec * 1000 + (int64_t)r->time.tv_usec / 1000);
    row.error_code = (int64_t)r->error_code;
    row.value = r->output ? r->output : "";
    jmx.push_back(std::move(row));
  }
  pd_results_free(list);
}

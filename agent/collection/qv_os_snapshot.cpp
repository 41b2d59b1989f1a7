// The machine readers' rows appended to the system snapshot.
#include "qv_config.h"
#include "qv_os_sys.h"
#include "qv_snapshot.h"

// Copies what the machine readers return into the system snapshot: CPU rows with whole-machine CPU
// totals, disk space and inode rows, and disk I/O time rows. Each function reads into a local,
// turns every row into one snapshot element and appends it. The functions share no state, so their
// order does not matter; calling one twice appends its rows again.
void qv_os_populate_cpus(SystemSnapshot &snapshot) {
  qv_os::qv_cpu_times times;
  qv_os::qv_os_read_cpus(&times);
  for (const qv_os::qv_cpu_row &row : times.cpus) {
    ProcessorSnapshot p;
    p.Name = row.name;
    p.IdleTime = row.idle_us;
    p.KernelTime = row.kernel_us;
    p.UserTime = row.user_us;
    snapshot.processors.push_back(p);
  }
  // The machine-wide totals are assigned rather than appended, so a second call replaces them
  // while its processor rows pile up.
  snapshot.KernelTime = times.kernel_us;
  snapshot.UserTime = times.user_us;
  snapshot.IdleTime = times.idle_us;
}

void qv_os_populate_disks(SystemSnapshot &snapshot) {
  std::vector<qv_os::qv_disk_row> rows;
  qv_os::qv_os_read_disks(agent_utils::qv_gen_disk_known, &rows);
  for (const qv_os::qv_disk_row &row : rows) {
    DiskSnapshot d;
    d.name = row.name;
    // The disk's value is the reader's avail_mib figure, copied unchanged.
    d.value = row.avail_mib;
    d.inodeMax = row.inode_max;
    d.inodeUsed = row.inode_used;
    snapshot.disks.push_back(d);
  }
}

void qv_os_populate_disk_ios(SystemSnapshot &snapshot) {
  std::vector<qv_os::qv_disk_io_row> rows;
  qv_os::qv_os_read_disk_ios(&rows);
  for (const qv_os::qv_disk_io_row &row : rows) {
    DiskIOSnapshot d;
    d.Name = row.name;
    d.IOTime = row.io_time_ms;
    d.WeightedIOTime = row.weighted_io_time_ms;
    snapshot.disk_ios.push_back(d);
  }
}

// What the daemon knows about the whole machine: run queue, swap, memory,
// uptime, load and process totals, processor times, mounted disks and their
// I/O times, and the start-up check of the processors' timestamp counter.
// Daemon only. Every reader is thread-safe and reports failure by its result
// or by leaving its output untouched.
//
// An interface name that is not a single path component is skipped before it
// reaches a /sys path. The clock check judges each pair of processors by its
// best of up to 20 tries, since moving a thread on a busy machine can take
// milliseconds; a step back fails at once, and the last processor is also
// compared with the first. It samples the processors of its affinity mask, not
// ids 0 to n - 1.
#pragma once

#include <mntent.h>
#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

struct proc_stat;

namespace qv_os {

// Disk types reported when the configuration names none.
extern const char *const QV_OS_DEFAULT_DISK_TYPES;  // "ufs vxfs zfs ext2 ext3 ext4 xfs btrfs"

// At most this many disks get an I/O row per collection.
enum { QV_OS_MAX_DISK_IOS = 127 };

struct sysprocinfo {
  char load_avg[16];      // one-minute load as text, e.g. "0.05"
  int proc_count;         // processes (numeric entries of /proc)
  int lwp_count;          // sum of their thread counts
  uint64_t major_faults;  // sum of their major page faults
};

// One processor's times in microseconds, and the sums over all of them.
struct qv_cpu_row {
  char name[32];  // "Processor%d", numbered from 0 in /proc/stat order
  uint64_t idle_us, kernel_us, user_us;
};
struct qv_cpu_times {
  std::vector<qv_cpu_row> cpus;
  uint64_t idle_us = 0, kernel_us = 0, user_us = 0;
};

// One mounted file system of a known type.
struct qv_disk_row {
  std::string name;     // mount point
  uint64_t avail_mib;   // MiB available to unprivileged users, 0 when unknown
  uint64_t inode_max;   // f_files, 0 when unknown
  uint64_t inode_used;  // f_files - f_ffree
};

// One whole disk's I/O times.
struct qv_disk_io_row {
  char name[33];
  uint64_t io_time_ms;           // time the disk was busy
  uint32_t weighted_io_time_ms;  // busy time weighted by queue length, low 32 bits
};

// The text of /proc/loadavg ("0.52 0.58 0.59 2/812 41234") into buf,
// terminated; the bytes read or -1. The live file stays open and is read
// again from its start (every second by the main loop, at every poll by the
// polled-process search); a re-rooted /proc is read as it stands.
ssize_t qv_os_read_loadavg(char *buf, size_t size);

// Samples the runnable count of /proc/loadavg into the run-queue depth; the
// main loop calls it once a second. Leaves the depth unchanged on failure.
void qv_os_monitor_kstats(void);
// The last sampled run-queue depth, 0 before the first sample.
uint64_t qv_os_get_processorqdepth(void);

// Swap from /proc/swaps in KiB: the total with `total`, else what is in use;
// 0 when unreadable.
uint64_t qv_os_get_swap(bool total);

// Used physical memory in bytes: MemTotal - MemAvailable of /proc/meminfo;
// 0 when unreadable.
uint64_t qv_os_memoryUsed(void);

// Whole seconds since boot (/proc/uptime); 0 when unreadable.
uint64_t qv_os_get_uptime(void);

// Clears *info and fills it: the one-minute load (getloadavg) and the totals
// over the processes of /proc. False (errno from opendir, totals 0) when
// /proc cannot be opened.
bool qv_os_get_sysinfo(sysprocinfo *info);

// The processes of one listing of /proc, meant to be taken once per
// collection pass and shared by everything in it that walks the processes,
// with the thread count and major faults of those whose stat line the pass
// has read already (note), so that the totals read only the others.
class qv_proc_listing {
 public:
  // Lists /proc afresh (numeric entries, pids 1 to 2^32 - 1) and forgets
  // what was noted; false (errno from opendir), with the listing empty,
  // when /proc cannot be opened.
  bool take();
  bool taken() const { return taken_; }
  bool readable() const { return readable_; }  // the last take succeeded
  // The pids, in the order /proc lists them.
  const std::vector<uint32_t> &pids() const { return pids_; }
  // The figures of one stat read of this pass; a pid outside the listing
  // is ignored.
  void note(const struct proc_stat &st);
  // The totals of qv_os_get_sysinfo over this listing: noted figures where
  // there are, the stat line read now for the other processes.
  void totals(sysprocinfo *info);

 private:
  struct counts {
    uint64_t majflt;
    uint32_t threads;
    bool noted;
  };
  std::vector<uint32_t> pids_;
  std::vector<counts> counts_;                         // by the index of the pid
  std::vector<std::pair<uint32_t, uint32_t>> by_pid_;  // pid, index; ascending
  bool taken_ = false;
  bool readable_ = false;
};

// qv_os_get_sysinfo over a listing already taken.
void qv_os_get_sysinfo(sysprocinfo *info, qv_proc_listing &listing);

// KiB available to unprivileged users on path's file system; 0 for a null
// path or a failing statvfs.
uint64_t qv_os_statfs(const char *path);

// True when `type` is one word of the blank-separated list `disk_types`
// (null: QV_OS_DEFAULT_DISK_TYPES).
bool qv_os_disk_type_known(const char *type, const char *disk_types);

// Processor times from the cpuN lines of /proc/stat; a line too short to
// hold user, nice, system and idle is skipped. Returns the number of rows;
// 0 with zero totals when /proc/stat cannot be read.
int qv_os_read_cpus(qv_cpu_times *out);

// Tells whether a file-system type is one of the disk types to report.
typedef bool (*qv_disk_type_filter)(const char *type);

// Mounted file systems (/proc/self/mounts) of the types `known` accepts
// (null: QV_OS_DEFAULT_DISK_TYPES), each mount point once. Returns the
// number of rows appended to *out.
int qv_os_read_disks(qv_disk_type_filter known, std::vector<qv_disk_row> *out);

// I/O times of whole disks (/proc/diskstats, with /sys/block telling whole
// disks from partitions; optical drives and devices without hardware are
// left out), at most QV_OS_MAX_DISK_IOS. Returns the number appended.
int qv_os_read_disk_ios(std::vector<qv_disk_io_row> *out);

// Clock rate of the first processor in whole MHz ("cpu MHz" of
// /proc/cpuinfo, else cpufreq's cpuinfo_max_freq); 0 when unknown.
uint64_t qv_os_get_clockfreq(void);

// Judges timestamps taken one after another on each processor: usable when
// they never go back and two neighbours are at most 3000000 clock cycles
// apart at `mhz` (3 ms when the rate is unknown, 0).
bool qv_os_tsc_samples_usable(const uint64_t *ns, int n, uint64_t mhz);

// The start-up clock check: clears control bit VX_CONTROL_TSC_NOGOOD of
// segment 'X' when the processors' timestamp counter is constant and agrees
// across processors, else sets it. Binds the calling thread to each
// processor it may run on in turn (pairs around the ring, each tried until
// it passes, at most 20 times) and restores its affinity mask. Returns 1
// when usable.
int qv_os_check_tsc_value(void);

// Stand-ins for interfaces nothing on this platform needs.
int qv_os_validate_library(void);                 // 0
uint64_t qv_os_get_proc_namespace_id(int pid);    // 0
int qv_os_get_proc_info_init(void);               // 1
int qv_os_get_proc_info_deinit(void);             // 1
uint64_t qv_os_get_clock_hz(void);                // 0
void qv_os_init(void);                            // nothing
char *qv_os_ctime_r(const time_t *t, char *buf);  // ctime_r

}  // namespace qv_os

// 1 and the next entry of the open mount table `fp` whose file-system type
// `known` accepts (null: the default list); 0 at the end. The entry's texts
// live in buf.
int qv_get_mount_next(FILE *fp, struct mntent *ent, char *buf, int buflen, qv_os::qv_disk_type_filter known);

// Rows of the system snapshot: one ProcessorSnapshot per processor (and the
// snapshot's KernelTime, UserTime and IdleTime), one DiskSnapshot per
// mounted file system of a configured disk type (qv_gen_disk_known), one
// DiskIOSnapshot per whole disk.
class SystemSnapshot;
void qv_os_populate_cpus(SystemSnapshot &snapshot);
void qv_os_populate_disks(SystemSnapshot &snapshot);
void qv_os_populate_disk_ios(SystemSnapshot &snapshot);

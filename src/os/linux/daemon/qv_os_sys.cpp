// Machine-wide readers on /proc and /sys. Processor times are the cpuN
// lines of /proc/stat, disks come from /proc/self/mounts with statvfs and
// /proc/diskstats, and the clock check reads /proc/cpuinfo.
#include "qv_os_sys.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "qv_os.h"
#include "qv_os_io.h"
#include "qv_os_proc_file.h"
#include "qv_os_roots.h"
#include "qv_shm_utils.h"
#include "track.h"

namespace qv_os {

const char *const QV_OS_DEFAULT_DISK_TYPES = "ufs vxfs zfs ext2 ext3 ext4 xfs btrfs";

namespace {

uint64_t g_run_queue_depth = 0;

// The value after `key` on the first line that starts with it.
bool find_u64(FILE *fp, const char *key, uint64_t *out) {
  char *line = nullptr;
  size_t cap = 0;
  size_t klen = strlen(key);
  bool found = false;
  while (!found && getline(&line, &cap, fp) > 0) {
    if (strncmp(line, key, klen) != 0) continue;
    char *end = nullptr;
    errno = 0;
    unsigned long long v = strtoull(line + klen, &end, 10);
    if (errno == 0 && end != line + klen) {
      *out = v;
      found = true;
    }
  }
  free(line);
  return found;
}

// Reads up to `max` unsigned numbers separated by blanks from p; returns
// how many were read before the first thing that is not one.
int parse_u64s(const char *p, uint64_t *vals, int max) {
  int n = 0;
  while (n < max) {
    while (*p == ' ' || *p == '\t') ++p;
    if (*p < '0' || *p > '9') break;
    char *end = nullptr;
    errno = 0;
    unsigned long long v = strtoull(p, &end, 10);
    if (errno) break;
    vals[n++] = v;
    p = end;
  }
  return n;
}

uint64_t ticks_to_us(uint64_t ticks) {
  long hz = sysconf(_SC_CLK_TCK);
  if (hz <= 0) hz = 100;
  return ticks / (uint64_t)hz * 1000000u + ticks % (uint64_t)hz * 1000000u / (uint64_t)hz;
}

}  // namespace

ssize_t qv_os_read_loadavg(char *buf, size_t size) {
  if (!buf || size == 0) return -1;
  char path[4096];
  if (!qv_os_path(path, sizeof path, qv_os_proc_root(), "/loadavg")) return -1;
  if (strcmp(qv_os_proc_root(), "/proc") != 0)
    return qv_os_read_text(path, buf, (int)(size < INT32_MAX ? size : INT32_MAX));
  static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  static int fd = -1;
  pthread_mutex_lock(&lock);
  if (fd < 0) fd = open(path, O_RDONLY | O_CLOEXEC);
  ssize_t n = -1;
  if (fd >= 0) {
    n = qv_os_read_record(fd, buf, size);
    if (n < 0) {
      // Opened afresh at the next read.
      close(fd);
      fd = -1;
    }
  }
  pthread_mutex_unlock(&lock);
  buf[n > 0 ? n : 0] = '\0';
  return n;
}

void qv_os_monitor_kstats(void) {
  // /proc/loadavg gives the count /proc/stat calls procs_running (runnable
  // of "0.52 0.58 0.59 2/812 41234") for a fraction of the kernel's work
  // and none of the reading: /proc/stat grows with processors and
  // interrupts, and this runs every second.
  char text[256];
  if (qv_os_read_loadavg(text, sizeof text) <= 0) return;
  // Parsed by hand: sscanf's scanning costs more than the read.
  const char *p = text;
  for (int field = 0; field < 3; field++) {
    while (*p == ' ') p++;
    if (!*p) return;
    while (*p && *p != ' ') p++;
  }
  while (*p == ' ') p++;
  uint64_t running = 0;
  const char *digits = p;
  for (; *p >= '0' && *p <= '9' && running < UINT32_MAX; p++) running = running * 10 + (uint64_t)(*p - '0');
  if (p == digits || *p != '/') return;
  qv_atomic_store(&g_run_queue_depth, running);
}

uint64_t qv_os_get_processorqdepth(void) { return qv_atomic_load(&g_run_queue_depth); }

uint64_t qv_os_get_swap(bool total) {
  FILE *fp = qv_os_fopen_proc("/swaps");
  if (!fp) return 0;
  char *line = nullptr;
  size_t cap = 0;
  uint64_t size_kib = 0, used_kib = 0;
  bool header = true;
  while (getline(&line, &cap, fp) > 0) {
    if (header) {
      header = false;
      continue;
    }
    unsigned long long size = 0, used = 0;
    // Filename Type Size Used Priority, sizes in KiB.
    if (sscanf(line, "%*s %*s %llu %llu", &size, &used) != 2) break;
    size_kib += size;
    used_kib += used;
  }
  free(line);
  fclose(fp);
  return total ? size_kib : used_kib;
}

uint64_t qv_os_memoryUsed(void) {
  FILE *fp = qv_os_fopen_proc("/meminfo");
  if (!fp) return 0;
  uint64_t total = 0, avail = 0;
  bool ok = find_u64(fp, "MemTotal:", &total);
  rewind(fp);
  ok = ok && find_u64(fp, "MemAvailable:", &avail);
  fclose(fp);
  if (!ok || avail > total) return 0;
  return (total - avail) * 1024u;
}

uint64_t qv_os_get_uptime(void) {
  char path[4096];
  char text[128];
  if (!qv_os_path(path, sizeof path, qv_os_proc_root(), "/uptime")) return 0;
  if (qv_os_read_text(path, text, sizeof text) <= 0) return 0;
  uint64_t secs = 0;
  return parse_u64s(text, &secs, 1) == 1 ? secs : 0;
}

namespace {

void load_average(sysprocinfo *info) {
  double load[1];
  if (getloadavg(load, 1) == 1) snprintf(info->load_avg, sizeof info->load_avg, "%.2f", load[0]);
}

}  // namespace

bool qv_proc_listing::take() {
  pids_.clear();
  counts_.clear();
  by_pid_.clear();
  taken_ = true;
  readable_ = false;
  DIR *dir = opendir(qv_os_proc_root());
  if (!dir) return false;
  readable_ = true;
  while (struct dirent *e = readdir(dir)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    char *end = nullptr;
    unsigned long long v = strtoull(e->d_name, &end, 10);
    if (*end != '\0' || v == 0 || v > 0xFFFFFFFFull) continue;
    pids_.push_back((uint32_t)v);
  }
  closedir(dir);
  by_pid_.reserve(pids_.size());
  for (size_t i = 0; i < pids_.size(); i++) by_pid_.emplace_back(pids_[i], (uint32_t)i);
  std::sort(by_pid_.begin(), by_pid_.end());
  counts_.assign(pids_.size(), counts{0, 0, false});
  return true;
}

void qv_proc_listing::note(const proc_stat &st) {
  if (st.pid <= 0) return;
  auto it = std::lower_bound(by_pid_.begin(), by_pid_.end(), std::make_pair((uint32_t)st.pid, (uint32_t)0));
  if (it == by_pid_.end() || it->first != (uint32_t)st.pid) return;
  counts &c = counts_[it->second];
  c.majflt = st.majflt;
  c.threads = (uint32_t)st.num_threads;
  c.noted = true;
}

void qv_proc_listing::totals(sysprocinfo *info) {
  info->proc_count = (int)pids_.size();
  for (size_t i = 0; i < pids_.size(); i++) {
    if (!counts_[i].noted) {
      // The stat line alone holds both totals.
      char path[4096];
      proc_stat st;
      memset(&st, 0, sizeof st);
      if (!qv_os_path(path, sizeof path, qv_os_proc_root(), "/%u/stat", (unsigned)pids_[i]) ||
          !qv_os_read_stat_file(path, &st))
        continue;
      counts_[i] = counts{st.majflt, (uint32_t)st.num_threads, true};
    }
    info->lwp_count += (int)counts_[i].threads;
    info->major_faults += counts_[i].majflt;
  }
}

bool qv_os_get_sysinfo(sysprocinfo *info) {
  if (!info) return false;
  memset(info, 0, sizeof *info);
  load_average(info);
  qv_proc_listing listing;
  if (!listing.take()) return false;
  listing.totals(info);
  return true;
}

void qv_os_get_sysinfo(sysprocinfo *info, qv_proc_listing &listing) {
  if (!info) return;
  memset(info, 0, sizeof *info);
  load_average(info);
  listing.totals(info);
}

uint64_t qv_os_statfs(const char *path) {
  if (!path) return 0;
  struct statvfs vfs;
  if (statvfs(path, &vfs) != 0) return 0;
  return (uint64_t)vfs.f_bavail * vfs.f_frsize / 1024u;
}

bool qv_os_disk_type_known(const char *type, const char *disk_types) {
  if (!type || !type[0]) return false;
  if (!disk_types) disk_types = QV_OS_DEFAULT_DISK_TYPES;
  size_t tlen = strlen(type);
  const char *p = disk_types;
  while (*p) {
    while (*p == ' ' || *p == '\t' || *p == ',') ++p;
    const char *w = p;
    while (*p && *p != ' ' && *p != '\t' && *p != ',') ++p;
    if ((size_t)(p - w) == tlen && strncmp(w, type, tlen) == 0) return true;
  }
  return false;
}

int qv_os_read_cpus(qv_cpu_times *out) {
  if (!out) return 0;
  FILE *fp = qv_os_fopen_proc("/stat");
  if (!fp) return 0;
  char *line = nullptr;
  size_t cap = 0;
  int rows = 0;
  while (getline(&line, &cap, fp) > 0) {
    // "cpuN user nice system idle iowait irq softirq steal ...", in ticks;
    // the summary line "cpu " has no number.
    if (strncmp(line, "cpu", 3) != 0 || line[3] < '0' || line[3] > '9') continue;
    const char *p = line + 3;
    while (*p >= '0' && *p <= '9') ++p;
    if (*p != ' ') continue;
    uint64_t v[7] = {0, 0, 0, 0, 0, 0, 0};
    int n = parse_u64s(p, v, 7);
    if (n < 4) continue;
    // iowait is idle time, as the older kernels count it; interrupts are
    // kernel time.
    uint64_t user = v[0] + v[1];
    uint64_t kernel = v[2] + v[5] + v[6];
    uint64_t idle = v[3] + v[4];
    qv_cpu_row row;
    memset(&row, 0, sizeof row);
    snprintf(row.name, sizeof row.name, "Processor%d", rows);
    row.idle_us = ticks_to_us(idle);
    row.kernel_us = ticks_to_us(kernel);
    row.user_us = ticks_to_us(user);
    out->cpus.push_back(row);
    out->idle_us += row.idle_us;
    out->kernel_us += row.kernel_us;
    out->user_us += row.user_us;
    ++rows;
  }
  free(line);
  fclose(fp);
  return rows;
}

int qv_os_read_disks(qv_disk_type_filter known, std::vector<qv_disk_row> *out) {
  if (!out) return 0;
  FILE *fp = qv_os_fopen_proc("/self/mounts");
  if (!fp) return 0;
  std::set<std::string> seen;
  int rows = 0;
  char buf[8192];
  struct mntent ent;
  while (qv_get_mount_next(fp, &ent, buf, sizeof buf, known)) {
    if (!seen.insert(ent.mnt_dir).second) continue;
    qv_disk_row row{ent.mnt_dir, 0, 0, 0};
    struct statvfs vfs;
    if (statvfs(ent.mnt_dir, &vfs) == 0) {
      row.avail_mib = (uint64_t)vfs.f_bavail * vfs.f_frsize / (1024u * 1024u);
      row.inode_max = vfs.f_files;
      row.inode_used = vfs.f_files >= vfs.f_ffree ? vfs.f_files - vfs.f_ffree : 0;
    }
    out->push_back(row);
    ++rows;
  }
  fclose(fp);
  return rows;
}

namespace {

// A whole disk with hardware behind it: /sys/block/<name>/device exists,
// and its SCSI type is not 5 (an optical drive).
bool whole_disk(const char *name) {
  if (!name[0] || strchr(name, '/') || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return false;
  char path[4096];
  struct stat st;
  if (!qv_os_path(path, sizeof path, qv_os_sys_root(), "/block/%s/device", name)) return false;
  if (stat(path, &st) != 0) return false;
  char text[16];
  if (!qv_os_path(path, sizeof path, qv_os_sys_root(), "/block/%s/device/type", name)) return false;
  if (qv_os_read_text(path, text, sizeof text) > 0 && atoi(text) == 5) return false;
  return true;
}

}  // namespace

int qv_os_read_disk_ios(std::vector<qv_disk_io_row> *out) {
  if (!out) return 0;
  FILE *fp = qv_os_fopen_proc("/diskstats");
  if (!fp) return 0;
  char *line = nullptr;
  size_t cap = 0;
  int rows = 0;
  while (rows < QV_OS_MAX_DISK_IOS && getline(&line, &cap, fp) > 0) {
    // major minor name, then at least 11 counters; io_ticks and
    // time_in_queue are the 10th and 11th (kernels add discard and flush
    // counters after them).
    unsigned major = 0, minor = 0;
    char name[64];
    int used = 0;
    if (sscanf(line, "%u %u %63s %n", &major, &minor, name, &used) != 3) continue;
    uint64_t v[11];
    if (parse_u64s(line + used, v, 11) < 11) continue;
    // A cut name would name another disk.
    size_t len = strlen(name);
    if (len >= sizeof(((qv_disk_io_row *)nullptr)->name) || !whole_disk(name)) continue;
    qv_disk_io_row row;
    memset(&row, 0, sizeof row);
    memcpy(row.name, name, len + 1);
    row.io_time_ms = v[9];
    row.weighted_io_time_ms = (uint32_t)v[10];
    out->push_back(row);
    ++rows;
  }
  free(line);
  fclose(fp);
  return rows;
}

uint64_t qv_os_get_clockfreq(void) {
  FILE *fp = qv_os_fopen_proc("/cpuinfo");
  if (fp) {
    char *line = nullptr;
    size_t cap = 0;
    double mhz = -1;
    while (getline(&line, &cap, fp) > 0) {
      // Only the first processor's line counts.
      if (strncmp(line, "cpu MHz", 7) == 0) {
        const char *colon = strchr(line, ':');
        if (colon && sscanf(colon + 1, "%lf", &mhz) != 1) mhz = -1;
        break;
      }
    }
    free(line);
    fclose(fp);
    if (mhz >= 1 && mhz < 1e6) return (uint64_t)(mhz + 0.5);
  }
  char path[4096];
  char text[64];
  if (qv_os_path(path, sizeof path, qv_os_sys_root(), "/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq") &&
      qv_os_read_text(path, text, sizeof text) > 0) {
    uint64_t khz = 0;
    if (parse_u64s(text, &khz, 1) == 1) return (khz + 500) / 1000;
  }
  return 0;
}

bool qv_os_tsc_samples_usable(const uint64_t *ns, int n, uint64_t mhz) {
  const uint64_t max_cycles = 3000000;
  for (int i = 1; i < n; ++i) {
    if (ns[i] < ns[i - 1]) return false;
    uint64_t d = ns[i] - ns[i - 1];
    // d ns at mhz MHz is d * mhz / 1000 cycles; with an unknown rate the
    // bound is 3 ms.
    if (mhz == 0 ? d > max_cycles : d > max_cycles * 1000 / mhz) return false;
  }
  return true;
}

namespace {

bool constant_tsc(void) {
  FILE *fp = qv_os_fopen_proc("/cpuinfo");
  if (!fp) return false;
  char *line = nullptr;
  size_t cap = 0;
  bool found = false;
  while (!found && getline(&line, &cap, fp) > 0) {
    if (strncmp(line, "flags", 5) != 0) continue;
    char *save = nullptr;
    char *colon = strchr(line, ':');
    for (char *tok = strtok_r(colon ? colon + 1 : line, " \t\n", &save); tok; tok = strtok_r(nullptr, " \t\n", &save)) {
      if (strcmp(tok, "constant_tsc") == 0) found = true;
    }
    break;
  }
  free(line);
  fclose(fp);
  return found;
}

uint64_t monotonic_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

bool bind_to(int cpu) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  return sched_setaffinity(0, sizeof one, &one) == 0;
}

// A timestamp on `from`, then one on `to`. The time between them is the
// clock's difference between the two processors plus however long the
// move took, and a busy machine can take milliseconds to move a thread; so
// the pair is tried again, and judged by its best try. A step back is never
// a slow move and fails at once.
bool pair_agrees(int from, int to, uint64_t mhz) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (!bind_to(from)) return true;  // went offline: nothing to compare
    uint64_t s[2];
    s[0] = monotonic_ns();
    if (!bind_to(to)) return true;
    s[1] = monotonic_ns();
    if (s[1] < s[0]) return false;
    if (qv_os_tsc_samples_usable(s, 2, mhz)) return true;
    struct timespec pause = {0, 10000};
    nanosleep(&pause, nullptr);
  }
  return false;
}

}  // namespace

int qv_os_check_tsc_value(void) {
  bool usable = false;
  if (constant_tsc()) {
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    cpu_set_t saved;
    CPU_ZERO(&saved);
    if (online <= 1) {
      usable = true;
    } else if (sched_getaffinity(0, sizeof saved, &saved) == 0) {
      uint64_t mhz = qv_os_get_clockfreq();
      std::vector<int> cpus;
      for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &saved)) cpus.push_back(cpu);
      }
      // Each processor against the next, and the last against the first:
      // a processor whose clock runs ahead shows as a step back somewhere
      // around the ring.
      usable = true;
      for (size_t i = 0; usable && cpus.size() > 1 && i < cpus.size(); ++i) {
        usable = pair_agrees(cpus[i], cpus[(i + 1) % cpus.size()], mhz);
      }
      // Never leave the daemon (or what it starts) bound to one processor.
      sched_setaffinity(0, sizeof saved, &saved);
    }
  }
  qv_setFeatureBit(VX_CONTROL_TSC_NOGOOD, usable ? 0 : 1);
  return usable ? 1 : 0;
}

int qv_os_validate_library(void) { return 0; }
uint64_t qv_os_get_proc_namespace_id(int) { return 0; }
int qv_os_get_proc_info_init(void) { return 1; }
int qv_os_get_proc_info_deinit(void) { return 1; }
uint64_t qv_os_get_clock_hz(void) { return 0; }
void qv_os_init(void) {}
char *qv_os_ctime_r(const time_t *t, char *buf) { return ctime_r(t, buf); }

}  // namespace qv_os

int qv_get_mount_next(FILE *fp, struct mntent *ent, char *buf, int buflen, qv_os::qv_disk_type_filter known) {
  if (!fp || !ent || !buf || buflen <= 0) return 0;
  while (getmntent_r(fp, ent, buf, buflen)) {
    bool wanted = known ? known(ent->mnt_type) : qv_os::qv_os_disk_type_known(ent->mnt_type, nullptr);
    if (wanted) return 1;
  }
  return 0;
}

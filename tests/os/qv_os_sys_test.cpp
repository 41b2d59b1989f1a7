// Machine-wide readers: fixture /proc and /sys trees for malformed input,
// and the live machine compared with df, free and nproc.
#include "qv_os_sys.h"

#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qv_config.h"
#include "qv_os.h"
#include "qv_os_roots.h"
#include "qv_shm_utils.h"
#include "qv_snapshot.h"
#include "test_support.h"

using namespace qv_os;
using tavrix_test::run;
using tavrix_test::TempDir;
using tavrix_test::write_file;

namespace {

// A fixture tree with proc/ and sys/ below a temporary directory; the
// readers look there while the object lives.
class Fixture {
 public:
  Fixture() {
    mkdir((tmp_ / "proc").c_str(), 0755);
    mkdir((tmp_ / "sys").c_str(), 0755);
    proc_ = tmp_ / "proc";
    sys_ = tmp_ / "sys";
    qv_os_set_roots(proc_.c_str(), sys_.c_str());
  }
  ~Fixture() { qv_os_set_roots(nullptr, nullptr); }
  // Writes rel (below the temporary directory), making its directories.
  void put(const std::string &rel, const std::string &content) {
    std::string path = tmp_ / rel;
    for (size_t p = path.find('/', tmp_.path().size() + 1); p != std::string::npos; p = path.find('/', p + 1)) {
      mkdir(path.substr(0, p).c_str(), 0755);
    }
    ASSERT_TRUE(write_file(path, content)) << path;
  }
  void dir(const std::string &rel) { put(rel + "/.keep", ""); }
  std::string path(const std::string &rel) const { return tmp_ / rel; }

 private:
  TempDir tmp_;
  std::string proc_, sys_;
};

uint64_t tick_us() { return 1000000u / (uint64_t)sysconf(_SC_CLK_TCK); }

TEST(Cpus, CpuLinesOfProcStat) {
  struct Case {
    const char *what;
    const char *stat;
    int rows;
    uint64_t user, kernel, idle;  // ticks, summed
  } cases[] = {
      {"two processors", "cpu  9 9 9 9\ncpu0 1 2 3 4 5 6 7 8\ncpu1 10 20 30 40 0 0 0 0\nintr 1 2\n", 2, 33, 46, 49},
      {"truncated line skipped", "cpu0 1 2 3 4\ncpu1 10 20\ncpu2 1 1 1 1\n", 2, 5, 4, 5},
      {"old kernel, four columns", "cpu0 1 1 1 1\n", 1, 2, 1, 1},
      {"garbage", "cpuX 1 2 3 4\ncpu 1 2 3 4\ncpu7x 1 2 3 4\n", 0, 0, 0, 0},
      {"empty file", "", 0, 0, 0, 0},
  };
  for (const Case &c : cases) {
    Fixture f;
    f.put("proc/stat", c.stat);
    qv_cpu_times t;
    EXPECT_EQ(qv_os_read_cpus(&t), c.rows) << c.what;
    ASSERT_EQ(t.cpus.size(), (size_t)c.rows) << c.what;
    for (int i = 0; i < c.rows; ++i) EXPECT_EQ(std::string(t.cpus[i].name), "Processor" + std::to_string(i));
    EXPECT_EQ(t.user_us, c.user * tick_us()) << c.what;
    EXPECT_EQ(t.kernel_us, c.kernel * tick_us()) << c.what;
    EXPECT_EQ(t.idle_us, c.idle * tick_us()) << c.what;
  }
  Fixture missing;
  qv_cpu_times t;
  EXPECT_EQ(qv_os_read_cpus(&t), 0);
  EXPECT_EQ(t.user_us + t.kernel_us + t.idle_us, 0u);
}

TEST(Cpus, LiveCountMatchesNproc) {
  qv_cpu_times t;
  int rows = qv_os_read_cpus(&t);
  EXPECT_EQ(rows, sysconf(_SC_NPROCESSORS_ONLN));
  EXPECT_LE(std::stoi(run({"nproc"}).out), rows);
  EXPECT_GT(t.idle_us + t.user_us + t.kernel_us, 0u);
}

// A stat line with the given thread count (field 20) and major faults
// (field 12).
std::string stat_line(int pid, int threads, int majflt) {
  std::string line = std::to_string(pid) + " (app) S";
  for (int i = 4; i <= 44; i++) line += " " + std::to_string(i == 20 ? threads : i == 12 ? majflt : 1);
  return line + "\n";
}

// One listing shared by a pass: the totals take what the pass noted from
// its own stat reads and read the stat line of the other processes only.
TEST(ProcListing, TotalsTakeNotedFiguresAndReadTheRest) {
  Fixture f;
  f.put("proc/300/stat", stat_line(300, 4, 40));
  f.put("proc/7/stat", stat_line(7, 1, 10));
  f.put("proc/12/stat", stat_line(12, 2, 20));
  f.dir("proc/self");
  f.dir("proc/12abc");
  f.dir("proc/0");
  f.dir("proc/99999999999");
  sysprocinfo whole;
  ASSERT_TRUE(qv_os_get_sysinfo(&whole));

  qv_proc_listing listing;
  ASSERT_TRUE(listing.take());
  EXPECT_EQ(std::set<uint32_t>(listing.pids().begin(), listing.pids().end()), (std::set<uint32_t>{7, 12, 300}));
  EXPECT_EQ(listing.pids().size(), 3u);
  sysprocinfo shared;
  qv_os_get_sysinfo(&shared, listing);
  EXPECT_EQ(shared.proc_count, whole.proc_count);
  EXPECT_EQ(shared.lwp_count, whole.lwp_count);
  EXPECT_EQ(shared.major_faults, whole.major_faults);
  EXPECT_EQ(whole.proc_count, 3);
  EXPECT_EQ(whole.lwp_count, 7);
  EXPECT_EQ(whole.major_faults, 70u);

  struct Case {
    const char *what;
    int note_pid, threads, majflt;
    const char *remove;  // stat file gone after the listing, or null
    int lwp;
    uint64_t faults;
  } cases[] = {
      {"noted figures stand for the file", 12, 9, 90, nullptr, 14, 140},
      {"a pid the listing lacks is ignored", 8, 50, 500, nullptr, 7, 70},
      {"a process gone since is counted with nothing", 0, 0, 0, "proc/300/stat", 3, 30},
      {"a noted process is never read again", 300, 4, 40, "proc/300/stat", 7, 70},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    f.put("proc/300/stat", stat_line(300, 4, 40));
    ASSERT_TRUE(listing.take());
    if (c.note_pid) {
      proc_stat st;
      memset(&st, 0, sizeof st);
      st.pid = c.note_pid;
      st.num_threads = c.threads;
      st.majflt = (uint64_t)c.majflt;
      listing.note(st);
    }
    if (c.remove) unlink(f.path(c.remove).c_str());
    sysprocinfo info;
    qv_os_get_sysinfo(&info, listing);
    EXPECT_EQ(info.proc_count, 3);
    EXPECT_EQ(info.lwp_count, c.lwp);
    EXPECT_EQ(info.major_faults, c.faults);
  }
}

// The runnable count of /proc/loadavg; a file that does not give one, or
// none at all, leaves the last depth.
TEST(RunQueue, SamplesTheRunnableCount) {
  Fixture f;
  struct Case {
    const char *loadavg;  // null: no file
    uint64_t depth;
  } cases[] = {
      {"0.52 0.58 0.59 5/812 41234\n", 5}, {"0.52 0.58 0.59\n", 5},
      {"0.00 0.00 0.00 12/90 7\n", 12},    {nullptr, 12},
      {"0.00 0.00 0.00 x/90 7\n", 12},     {"0.00 0.00 0.00 3 90 7\n", 12},
      {"0.00 0.00 0.00 /90 7\n", 12},      {"0.00  0.00 0.00 1/90 7\n", 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.loadavg ? c.loadavg : "no file");
    if (c.loadavg) f.put("proc/loadavg", c.loadavg);
    else unlink(f.path("proc/loadavg").c_str());
    qv_os_monitor_kstats();
    EXPECT_EQ(qv_os_get_processorqdepth(), c.depth);
  }
}

// Descriptors of this process open on path.
int held(const char *path) {
  return tavrix_test::own_descriptors([&](const std::string &, const std::string &target) { return target == path; });
}

// The live /proc/loadavg stays open from read to read (one descriptor) and
// gives its current text each time; a re-rooted /proc is read as it
// stands, also between live reads; a short buffer is cut and terminated.
TEST(RunQueue, LiveLoadKeptOpenFixtureReadAsItStands) {
  char text[256];
  auto live = [&] {
    ASSERT_GT(qv_os_read_loadavg(text, sizeof text), 0);
    unsigned runnable = 0, threads = 0, last = 0;
    EXPECT_EQ(sscanf(text, "%*s %*s %*s %u/%u %u", &runnable, &threads, &last), 3) << text;
    EXPECT_GE(threads, 1u);
  };
  for (int i = 0; i < 3; ++i) live();
  EXPECT_EQ(held("/proc/loadavg"), 1);
  {
    Fixture f;
    f.put("proc/loadavg", "0.00 0.00 0.00 7/90 77\n");
    EXPECT_EQ(qv_os_read_loadavg(text, sizeof text), 23);
    EXPECT_STREQ(text, "0.00 0.00 0.00 7/90 77\n");
    f.put("proc/loadavg", "0.10 0.00 0.00 8/91 78\n");
    qv_os_read_loadavg(text, sizeof text);
    EXPECT_STREQ(text, "0.10 0.00 0.00 8/91 78\n");
  }
  live();
  char small[5];
  EXPECT_EQ(qv_os_read_loadavg(small, sizeof small), 4);
  EXPECT_EQ(strlen(small), 4u);
  EXPECT_EQ(held("/proc/loadavg"), 1);
}

TEST(Memory, SwapMeminfoUptimeFixtures) {
  struct Case {
    const char *swaps;
    uint64_t total, used;
  } swaps[] = {
      {"Filename Type Size Used Priority\n/dev/a partition 1048576 262144 -2\n/swapfile file 1024 0 -3\n", 1049600,
       262144},
      {"Filename Type Size Used Priority\n", 0, 0},
      {"Filename Type Size Used Priority\n/dev/a partition 100 10 -2\nbroken\n/dev/b partition 5 5 -1\n", 100, 10},
  };
  for (const auto &c : swaps) {
    Fixture f;
    f.put("proc/swaps", c.swaps);
    EXPECT_EQ(qv_os_get_swap(true), c.total) << c.swaps;
    EXPECT_EQ(qv_os_get_swap(false), c.used) << c.swaps;
  }
  struct MemCase {
    const char *meminfo;
    uint64_t used;
  } mems[] = {
      {"MemTotal:     1000 kB\nMemFree:  100 kB\nMemAvailable:   400 kB\n", 600 * 1024},
      {"MemTotal:     1000 kB\nMemFree:  100 kB\n", 0},
      {"MemTotal:     100 kB\nMemAvailable:   400 kB\n", 0},
  };
  for (const auto &c : mems) {
    Fixture f;
    f.put("proc/meminfo", c.meminfo);
    EXPECT_EQ(qv_os_memoryUsed(), c.used) << c.meminfo;
  }
  Fixture f;
  EXPECT_EQ(qv_os_get_swap(true), 0u);
  EXPECT_EQ(qv_os_memoryUsed(), 0u);
  EXPECT_EQ(qv_os_get_uptime(), 0u);
  f.put("proc/uptime", "12345.67 999.10\n");
  EXPECT_EQ(qv_os_get_uptime(), 12345u);
}

// "used" of `free -b` (total - available), or 0.
uint64_t free_used() {
  std::string out = run({"free", "-b"}).out;
  size_t at = out.find("Mem:");
  if (at == std::string::npos) return 0;
  unsigned long long total = 0, used = 0;
  sscanf(out.c_str() + at + 4, "%llu %llu", &total, &used);
  return used;
}

TEST(Memory, LiveMatchesFree) {
  uint64_t ours = qv_os_memoryUsed();
  uint64_t theirs = free_used();
  ASSERT_GT(theirs, 0u);
  uint64_t diff = ours > theirs ? ours - theirs : theirs - ours;
  EXPECT_LT(diff, 256u << 20) << ours << " vs " << theirs;
  EXPECT_GT(qv_os_get_uptime(), 0u);
  uint64_t swap_total = qv_os_get_swap(true);
  EXPECT_LE(qv_os_get_swap(false), swap_total);
}

TEST(Disks, TypeList) {
  struct Case {
    const char *type;
    const char *list;
    bool known;
  } cases[] = {
      {"ext4", nullptr, true},   {"btrfs", nullptr, true},   {"zfs", nullptr, true},
      {"tmpfs", nullptr, false}, {"ext", nullptr, false},    {"", nullptr, false},
      {"nfs", "ufs nfs", true},  {"ext4", "ufs nfs", false}, {"xfs", "ext4,xfs", true},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(qv_os_disk_type_known(c.type, c.list), c.known) << c.type << " in " << (c.list ? c.list : "default");
  }
}

// avail (MiB, rounded up by df), itotal and iused of `df` for a path.
bool df(const std::string &path, uint64_t *avail, uint64_t *itotal, uint64_t *iused) {
  tavrix_test::RunResult r = run({"df", "-B1M", "--output=avail,itotal,iused", path});
  size_t nl = r.out.find('\n');
  if (r.status != 0 || nl == std::string::npos) return false;
  unsigned long long a = 0, t = 0, u = 0;
  if (sscanf(r.out.c_str() + nl + 1, "%llu %llu %llu", &a, &t, &u) != 3) return false;
  *avail = a;
  *itotal = t;
  *iused = u;
  return true;
}

// Why `row` and df disagree, or empty when they agree.
std::string unlike_df(const qv_disk_row &row) {
  uint64_t avail = 0, itotal = 0, iused = 0;
  if (!df(row.name, &avail, &itotal, &iused)) return "df failed";
  uint64_t inode_diff = row.inode_used > iused ? row.inode_used - iused : iused - row.inode_used;
  if (row.avail_mib <= avail && row.avail_mib + 64 >= avail && row.inode_max == itotal && inode_diff <= 100) return "";
  return "avail " + std::to_string(row.avail_mib) + " MiB, df " + std::to_string(avail) + "; inodes " +
         std::to_string(row.inode_max) + "/" + std::to_string(row.inode_used) + ", df " + std::to_string(itotal) + "/" +
         std::to_string(iused);
}

// The row and df are read at two moments, and the rest of the suite creates
// and deletes files in between, on these very file systems; so a mismatch is
// read again (the row, then df right after it) for a while, and only a
// mismatch that persists counts.
void expect_like_df(const qv_disk_row &first) {
  std::string why = unlike_df(first);
  if (!why.empty()) {
    tavrix_test::wait_until(
        [&] {
          std::vector<qv_disk_row> rows;
          qv_os_read_disks(nullptr, &rows);
          const qv_disk_row *again = nullptr;
          for (const qv_disk_row &r : rows) {
            if (r.name == first.name) again = &r;
          }
          if (!again) return true;  // gone: the last mismatch stands
          why = unlike_df(*again);
          return why.empty();
        },
        10);
  }
  EXPECT_EQ(why, "") << first.name;
}

TEST(Disks, MountTableFixture) {
  Fixture f;
  f.dir("m1");
  f.dir("with space");
  std::string m1 = f.path("m1");
  std::string spaced = f.path("with\\040space");
  f.put("proc/self/mounts", "/dev/a " + m1 + " ext4 rw 0 0\n" +                 //
                                "/dev/b " + m1 + " ext4 rw 0 0\n" +             // same mount point again
                                "tmpfs " + f.path("m1") + "x tmpfs rw 0 0\n" +  // not a disk type
                                "/dev/c " + spaced + " xfs rw 0 0\n" +          //
                                "/dev/d /nonexistent/tavrix btrfs rw 0 0\n");
  std::vector<qv_disk_row> rows;
  ASSERT_EQ(qv_os_read_disks(nullptr, &rows), 3);
  EXPECT_EQ(rows[0].name, m1);
  EXPECT_EQ(rows[1].name, f.path("with space"));
  EXPECT_EQ(rows[2].name, "/nonexistent/tavrix");
  expect_like_df(rows[0]);
  expect_like_df(rows[1]);
  EXPECT_EQ(rows[2].avail_mib + rows[2].inode_max + rows[2].inode_used, 0u);
  // Only the configured types.
  rows.clear();
  EXPECT_EQ(qv_os_read_disks([](const char *type) { return strcmp(type, "xfs") == 0; }, &rows), 1);
  EXPECT_EQ(qv_os_statfs(nullptr), 0u);
  EXPECT_EQ(qv_os_statfs("/nonexistent/tavrix"), 0u);
  // statfs first, df after it: space freed in between shows as more in df,
  // never less, unless space was taken in between, which is read again.
  bool df_ran = true;
  EXPECT_TRUE(tavrix_test::wait_until(
      [&] {
        uint64_t kib = qv_os_statfs(m1.c_str());
        uint64_t avail = 0, itotal = 0, iused = 0;
        df_ran = df(m1, &avail, &itotal, &iused);
        return !df_ran || kib / 1024 <= avail;
      },
      10));
  EXPECT_TRUE(df_ran);
}

// Every mount point of a default disk type that df lists (bind mounts too)
// is read exactly once, and each row agrees with df.
TEST(Disks, LiveMountsMatchDf) {
  std::vector<std::string> argv = {"df", "-a", "--output=target"};
  for (const char *type : {"ufs", "vxfs", "zfs", "ext2", "ext3", "ext4", "xfs", "btrfs"}) {
    argv.push_back("-t");
    argv.push_back(type);
  }
  tavrix_test::RunResult r = run(argv);
  std::set<std::string> want;
  std::istringstream lines(r.out);
  std::string line;
  for (std::getline(lines, line); std::getline(lines, line);) {  // after the header
    while (!line.empty() && line.back() == ' ') line.pop_back();
    if (!line.empty()) want.insert(line);
  }
  if (want.empty()) GTEST_SKIP() << "no file system of a disk type is mounted here: " << r.err;

  std::vector<qv_disk_row> rows;
  int n = qv_os_read_disks(nullptr, &rows);
  EXPECT_EQ(n, static_cast<int>(rows.size()));
  std::set<std::string> got;
  for (const qv_disk_row &row : rows) {
    EXPECT_TRUE(got.insert(row.name).second) << row.name << " read twice";
    expect_like_df(row);
  }
  EXPECT_EQ(got, want);
}

TEST(DiskIO, DiskstatsFixture) {
  Fixture f;
  for (const char *d : {"sda", "nvme0n1", "vdb", "sr0", "sdz"}) f.dir(std::string("sys/block/") + d + "/device");
  f.put("sys/block/sr0/device/type", "5\n");
  f.put("sys/block/sda/device/type", "0\n");
  f.dir("sys/block/loop0");  // no hardware behind it
  f.put("proc/diskstats",
        // 14 fields
        "   8       0 sda 1 2 3 4 5 6 7 8 9 1000 2000\n"
        "   8       1 sda1 1 2 3 4 5 6 7 8 9 10 11\n"
        // 18 fields
        " 259       0 nvme0n1 1 2 3 4 5 6 7 8 9 1100 2100 12 13 14 15\n"
        // 20 fields, a weighted time past 32 bits
        " 252      16 vdb 1 2 3 4 5 6 7 8 9 1200 4294967297 12 13 14 15 16 17\n"
        "  11       0 sr0 1 2 3 4 5 6 7 8 9 10 11\n"
        "   7       0 loop0 1 2 3 4 5 6 7 8 9 10 11\n"
        // too short
        "   8     400 sdz 1 2 3 4\n"
        "garbage\n");
  std::vector<qv_disk_io_row> rows;
  ASSERT_EQ(qv_os_read_disk_ios(&rows), 3);
  struct Want {
    const char *name;
    uint64_t io;
    uint32_t weighted;
  } want[] = {{"sda", 1000, 2000}, {"nvme0n1", 1100, 2100}, {"vdb", 1200, 1}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_STREQ(rows[i].name, want[i].name);
    EXPECT_EQ(rows[i].io_time_ms, want[i].io);
    EXPECT_EQ(rows[i].weighted_io_time_ms, want[i].weighted);
  }
}

TEST(DiskIO, AtMost127Disks) {
  Fixture f;
  std::string stats;
  for (int i = 0; i < 130; ++i) {
    std::string name = "sd" + std::to_string(i);
    f.dir("sys/block/" + name + "/device");
    stats += "8 " + std::to_string(i) + " " + name + " 1 2 3 4 5 6 7 8 9 10 11\n";
  }
  f.put("proc/diskstats", stats);
  std::vector<qv_disk_io_row> rows;
  EXPECT_EQ(qv_os_read_disk_ios(&rows), 127);
  EXPECT_STREQ(rows.back().name, "sd126");
}

TEST(Clock, RateFromCpuinfoOrCpufreq) {
  struct Case {
    const char *what;
    const char *cpuinfo;   // null: no file
    const char *max_freq;  // null: no file
    uint64_t mhz;
  } cases[] = {
      {"cpu MHz", "processor : 0\ncpu MHz\t\t: 2100.000\nprocessor : 1\ncpu MHz : 800.0\n", nullptr, 2100},
      {"rounded", "cpu MHz : 2399.6\n", nullptr, 2400},
      {"rate of 0", "cpu MHz : 0.000\n", nullptr, 0},
      {"rate of 0, cpufreq", "cpu MHz : 0.000\n", "3400000\n", 3400},
      {"no MHz line, cpufreq", "processor : 0\n", "2600000\n", 2600},
      {"nothing", nullptr, nullptr, 0},
      {"malformed", "cpu MHz : fast\n", "x\n", 0},
  };
  for (const Case &c : cases) {
    Fixture f;
    if (c.cpuinfo) f.put("proc/cpuinfo", c.cpuinfo);
    if (c.max_freq) f.put("sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq", c.max_freq);
    EXPECT_EQ(qv_os_get_clockfreq(), c.mhz) << c.what;
  }
}

TEST(Clock, SampleJudgement) {
  struct Case {
    const char *what;
    std::vector<uint64_t> ns;
    uint64_t mhz;
    bool usable;
  } cases[] = {
      {"close and rising", {1000, 60000, 120000}, 2100, true},
      {"equal", {5, 5}, 2100, true},
      {"goes back", {1000, 999}, 2100, false},
      {"1.5 ms apart at 2.1 GHz", {0, 1500000}, 2100, false},
      {"1 ms apart at 2.1 GHz", {0, 1000000}, 2100, true},
      {"unknown rate, 2 ms", {0, 2000000}, 0, true},
      {"unknown rate, 4 ms", {0, 4000000}, 0, false},
      {"one sample", {7}, 0, true},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(qv_os_tsc_samples_usable(c.ns.data(), (int)c.ns.size(), c.mhz), c.usable) << c.what;
  }
}

TEST(Clock, CheckSetsControlBit) {
  ASSERT_TRUE(qv_shm_init(1));
  cpu_set_t before;
  ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
  {
    Fixture f;
    f.put("proc/cpuinfo", "processor : 0\nflags : fpu tsc msr\ncpu MHz : 2000\n");
    EXPECT_EQ(qv_os_check_tsc_value(), 0);
    EXPECT_TRUE(qv_testFeatureBit(VX_CONTROL_TSC_NOGOOD));
  }
  {
    // A stable clock passes, and a clock rate of 0 divides nothing. Each
    // pair is judged by the time a move between processors takes, and on a
    // machine busy with the rest of the suite every one of a check's tries
    // can wait milliseconds for the other processor; a clock that agrees
    // passes one of a few checks, one that steps back never does.
    Fixture f;
    f.put("proc/cpuinfo", "processor : 0\nflags : fpu tsc constant_tsc nonstop_tsc\ncpu MHz : 0.000\n");
    int usable = 0, check = 0;
    tavrix_test::wait_until(
        [&] {
          usable = qv_os_check_tsc_value();
          cpu_set_t now;
          EXPECT_EQ(sched_getaffinity(0, sizeof now, &now), 0);
          EXPECT_TRUE(CPU_EQUAL(&before, &now)) << "check " << check++;
          return usable == 1;
        },
        10);
    EXPECT_EQ(usable, 1);
    EXPECT_FALSE(qv_testFeatureBit(VX_CONTROL_TSC_NOGOOD));
  }
  cpu_set_t after;
  ASSERT_EQ(sched_getaffinity(0, sizeof after, &after), 0);
  EXPECT_TRUE(CPU_EQUAL(&before, &after));
}

}  // namespace

namespace {

TEST(Snapshot, ProcessorsDisksOfTheConfiguredTypesAndDeviceIoAreRead) {
  Fixture f;
  f.dir("m1");
  f.dir("m2");
  f.put("proc/stat", "cpu  0 0 0 0\ncpu0 1 0 2 3\ncpu3 4 0 5 6\n");
  f.put("proc/self/mounts", "/dev/a " + f.path("m1") + " ext4 rw 0 0\n/dev/b " + f.path("m2") + " zfs rw 0 0\n");
  f.dir("sys/block/sda/device");
  f.put("proc/diskstats", "8 0 sda 1 2 3 4 5 6 7 8 9 10 11\n");
  agent_utils::_disk_types_parse("zfs");  // the configured disk types
  SystemSnapshot snap;
  qv_os_populate_cpus(snap);
  qv_os_populate_disks(snap);
  qv_os_populate_disk_ios(snap);
  ASSERT_EQ(snap.processors.size(), 2u);
  EXPECT_EQ(snap.processors[1].Name, "Processor1");
  EXPECT_EQ(snap.processors[1].UserTime, 4 * tick_us());
  EXPECT_EQ(snap.KernelTime, 7 * tick_us());
  EXPECT_EQ(snap.IdleTime, 9 * tick_us());
  ASSERT_EQ(snap.disks.size(), 1u);
  EXPECT_EQ(snap.disks[0].name, f.path("m2"));
  EXPECT_GT(snap.disks[0].inodeMax, 0u);
  ASSERT_EQ(snap.disk_ios.size(), 1u);
  EXPECT_EQ(snap.disk_ios[0].Name, "sda");
  EXPECT_EQ(snap.disk_ios[0].IOTime, 10u);
  EXPECT_EQ(snap.disk_ios[0].WeightedIOTime, 11u);
}

}  // namespace

namespace {

// Paths under a root are built for every /proc read; whatever the format,
// the result is the whole path or nothing, never a cut one that would name
// another file.
TEST(RootPaths, WholePathOrNothing) {
  struct Case {
    const char *name;
    int size;
    int (*call)(char *, int);
    const char *expect;  // "" with a result of 0
  } cases[] = {
      {"pid", 64, [](char *b, int n) { return qv_os_path(b, n, "/proc", "/%d/stat", 1234); }, "/proc/1234/stat"},
      {"two numbers", 64, [](char *b, int n) { return qv_os_path(b, n, "/proc", "/%d/fd/%d", 7, 0); }, "/proc/7/fd/0"},
      {"negative", 64, [](char *b, int n) { return qv_os_path(b, n, "/r", "/%d", -2147483647 - 1); }, "/r/-2147483648"},
      {"unsigned", 64, [](char *b, int n) { return qv_os_path(b, n, "/r", "/%u/stat", 4294967295u); },
       "/r/4294967295/stat"},
      {"strings", 64, [](char *b, int n) { return qv_os_path(b, n, "/sys", "/class/net/%s/%s", "eth0", "mtu"); },
       "/sys/class/net/eth0/mtu"},
      {"percent sign and width", 64, [](char *b, int n) { return qv_os_path(b, n, "/r", "/%%/%05d", 42); },
       "/r/%/00042"},
      {"exactly fits", 8, [](char *b, int n) { return qv_os_path(b, n, "/pr", "/%d", 123); }, "/pr/123"},
      {"one byte short", 7, [](char *b, int n) { return qv_os_path(b, n, "/pr", "/%d", 123); }, ""},
      {"root alone too long", 4, [](char *b, int n) { return qv_os_path(b, n, "/proc", "/%d", 1); }, ""},
      {"other conversion too long", 6, [](char *b, int n) { return qv_os_path(b, n, "/r", "/%x", 0xabcdef); }, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    char buf[64];
    memset(buf, 'Z', sizeof buf);
    EXPECT_EQ(c.call(buf, c.size), c.expect[0] ? 1 : 0);
    EXPECT_STREQ(buf, c.expect);
  }
}

}  // namespace

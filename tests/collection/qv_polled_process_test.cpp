// Processes outside shared memory: the known pids and the polled snapshots,
// over a fixture /proc, and one real process that runs without the library.
#include "qv_polled_process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "qv_config.h"
#include "qv_os.h"
#include "qv_os_roots.h"
#include "qv_time.h"
#include "test_support.h"

extern char **environ;

namespace {

struct FakeProc {
  int pid;
  int ppid = 1;
  unsigned flags = 9;           // the kernel's flags (stat field 9)
  long long start_ticks = 100;  // 1 s after boot: in the past on any machine
  const char *exe = "/usr/bin/fixture_app";
  long long rss_pages = 10;
  long long majflt = 12;
};

class ProcFixture : public testing::Test {
 protected:
  void SetUp() override {
    qv_config_reset_for_tests();
    root_ = tmp_ / "proc";
    ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
    qv_os::qv_os_set_roots(root_.c_str(), nullptr);
  }
  void TearDown() override {
    qv_os::qv_os_set_roots(nullptr, nullptr);
    qv_config_reset_for_tests();
  }
  std::string dir(int pid) const { return root_ + "/" + std::to_string(pid); }
  void put(const FakeProc &p) {
    mkdir(dir(p.pid).c_str(), 0755);
    // Fields 4.. of a stat line: ppid 4, minflt 10, majflt 12, utime 14,
    // stime 15, starttime 22, rss 24; the others carry their number.
    std::string line = std::to_string(p.pid) + " (fixture_app) S";
    for (int i = 4; i <= 52; i++) {
      long long v = i;
      if (i == 4) v = p.ppid;
      if (i == 9) v = p.flags;
      if (i == 22) v = p.start_ticks;
      if (i == 24) v = p.rss_pages;
      if (i == 12) v = p.majflt;
      line += " " + std::to_string(v);
    }
    ASSERT_TRUE(tavrix_test::write_file(dir(p.pid) + "/stat", line + "\n"));
    ASSERT_TRUE(tavrix_test::write_file(dir(p.pid) + "/status",
                                        "Name:\tfixture_app\nState:\tS (sleeping)\nUid:\t0\t0\t0\t0\n"));
    ASSERT_TRUE(tavrix_test::write_file(dir(p.pid) + "/cmdline", std::string("fixture_app\0--serve\0", 20)));
    unlink((dir(p.pid) + "/exe").c_str());
    ASSERT_EQ(symlink(p.exe, (dir(p.pid) + "/exe").c_str()), 0);
  }
  void drop(int pid) {
    for (const char *f : {"stat", "status", "cmdline", "exe"}) unlink((dir(pid) + "/" + f).c_str());
    rmdir(dir(pid).c_str());
  }
  uint64_t start_us(const FakeProc &p) { return qv_os::qv_os_get_proc_starttime(p.pid, nullptr); }
  // The fixture /proc as of the daemon's own pid namespace (the process
  // under one pid) or of another one, and its /proc/loadavg.
  void pid_namespace(bool own) {
    mkdir((root_ + "/self").c_str(), 0755);
    ASSERT_TRUE(tavrix_test::write_file(root_ + "/self/status",
                                        std::string("Name:\tfixture\nNSpid:\t77") + (own ? "" : "\t5") + "\n"));
  }
  void loadavg(unsigned threads, unsigned last_pid) {
    ASSERT_TRUE(tavrix_test::write_file(
        root_ + "/loadavg", "0.10 0.20 0.30 1/" + std::to_string(threads) + " " + std::to_string(last_pid) + "\n"));
  }
  // Clock ticks since boot now.
  static long long boot_ticks() {
    struct timespec t;
    clock_gettime(CLOCK_BOOTTIME, &t);
    long hz = sysconf(_SC_CLK_TCK);
    return (long long)t.tv_sec * hz + t.tv_nsec / (1000000000L / hz);
  }
  std::vector<ProcessSnapshot> report(PolledProcessManager &pm) {
    std::vector<ProcessSnapshot> out;
    pm.report_all([&](ProcessSnapshot &s) { out.push_back(s); });
    return out;
  }
  tavrix_test::TempDir tmp_;
  std::string root_;
  ProcTree empty_tree_;
};

TEST_F(ProcFixture, KnownPidsFollowTheProcListing) {
  TaskManager tm;
  put({100});
  put({200});
  mkdir((root_ + "/self").c_str(), 0755);
  mkdir((root_ + "/12abc").c_str(), 0755);
  EXPECT_EQ(tm.get_change(), (std::unordered_set<uint32_t>{100, 200}));
  EXPECT_TRUE(tm.get_change().empty());
  drop(100);
  put({300});
  EXPECT_EQ(tm.get_change(), (std::unordered_set<uint32_t>{300}));
  // 100 came back: another process with the same pid, new again.
  put({100});
  EXPECT_EQ(tm.get_change(), (std::unordered_set<uint32_t>{100}));
  EXPECT_TRUE(tm.remove(100));
  EXPECT_FALSE(tm.remove(100));
  EXPECT_EQ(tm.get_change(), (std::unordered_set<uint32_t>{100}));
}

// Between reports /proc is listed only when /proc/loadavg tells that a pid
// was handed out (its last pid moved) or a pid was removed to be looked at
// again, and only for /proc of the daemon's pid namespace. Each step's /proc
// change would be missed by a skipped listing; the host's thread count,
// which threads of other namespaces move, lists nothing by itself.
TEST_F(ProcFixture, ListedBetweenReportsOnlyWhenAPidMayBeNew) {
  TaskManager tm;
  pid_namespace(true);
  struct Step {
    const char *what;
    std::function<void()> change;
    bool full;
    std::unordered_set<uint32_t> added;
  } steps[] = {
      {"first poll",
       [&] {
         put({100});
         put({200});
         loadavg(50, 200);
       },
       false,
       {100, 200}},
      {"no pid handed out", [&] { put({300}); }, false, {}},
      {"a report's pass lists anyway", [] {}, true, {300}},
      {"a pid handed out",
       [&] {
         put({400});
         loadavg(50, 400);
       },
       false,
       {400}},
      {"only the thread count moved",
       [&] {
         put({500});
         loadavg(51, 400);
       },
       false,
       {}},
      {"a pid removed to be tried again", [&] { tm.remove(500); }, false, {500}},
      {"loadavg unreadable",
       [&] {
         unlink((root_ + "/loadavg").c_str());
         put({600});
       },
       false,
       {600}},
      {"loadavg back, nothing new", [&] { loadavg(51, 400); }, false, {}},
      {"loadavg unchanged", [&] { put({700}); }, false, {}},
  };
  for (auto &step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    EXPECT_EQ(tm.get_change(step.full), step.added);
  }
  // /proc of another pid namespace: its loadavg says nothing of it.
  pid_namespace(false);
  TaskManager other;
  other.get_change();
  put({800});
  EXPECT_EQ(other.get_change(false), (std::unordered_set<uint32_t>{800}));
}

// Once pids wrap, a known pid may be freed and handed out again between two
// listings: a process started since the last listing under a pid of the
// range handed out meanwhile is new, while one polled already is not polled
// twice and older processes in that range stay known.
TEST_F(ProcFixture, PidHandedOutAgainAfterAWrap) {
  pid_namespace(true);
  for (int pid : {110, 120, 150}) put({pid});
  loadavg(50, 150);
  PolledProcessManager pm;
  // Processes of the fixture start ahead of now: look as if 100 s later.
  auto later = [] { return qv_time_systime_ms() + 100 * 1000; };
  pm.add_new_pids(empty_tree_, later(), false);
  ASSERT_EQ(pm.polled.size(), 3u);

  FakeProc newcomer{120};
  newcomer.start_ticks = boot_ticks() + 100;
  newcomer.exe = "/usr/bin/newcomer";
  put(newcomer);
  loadavg(50, 130);  // wrapped: 151 up to the top, then the bottom up to 130
  pm.add_new_pids(empty_tree_, later(), false);
  ASSERT_EQ(pm.polled.size(), 4u);
  EXPECT_EQ(pm.polled.back().PID, 120u);
  EXPECT_EQ(pm.polled.back().Name, "/usr/bin/newcomer");

  loadavg(50, 125);  // wrapped once more past 120, which stayed the newcomer
  pm.add_new_pids(empty_tree_, later(), false);
  EXPECT_EQ(pm.polled.size(), 4u);
  pm.update_all(empty_tree_);
  size_t running_120 = 0;
  for (const ProcessSnapshot &s : pm.polled) running_120 += s.PID == 120 && s.running;
  EXPECT_EQ(running_120, 1u) << "the first process under 120 has ended";
}

TEST(TaskManagerMarker, HandedOutBetween) {
  struct Case {
    uint32_t before, after, pid;
    bool between;
  } cases[] = {
      {100, 200, 150, true},  {100, 200, 200, true},   {100, 200, 100, false},   {100, 200, 201, false},
      {100, 100, 100, false}, {100, 100, 50, false},   {4000, 300, 4001, true},  {4000, 300, 4194304, true},
      {4000, 300, 300, true}, {4000, 300, 301, false}, {4000, 300, 4000, false}, {4000, 300, 1, true},
  };
  for (const auto &c : cases)
    EXPECT_EQ(TaskManager::handed_out_between(c.before, c.after, c.pid), c.between)
        << c.before << " -> " << c.after << ": " << c.pid;
}

TEST_F(ProcFixture, PolledFromFoundToExited) {
  FakeProc p{42};
  p.ppid = 7;
  put(p);
  PolledProcessManager pm;
  pm.add_new_pids(empty_tree_, qv_time_systime_ms());
  ASSERT_EQ(pm.polled.size(), 1u);
  const ProcessSnapshot &s = pm.polled.front();
  EXPECT_EQ(s.PID, 42u);
  EXPECT_EQ(s.PPID, 7u);
  EXPECT_EQ(s.LibVer, 0u);
  EXPECT_TRUE(s.is_nipd());
  EXPECT_EQ(s.Name, "/usr/bin/fixture_app");
  EXPECT_EQ(s.CommandLine, "fixture_app --serve");
  EXPECT_EQ(s.Uname, "root");
  EXPECT_EQ(s.CreateTime, start_us(p) * 10);

  pm.update_all(empty_tree_);
  EXPECT_EQ(pm.polled.front().WorkingSet, 10u * (uint64_t)getpagesize());
  auto rows = report(pm);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].running, 1);

  drop(42);
  pm.update_all(empty_tree_);
  rows = report(pm);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].running, 0);
  EXPECT_NE(rows[0].ExitTime, 0u);
  EXPECT_TRUE(report(pm).empty()) << "an ended process is written once";
}

// The resident size is statm's figure, which ps shows; the stat file's
// lags it on current kernels.
TEST_F(ProcFixture, ResidentSizeFromStatm) {
  FakeProc p{42};
  put(p);
  PolledProcessManager pm;
  pm.add_new_pids(empty_tree_, qv_time_systime_ms());
  ASSERT_EQ(pm.polled.size(), 1u);
  ASSERT_TRUE(tavrix_test::write_file(dir(42) + "/statm", "900 321 40 1 0 200 0\n"));
  pm.update_all(empty_tree_);
  EXPECT_EQ(pm.polled.front().WorkingSet, 321u * (uint64_t)getpagesize());
  unlink((dir(42) + "/statm").c_str());
  pm.update_all(empty_tree_);
  EXPECT_EQ(pm.polled.front().WorkingSet, 10u * (uint64_t)getpagesize()) << "without statm, the stat figure";
}

// A process started after the wall clock was stepped 5 s forward: the
// library recorded its start from the moved boot time, the daemon still
// holds the old one. It is neither ended nor polled a second time, and a
// real reuse of its pid is still told apart.
TEST_F(ProcFixture, WallClockStepNeitherEndsNorDuplicates) {
  long long bt = qv_os::qv_os_boot_time();
  ASSERT_GT(bt, 0);
  FakeProc p{42};
  put(p);
  ASSERT_TRUE(tavrix_test::write_file(root_ + "/stat", "cpu 1 2 3 4\nbtime " + std::to_string(bt + 5) + "\n"));
  timespec wall;
  clock_gettime(CLOCK_REALTIME, &wall);
  qv_time_set_test_clock(wall, {1000000, 0});  // the shift is read afresh
  uint64_t recorded = start_us(p) + 5000000;
  ProcTree tree;
  tree.items[qv_proc_key(42, recorded)].key = qv_proc_key(42, recorded);
  PolledProcessManager pm;
  pm.add_new_pids(tree, qv_time_systime_ms());
  EXPECT_TRUE(pm.polled.empty()) << "polled as a second process";

  ProcessSnapshot s;
  s.LibVer = 182;
  s.PID = 42;
  s.CreateTime = recorded * 10;
  EXPECT_FALSE(qv_process_get_info(s));
  EXPECT_EQ(s.running, 1);
  EXPECT_EQ(s.WorkingSet, 10u * (uint64_t)getpagesize());

  ProcessSnapshot other = s;
  other.CreateTime = (recorded + 60000000) * 10;
  qv_process_get_info(other);
  EXPECT_EQ(other.running, 0);
  qv_time_clear_test_clock();
}

// A polled pid taken over by another process: the old snapshot ends and is
// written once more with its own figures; the newcomer is found anew.
TEST_F(ProcFixture, ReusedPidIsANewProcess) {
  FakeProc p{42};
  put(p);
  PolledProcessManager pm;
  pm.add_new_pids(empty_tree_, qv_time_systime_ms());
  pm.update_all(empty_tree_);
  uint64_t old_create = pm.polled.front().CreateTime;

  p.start_ticks += 100000;  // 1000 s later
  p.ppid = 9;
  p.exe = "/usr/bin/newcomer";
  put(p);
  pm.update_all(empty_tree_);
  auto rows = report(pm);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].running, 0);
  EXPECT_EQ(rows[0].CreateTime, old_create);
  EXPECT_EQ(rows[0].Name, "/usr/bin/fixture_app");
  EXPECT_EQ(rows[0].PPID, 1u);

  // The newcomer started 1,050 s after boot, which may lie ahead of now on a
  // machine booted minutes ago: look for it as seen 1,100 s from now.
  pm.add_new_pids(empty_tree_, qv_time_systime_ms() + 1100 * 1000);
  ASSERT_EQ(pm.polled.size(), 1u);
  EXPECT_EQ(pm.polled.front().Name, "/usr/bin/newcomer");
  EXPECT_NE(pm.polled.front().CreateTime, old_create);
}

// Between reports a polled process is only watched: its end and a reused
// pid are seen at once and the stat line's figures follow, while the
// resident size waits for the refresh before the report.
TEST_F(ProcFixture, BetweenReportsOnlyWatchedForTheEnd) {
  FakeProc kept{42}, ended{43}, reused{44};
  for (const FakeProc &p : {kept, ended, reused}) put(p);
  PolledProcessManager pm;
  pm.add_new_pids(empty_tree_, qv_time_systime_ms());
  ASSERT_EQ(pm.polled.size(), 3u);
  const uint64_t page = (uint64_t)getpagesize();
  std::map<uint32_t, ProcessSnapshot *> by_pid;
  for (ProcessSnapshot &s : pm.polled) by_pid[s.PID] = &s;
  // Found with its figures, should it end before any report.
  EXPECT_EQ(by_pid[42]->WorkingSet, 10 * page);
  EXPECT_EQ(by_pid[42]->PPID, 1u);

  kept.rss_pages = 20;
  kept.ppid = 9;
  put(kept);
  drop(43);
  reused.start_ticks += 100000;
  put(reused);
  pm.update_all(empty_tree_, false);
  EXPECT_EQ(by_pid[42]->running, 1);
  EXPECT_EQ(by_pid[42]->PPID, 9u);
  EXPECT_EQ(by_pid[42]->WorkingSet, 10 * page);
  EXPECT_EQ(by_pid[43]->running, 0);
  EXPECT_NE(by_pid[43]->ExitTime, 0u);
  EXPECT_EQ(by_pid[44]->running, 0);
  EXPECT_FALSE(pm.known.find(44)) << "the newcomer is found at the next poll";
  EXPECT_TRUE(pm.known.find(43));

  pm.update_all(empty_tree_, true);
  EXPECT_EQ(by_pid[42]->WorkingSet, 20 * page);
  auto rows = report(pm);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(pm.polled.size(), 1u);
}

// Everything in one collection pass shares one listing of /proc: a process
// that appears during the pass is found by the next one.
TEST_F(ProcFixture, OnePassListsProcOnce) {
  put({42});
  PolledProcessManager pm;
  {
    qv_collection_pass pass;
    pm.add_new_pids(empty_tree_, qv_time_systime_ms());
    put({43});
    pm.add_new_pids(empty_tree_, qv_time_systime_ms());
    EXPECT_EQ(pm.polled.size(), 1u);
    ASSERT_NE(qv_pass_listing(), nullptr);
    EXPECT_EQ(qv_pass_listing()->pids(), std::vector<uint32_t>{42});
  }
  EXPECT_EQ(qv_pass_listing(), nullptr);
  pm.add_new_pids(empty_tree_, qv_time_systime_ms());
  EXPECT_EQ(pm.polled.size(), 2u);
}

// The rows of a report that were read ahead (the data file's system totals
// come before them) show the reading the pass's totals counted, whatever
// /proc shows by the time the rows are made: nothing is read twice. The
// next report reads afresh.
TEST_F(ProcFixture, RowsReadAheadShowWhatTheTotalsCounted) {
  struct Case {
    const char *what;
    bool there_before;  // in /proc when read ahead
    bool there_after;   // in /proc when the rows are made
    bool running;       // the first report's row
    uint64_t majflt;    // its faults and the totals' (the stat read ahead)
  } cases[] = {
      {"changed since", true, true, true, 30},
      {"gone since", true, false, true, 30},
      {"came since", false, true, false, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    FakeProc before{42};
    before.ppid = 9;
    before.majflt = 30;
    FakeProc after{42};
    after.ppid = 11;
    after.majflt = 70;
    after.exe = "/usr/bin/other_app";
    put(before);
    uint64_t start = start_us(before);
    if (!c.there_before) drop(42);
    // The group of a process the library recorded, its record a heap copy.
    ProcTree tree;
    auto *r = static_cast<VX_TLV_TYPE *>(std::calloc(1, QV_TLV_HDR_SIZE + sizeof(TrackProcess)));
    ASSERT_NE(r, nullptr);
    r->startVal = QV_TLV_START_MARKER;
    r->type = VX_TLV_PROC;
    r->length = sizeof(TrackProcess);
    r->f = QV_TLVF_ACTIVE;
    auto *p = reinterpret_cast<TrackProcess *>(qv_tlv_payload(r));
    p->id.pid = 42;
    p->id.starttime = start;
    ProcTreeItem &item = tree.items[qv_proc_key(42, start)];
    item.key = qv_proc_key(42, start);
    item.add_tlv(r);
    auto report = [&tree] {
      std::vector<ProcessSnapshot> rows;
      tree.collect([&](ProcessSnapshot &s) { rows.push_back(s); });
      EXPECT_EQ(rows.size(), 1u);
      return rows.empty() ? ProcessSnapshot() : rows[0];
    };
    {
      qv_collection_pass pass;
      ASSERT_NE(qv_pass_listing(), nullptr);
      tree.read_ahead();
      if (c.there_after) put(after);
      else drop(42);
      qv_os::sysprocinfo totals;
      qv_os::qv_os_get_sysinfo(&totals, *qv_pass_listing());
      EXPECT_EQ(totals.major_faults, c.majflt);
      ProcessSnapshot row = report();
      EXPECT_EQ(row.running, c.running ? 1 : 0);
      if (c.running) {
        EXPECT_EQ(row.PageFaultCount, c.majflt);
        EXPECT_EQ(row.PPID, 9u);
        EXPECT_EQ(row.Name, "/usr/bin/fixture_app");
        EXPECT_EQ(row.CommandLine, "fixture_app --serve");
      }
    }
    if (c.running) {
      qv_collection_pass pass;
      ProcessSnapshot row = report();
      EXPECT_EQ(row.running, c.there_after ? 1 : 0);
      if (c.there_after) {
        EXPECT_EQ(row.PageFaultCount, 70u);
        EXPECT_EQ(row.PPID, 11u);
        EXPECT_EQ(row.Name, "/usr/bin/other_app");
      }
    }
    // Without a segment the tree leaves heap copies to their owner.
    for (auto &kv : tree.items) kv.second.cleanup_shm();
    drop(42);
  }
}

// A process without an executable is never polled; a kernel thread stays
// known (it never gets one), any other is tried again at the next poll.
TEST_F(ProcFixture, WithoutAnExecutable) {
  struct Case {
    const char *what;
    unsigned flags;
    bool stays_known;
  } cases[] = {
      {"kernel thread", 0x00200040u, true},
      {"user process", 0x00400100u, false},
  };
  int pid = 60;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    FakeProc p{++pid};
    p.flags = c.flags;
    put(p);
    unlink((dir(p.pid) + "/exe").c_str());
    PolledProcessManager pm;
    pm.add_new_pids(empty_tree_, qv_time_systime_ms());
    EXPECT_TRUE(pm.polled.empty());
    EXPECT_EQ(pm.known.find((uint32_t)p.pid), c.stays_known);
    drop(p.pid);
  }
}

TEST_F(ProcFixture, SharedMemorySnapshotOfReusedPidKeepsItsFigures) {
  FakeProc p{42};
  p.ppid = 9;
  p.start_ticks = 900000;
  put(p);
  ProcessSnapshot s;
  s.LibVer = 182;
  s.PID = 42;
  s.PPID = 7;
  s.CreateTime = 10;  // another start time than /proc shows
  EXPECT_FALSE(qv_process_get_info(s));
  EXPECT_EQ(s.running, 0);
  EXPECT_EQ(s.PPID, 7u);
  EXPECT_EQ(s.WorkingSet, 0u);
}

TEST_F(ProcFixture, ExcludedNeverPolledAndJustStartedTriedAgain) {
  qv_config_modify([](collect_config &c) { c.Exclude.set("fixture_app"); });
  FakeProc p{42};
  put(p);
  PolledProcessManager pm;
  pm.add_new_pids(empty_tree_, qv_time_systime_ms());
  EXPECT_TRUE(pm.polled.empty());
  EXPECT_TRUE(pm.known.find(42));
  p.exe = "/usr/bin/renamed";
  put(p);
  pm.add_new_pids(empty_tree_, qv_time_systime_ms());
  EXPECT_TRUE(pm.polled.empty()) << "still known: never polled";

  FakeProc q{43};
  q.exe = "/usr/bin/other_app";
  put(q);
  uint64_t wall = start_us(q) / 1000;  // the pass's clock within its start
  pm.add_new_pids(empty_tree_, wall);
  EXPECT_TRUE(pm.polled.empty());
  EXPECT_FALSE(pm.known.find(43));
  pm.add_new_pids(empty_tree_, qv_time_systime_ms());
  ASSERT_EQ(pm.polled.size(), 1u);
  EXPECT_EQ(pm.polled.front().PID, 43u);
}

// A real process that runs without the library (not preloaded, or
// preloaded with the library quiesced): polled with LibVer 0 while it runs,
// then written once as ended.
// On the live /proc a process started between two polls without a report
// is found by the second.
TEST(TaskManagerLive, NewProcessFoundBetweenReports) {
  qv_config_reset_for_tests();
  TaskManager tm;
  tm.get_change(false);
  pid_t child;
  char *argv[] = {const_cast<char *>("sleep"), const_cast<char *>("30"), nullptr};
  ASSERT_EQ(posix_spawnp(&child, "sleep", nullptr, nullptr, argv, environ), 0);
  EXPECT_EQ(tm.get_change(false).count((uint32_t)child), 1u);
  EXPECT_TRUE(tm.find((uint32_t)child));
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

class PolledLive : public testing::TestWithParam<bool> {};

TEST_P(PolledLive, ProcessWithoutRecordsReportedThenExited) {
  qv_config_reset_for_tests();
  std::vector<std::string> env;
  for (char **e = environ; *e; e++) env.push_back(*e);
  if (GetParam()) {
    env.push_back("LD_PRELOAD=" + tavrix_test::lib64_path());
    env.push_back("VX_INTERCEPT=disable");
  }
  std::vector<char *> envp;
  for (auto &e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t child;
  char *argv[] = {const_cast<char *>("sleep"), const_cast<char *>("30"), nullptr};
  ASSERT_EQ(posix_spawnp(&child, "sleep", nullptr, nullptr, argv, envp.data()), 0);
  // Once the child sleeps (/proc/PID/syscall names nanosleep or
  // clock_nanosleep) the library's start has run in it: a process it left
  // without records is seen as it stays, not before the library looked.
  std::string syscall_file = "/proc/" + std::to_string(child) + "/syscall";
  EXPECT_TRUE(tavrix_test::wait_until([&] {
    std::string call = tavrix_test::read_file(syscall_file);
    return call.rfind("35 ", 0) == 0 || call.rfind("230 ", 0) == 0;
  })) << tavrix_test::read_file(syscall_file);
  ProcTree tree;
  tree.build();
  PolledProcessManager pm;
  pm.add_new_pids(tree, qv_time_systime_ms());
  pm.update_all(tree);
  auto find = [&](std::vector<ProcessSnapshot> &rows) -> ProcessSnapshot * {
    for (auto &s : rows)
      if (s.PID == (uint64_t)child) return &s;
    return nullptr;
  };
  std::vector<ProcessSnapshot> rows;
  pm.report_all([&](ProcessSnapshot &s) { rows.push_back(s); });
  ProcessSnapshot *s = find(rows);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->LibVer, 0u);
  EXPECT_EQ(s->running, 1);
  EXPECT_EQ(s->CommandLine, "sleep 30");

  // Between reports only watched: alive, then a zombie (still in /proc,
  // as a full refresh would find it), then gone.
  auto polled_running = [&] {
    for (const ProcessSnapshot &p : pm.polled)
      if (p.PID == (uint64_t)child) return (int)p.running;
    return -1;
  };
  pm.update_all(tree, false);
  EXPECT_EQ(polled_running(), 1);
  kill(child, SIGKILL);
  tavrix_test::wait_until([&] {
    return tavrix_test::read_file("/proc/" + std::to_string(child) + "/stat").find(") Z ") != std::string::npos;
  });
  pm.update_all(tree, false);
  EXPECT_EQ(polled_running(), 1) << "a zombie is still in /proc";
  waitpid(child, nullptr, 0);
  pm.update_all(tree, false);
  EXPECT_EQ(polled_running(), 0);
  rows.clear();
  pm.report_all([&](ProcessSnapshot &x) { rows.push_back(x); });
  s = find(rows);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->running, 0);
  EXPECT_NE(s->ExitTime, 0u);
  rows.clear();
  pm.report_all([&](ProcessSnapshot &x) { rows.push_back(x); });
  EXPECT_EQ(find(rows), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Polled, PolledLive, testing::Bool(), [](const testing::TestParamInfo<bool> &i) {
  return std::string(i.param ? "LibraryQuiesced" : "NotPreloaded");
});

}  // namespace

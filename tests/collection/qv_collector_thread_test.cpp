// The collector thread over a fixture /proc and a fake clock: the files of
// a snapshot directory, the schedule of passes and collections, a restart
// that keeps the processes, durability on a full file system, and the
// summaries' periods.
#include "qv_collector_thread.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent_setup.h"
#include "full_disk.h"
#include "gunzip.h"
#include "qv_config.h"
#include "qv_json_tree.h"
#include "qv_log.h"
#include "qv_os.h"
#include "qv_os_roots.h"
#include "qv_pd_results.h"
#include "qv_shm_utils.h"
#include "qv_time.h"
#include "test_support.h"

using tavrix_test::read_file;
using tavrix_test::TempDir;
using tavrix_test::write_file;

namespace {

using tavrix_test::gunzip;

std::set<std::string> entries(const std::string &dir) {
  std::vector<std::string> names = tavrix_test::names_in(dir);
  return {names.begin(), names.end()};
}

bool is_dir(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The exposed snapshot directories of a data directory, oldest first.
std::vector<std::string> snapshot_dirs(const std::string &data) {
  std::vector<std::string> out;
  for (const std::string &n : entries(data))
    if (n.rfind("tavrix-", 0) == 0 && is_dir(data + "/" + n)) out.push_back(n);
  return out;
}

// A file's JSON text, decompressed when it ends in ".gz".
std::string json_of(const std::string &path) {
  if (path.size() > 3 && path.compare(path.size() - 3, 3, ".gz") == 0) return gunzip(path);
  return read_file(path);
}

// Top-level arrays (rows) of a JSON array text.
std::vector<JsonNode *> rows_of(JsonNode *root) {
  std::vector<JsonNode *> out;
  if (!root || root->tag != QV_JSON_ARRAY) return out;
  for (JsonNode *c = root->children.head; c; c = c->next) out.push_back(c);
  return out;
}

struct FakeProc {
  int pid;
  const char *exe = "/usr/bin/fixture_app";  // null: no executable link
  long long utime = 0;                       // ticks
  long long stime = 0;
  long long threads = 20;
  long long majflt = 12;
  long long statm_resident = -1;  // pages; -1: no statm file
  unsigned uid = 0;
  std::string cmdline = std::string("fixture_app\0--serve\0", 20);
};

class CollectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tavrix_test::agent_defaults_set_up();
    ASSERT_TRUE(qv_shm_init(1));
    proc_ = tmp_ / "proc";
    data_ = tmp_ / "data";
    ASSERT_EQ(mkdir(proc_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(data_.c_str(), 0755), 0);
    qv_os::qv_os_set_roots(proc_.c_str(), nullptr);
    set_data_dir(data_);
    qv_config_modify([](collect_config &c) {
      c.CollectPeriod = 20000;
      c.NIPDPeriod = 5000;
      c.SummaryPeriod = 0;
      c.NIPD = true;
      c.DiskSpacePruneOld = true;  // no disk gate
      c.jvl_output.entry[JVL_VALID] = 1;
    });
    // Wall clock 7.3 s after a whole minute, so that the next multiples of
    // 20 s and 60 s are known; near the real time, but at least two minutes
    // after boot, so fixture processes (started 50 s after boot) lie in the
    // past however long ago the machine booted.
    time_t earliest = std::max<time_t>(time(nullptr) - 600, (time_t)qv_os::qv_os_boot_time() + 120);
    wall0_ = (earliest / 60 + 1) * 60;
    qv_time_set_test_clock({(time_t)wall0_ + 7, 300000000}, {5000, 0});
  }
  void TearDown() override {
    qv_time_clear_test_clock();
    qv_os::qv_os_set_roots(nullptr, nullptr);
    pd_results_cleanup();
    tavrix_test::agent_defaults_tear_down();
  }
  void set_data_dir(const std::string &dir) {
    qv_config_modify([&](collect_config &c) { snprintf(c.DataDir, sizeof c.DataDir, "%s", dir.c_str()); });
  }
  std::string pdir(int pid) const { return proc_ + "/" + std::to_string(pid); }
  void put(const FakeProc &p) {
    mkdir(pdir(p.pid).c_str(), 0755);
    std::string line = std::to_string(p.pid) + " (fixture_app) S";
    for (int i = 4; i <= 52; i++) {
      long long v = i;
      if (i == 4) v = 1;
      if (i == 12) v = p.majflt;
      if (i == 20) v = p.threads;
      if (i == 14) v = p.utime;
      if (i == 15) v = p.stime;
      if (i == 22) v = 5000;
      if (i == 24) v = 10;
      line += " " + std::to_string(v);
    }
    ASSERT_TRUE(write_file(pdir(p.pid) + "/stat", line + "\n"));
    std::string uid = std::to_string(p.uid);
    ASSERT_TRUE(write_file(pdir(p.pid) + "/status", "Name:\tfixture_app\nState:\tS (sleeping)\nUid:\t" + uid + "\t" +
                                                        uid + "\t" + uid + "\t" + uid + "\n"));
    ASSERT_TRUE(write_file(pdir(p.pid) + "/cmdline", p.cmdline));
    if (p.statm_resident >= 0) {
      ASSERT_TRUE(write_file(pdir(p.pid) + "/statm", "900 " + std::to_string(p.statm_resident) + " 50 4 0 80 0\n"));
    }
    ASSERT_TRUE(write_file(pdir(p.pid) + "/io",
                           "rchar: 10\nwchar: 20\nsyscr: 1\nsyscw: 2\nread_bytes: 4096\n"
                           "write_bytes: 8192\ncancelled_write_bytes: 0\n"));
    unlink((pdir(p.pid) + "/exe").c_str());
    if (p.exe) { ASSERT_EQ(symlink(p.exe, (pdir(p.pid) + "/exe").c_str()), 0); }
  }
  void drop(int pid) {
    for (const char *f : {"stat", "status", "cmdline", "exe", "statm", "io"}) unlink((pdir(pid) + "/" + f).c_str());
    rmdir(pdir(pid).c_str());
  }
  // The rows of the "processes" file of an exposed directory.
  std::vector<uint64_t> pids_in(const std::string &dir, std::vector<std::string> *states = nullptr) {
    std::vector<uint64_t> pids;
    std::string text = json_of(dir + "/processes.gz");
    JsonNode *root = qv_json_decode(text.c_str(), text.size());
    for (JsonNode *row : rows_of(root)) {
      // PID at position 17, status word at 27.
      JsonNode *pid = qv_json_find_element(row, 17), *state = qv_json_find_element(row, 27);
      if (pid && pid->tag == QV_JSON_NUMBER) pids.push_back((uint64_t)pid->number_);
      if (states && state && state->tag == QV_JSON_STRING) states->push_back(state->string_);
    }
    qv_json_delete(root);
    return pids;
  }

  TempDir tmp_;
  std::string proc_, data_;
  time_t wall0_ = 0;
  qv_collection_state state_;
};

// ---- Files of one snapshot directory -------------------------------------------

TEST_F(CollectorTest, FileSetByFormatResultsAndCompression) {
  FakeProc p{42};
  p.exe = "/usr/bin/fix\"ture app";  // a quote must not break any file
  put(p);
  struct Case {
    bool jvl, polled, jmx, compress;
    std::set<std::string> files;
  } cases[] = {
      {true, false, false, false, {"s_snap.jvl", "processes.gz"}},
      {true, true, false, false, {"s_snap.jvl", "processes.gz", "polled_data"}},
      {true, true, false, true, {"s_snap.jvl", "processes.gz", "polled_data.gz"}},
      {true, false, true, false, {"s_snap.jvl", "processes.gz", "jmx_data"}},
      {true, true, true, true, {"s_snap.jvl", "processes.gz", "polled_data.gz", "jmx_data.gz"}},
      {false, false, false, false, {"datafile.json.gz"}},
      {false, true, true, true, {"datafile.json.gz"}},
  };
  int i = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(i);
    std::string data = data_ + "/" + std::to_string(i++);
    ASSERT_EQ(mkdir(data.c_str(), 0755), 0);
    set_data_dir(data);
    qv_config_modify([&](collect_config &cfg) {
      cfg.jvl_output.entry[JVL_VALID] = c.jvl;
      cfg.CompressPolledData = c.compress;
    });
    timeval tv = {(time_t)wall0_, 0};
    if (c.polled) { ASSERT_TRUE(pd_results_process("df", 0, "out \"1\"", 0, &tv, 0, nullptr, false)); }
    if (c.jmx) { ASSERT_TRUE(pd_results_process("heap", 0, "12", 0, &tv, 77, "app.jar", true)); }
    {
      DataCollectorThread t(state_);
      t.run_once();  // first pass polls /proc at once
      t._create_data_snapshot();
    }
    std::vector<std::string> dirs = snapshot_dirs(data);
    ASSERT_EQ(dirs.size(), 1u);
    std::string dir = data + "/" + dirs[0];
    EXPECT_EQ(entries(dir), c.files);
    for (const std::string &f : entries(dir)) {
      std::string text = json_of(dir + "/" + f);
      EXPECT_EQ(qv_json_validate(text.c_str()), 1) << f << ": " << text.substr(0, 300);
      // At zlib's default level: the gzip header's XFL byte says 4 for the
      // fastest level and 2 for the best, 0 for those between.
      std::string raw = read_file(dir + "/" + f);
      if (f.size() > 3 && f.compare(f.size() - 3, 3, ".gz") == 0 && raw.size() > 8) { EXPECT_EQ(raw[8], '\0') << f; }
    }
    if (c.jvl) {
      EXPECT_EQ(pids_in(dir), std::vector<uint64_t>{42});
    } else {
      std::string text = json_of(dir + "/datafile.json.gz");
      EXPECT_NE(text.find("\"ProcessSnapshots\""), std::string::npos);
      EXPECT_NE(text.find("fix\\\"ture app"), std::string::npos) << text.substr(0, 400);
    }
    // Nothing hidden is left behind once the thread is gone.
    for (const std::string &n : entries(data)) EXPECT_NE(n.rfind(".tavrix-2", 0), 0u) << n;
  }
}

// Every file a few collections write over one fixture /proc, in both
// formats, against the text the collection wrote for the same /proc before
// its reads were trimmed to what a cycle uses: processes found, refreshed,
// renamed by an exec, ended, and the system totals over every process. The
// object format writes the system row before the process rows, which are
// taken first. With TAVRIX_UPDATE_GOLDEN=1 in the environment the files are
// rewritten instead.
class CycleGoldenTest : public CollectorTest, public ::testing::WithParamInterface<bool> {};

TEST_P(CycleGoldenTest, CycleFilesOverAFixtureMatchGolden) {
  const bool jvl = GetParam();
  qv_config_modify([&](collect_config &c) { c.jvl_output.entry[JVL_VALID] = jvl ? 1 : 0; });
  FakeProc a{42}, b{43}, c{44}, d{45}, e{46}, f{47};
  a.statm_resident = 321;
  a.utime = 100;
  b.threads = 3;
  b.majflt = 9;
  c.cmdline = "";   // no argument text: the command name stands in
  d.uid = 54321;    // no user of that uid
  e.exe = nullptr;  // no executable: never polled, but counted
  e.threads = 5;
  e.majflt = 100;
  for (const FakeProc &p : {a, b, c, d, e}) put(p);
  mkdir((proc_ + "/self").c_str(), 0755);
  DataCollectorThread t(state_);
  t.run_once();
  // Between the first pass and the first collection: a refresh, an exit,
  // an exec and a newcomer.
  a.utime = 150;
  a.statm_resident = 333;
  put(a);
  drop(43);
  c.exe = "/usr/bin/other_app";
  c.cmdline = std::string("other_app\0-x\0", 13);
  put(c);
  f.statm_resident = 7;
  put(f);
  std::vector<std::string> dirs;
  for (int pass = 0; pass < 40 && (dirs = snapshot_dirs(data_)).size() < 2; pass++) {
    if (dirs.size() == 1 && d.uid != 0) {
      drop(45);
      d.uid = 0;
    }
    t.run_once();
  }
  ASSERT_EQ(dirs.size(), 2u);

  // Start and exit times follow the machine's boot time and the test's
  // clock: they are written relative to those.
  const uint64_t start = qv_os::qv_os_get_proc_starttime(42, nullptr);
  const uint64_t wall_us = ((uint64_t)wall0_ + 11644473600ULL) * 1000000ULL;
  auto relative = [&](const std::string &text) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
      if (text[i] < '0' || text[i] > '9') {
        out += text[i++];
        continue;
      }
      size_t j = i;
      while (j < text.size() && text[j] >= '0' && text[j] <= '9') j++;
      std::string num = text.substr(i, j - i);
      uint64_t v = num.size() < 20 ? std::stoull(num) : 0;
      if (v == start) out += "START";
      else if (v >= wall_us && v < wall_us + 600000000ULL) out += "T+" + std::to_string(v - wall_us);
      else out += num;
      i = j;
    }
    return out;
  };
  std::string got;
  for (const std::string &dir : dirs) {
    if (!jvl) {
      // The system row's text holds the host's disks, processors and
      // clocks: only its process totals are compared; the process rows are
      // compared as text, from their member name to the end of the file.
      std::string text = gunzip(data_ + "/" + dir + "/datafile.json.gz");
      JsonNode *root = qv_json_decode(text.c_str(), text.size());
      ASSERT_NE(root, nullptr) << text;
      JsonNode *sys = qv_json_find_member(root, "SystemSnapshot");
      got += "system";
      for (const char *k : {"ProcessCount", "ThreadCount", "PageFaults"}) {
        JsonNode *n = sys ? qv_json_find_member(sys, k) : nullptr;
        got += " " + (n && n->tag == QV_JSON_STRING ? std::string(n->string_) : std::string("?"));
      }
      qv_json_delete(root);
      size_t at = text.find("\"ProcessSnapshots\"");
      ASSERT_NE(at, std::string::npos) << text;
      got += "\n" + relative(text.substr(at)) + "\n";
      continue;
    }
    std::string sys = read_file(data_ + "/" + dir + "/s_snap.jvl");
    JsonNode *root = qv_json_decode(sys.c_str(), sys.size());
    ASSERT_NE(root, nullptr) << sys;
    // Process count, thread count and major faults of the system row.
    got += "system";
    for (int k : {11, 12, 15}) {
      JsonNode *n = qv_json_find_element(root, k);
      got += " " + (n && n->tag == QV_JSON_NUMBER ? std::to_string((uint64_t)n->number_) : std::string("?"));
    }
    qv_json_delete(root);
    got += "\n" + relative(gunzip(data_ + "/" + dir + "/processes.gz")) + "\n";
  }
  std::string golden_path = tavrix_test::source_dir() + "/tests/collection/golden/" +
                            (jvl ? "collection_cycles.txt" : "collection_cycles_object.txt");
  if (getenv("TAVRIX_UPDATE_GOLDEN")) {
    ASSERT_TRUE(write_file(golden_path, got));
    return;
  }
  EXPECT_EQ(got, read_file(golden_path));
}

INSTANTIATE_TEST_SUITE_P(Formats, CycleGoldenTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool> &i) { return i.param ? "Jvl" : "Object"; });

// ---- Schedule --------------------------------------------------------------------

TEST_F(CollectorTest, PassesEveryPollPeriodAndDirectoriesOnWallClockMultiples) {
  put({42});
  DataCollectorThread t(state_);
  // The first collection is at the next multiple of 20 s, not at start.
  uint64_t start = qvi_time_monotonic_ms();
  EXPECT_EQ(t.next_collection_ms() - start, 12700u);
  t.run_once();
  EXPECT_EQ(state_.polled.polled.size(), 1u) << "the first pass polls at once";
  EXPECT_TRUE(snapshot_dirs(data_).empty());

  int passes = 1;
  while (snapshot_dirs(data_).size() < 4 && passes < 100) {
    t.run_once();
    passes++;
  }
  std::vector<std::string> dirs = snapshot_dirs(data_);
  ASSERT_EQ(dirs.size(), 4u);
  // Passes at 0, 5, 10, 12.7 (collection), then every 5 s with a collection
  // at each multiple of 20 s.
  EXPECT_LE(passes, 18);
  std::set<int> seconds;
  for (const std::string &d : dirs) {
    SCOPED_TRACE(d);
    int y, mo, da, h, mi, s;
    unsigned long us;
    ASSERT_EQ(sscanf(d.c_str(), "tavrix-%d-%d-%d-H%d-M%d-S%d-US%lu", &y, &mo, &da, &h, &mi, &s, &us), 7);
    EXPECT_EQ(s % 20, 0);
    EXPECT_EQ(us, 0u);
    seconds.insert(h * 3600 + mi * 60 + s);
    EXPECT_EQ(pids_in(data_ + "/" + d), std::vector<uint64_t>{42});
  }
  EXPECT_EQ(seconds.size(), 4u);
  EXPECT_EQ(*seconds.rbegin() - *seconds.begin(), 60);
}

TEST_F(CollectorTest, WithoutNipdNoPolledProcessIsWritten) {
  put({42});
  qv_config_modify([](collect_config &c) { c.NIPD = false; });
  DataCollectorThread t(state_);
  t.run_once();
  t._create_data_snapshot();
  std::vector<std::string> dirs = snapshot_dirs(data_);
  ASSERT_EQ(dirs.size(), 1u);
  EXPECT_TRUE(pids_in(data_ + "/" + dirs[0]).empty());
  EXPECT_TRUE(state_.polled.polled.empty());
}

// A process that ends while the thread is being restarted (a reload) still
// gets its one "Exited" row from the next thread.
TEST_F(CollectorTest, RestartKeepsProcessesForTheirExitedRow) {
  put({42});
  put({43});
  DataCollectorThreadFactory factory;
  {
    std::unique_ptr<Thread> t = factory.instantiate();
    t->run_once();
  }
  drop(42);
  std::unique_ptr<Thread> t = factory.instantiate();
  for (int pass = 0; pass < 20 && snapshot_dirs(data_).size() < 2; pass++) t->run_once();
  std::vector<std::string> dirs = snapshot_dirs(data_);
  ASSERT_EQ(dirs.size(), 2u);
  std::vector<std::string> states;
  std::vector<uint64_t> first = pids_in(data_ + "/" + dirs[0], &states);
  std::map<uint64_t, std::string> by_pid;
  for (size_t k = 0; k < first.size() && k < states.size(); k++) by_pid[first[k]] = states[k];
  EXPECT_EQ(by_pid, (std::map<uint64_t, std::string>{{42, "Exited"}, {43, "Running"}}));
  EXPECT_EQ(pids_in(data_ + "/" + dirs[1]), std::vector<uint64_t>{43});
}

// Collections that fail for want of memory: the thread is made again after
// growing delays (also when the executor gave up and is started again, as
// the main loop does), the system description is written once for the
// configuration, and snapshots come again once the failures stop.
TEST_F(CollectorTest, FailedCollectionsRestartAfterGrowingDelaysWithOneDescription) {
  put({42});
  struct Recording : DataCollectorThreadFactory {
    std::mutex mu;
    std::vector<uint64_t> made_at;  // fake monotonic ms of every instantiate
    std::unique_ptr<Thread> instantiate() override {
      {
        std::lock_guard<std::mutex> hold(mu);
        made_at.push_back(qvi_time_monotonic_ms());
      }
      return DataCollectorThreadFactory::instantiate();
    }
  };
  auto owned = std::make_unique<Recording>();
  Recording *factory = owned.get();
  ThreadExecutor executor(std::move(owned));
  constexpr unsigned kFailures = 5;
  qv_collector_fail_collections_for_tests(kFailures);
  executor.start();
  std::vector<uint64_t> delays;
  ASSERT_TRUE(tavrix_test::wait_until([&] {
    if (executor.worker_failed()) {
      executor.stop();
      executor.start();
    }
    return !snapshot_dirs(data_).empty();
  })) << "no snapshot after the failures";
  executor.stop();
  qv_collector_fail_collections_for_tests(0);
  std::vector<uint64_t> made;
  {
    std::lock_guard<std::mutex> hold(factory->mu);
    made = factory->made_at;
  }
  ASSERT_EQ(made.size(), kFailures + 1);
  // Waits of at least 1, 2, 4, 8 and 16 s before the new threads (their
  // first collection then waits for the next multiple of the period).
  for (size_t i = 1; i < made.size(); ++i) EXPECT_GE(made[i] - made[i - 1], 1000u << (i - 1)) << "restart " << i;
  EXPECT_EQ(executor.restart_delay_ms(), 16000u);
  auto descriptions = [&] {
    size_t n = 0;
    for (const std::string &e : entries(data_)) n += e.find(".sys.") != std::string::npos;
    return n;
  };
  EXPECT_EQ(descriptions(), 1u) << "a restart under the same configuration wrote another description";

  // A new configuration record (a reload: stop, load, start) gets its own.
  qv_config_modify([](collect_config &c) { c.NIPDPeriod = 6000; });
  executor.start();
  EXPECT_TRUE(tavrix_test::wait_until([&] { return descriptions() == 2; }));
  executor.stop();
}

// ---- Durability ----------------------------------------------------------------

// A reader that lists the data directory while directories are written only
// ever finds complete ones.
TEST_F(CollectorTest, WatcherNeverSeesAHalfWrittenDirectory) {
  for (int pid = 100; pid < 400; pid++) put({pid});
  std::atomic<bool> done{false};
  std::atomic<int> checked{0};
  std::vector<std::string> bad;
  std::thread watcher([&] {
    std::set<std::string> seen;
    while (true) {
      bool last = done.load();
      for (const std::string &d : snapshot_dirs(data_)) {
        if (!seen.insert(d).second) continue;
        std::string text = gunzip(data_ + "/" + d + "/processes.gz");
        if (qv_json_validate(text.c_str()) != 1 || read_file(data_ + "/" + d + "/s_snap.jvl").empty()) bad.push_back(d);
        checked++;
      }
      if (last) break;
    }
  });
  {
    DataCollectorThread t(state_);
    t.run_once();
    for (int k = 0; k < 6; k++) {
      t._create_data_snapshot();
      qv_time_advance_test_clock(1000000ULL);
    }
  }
  done = true;
  watcher.join();
  EXPECT_EQ(checked.load(), 6);
  EXPECT_TRUE(bad.empty()) << ::testing::PrintToString(bad);
}

// On a full file system nothing half-written is exposed and the hidden
// directory is removed; once there is room again the next one is complete.
TEST_F(CollectorTest, FullFileSystemExposesNothingHalfWritten) {
  // Command lines of random letters: the process file is compressed as it
  // is written, and must still be larger than the room left.
  std::mt19937 rng(5);
  for (int pid = 100; pid < 400; pid++) {
    FakeProc p{pid};
    p.cmdline.clear();
    for (int i = 0; i < 200; i++) p.cmdline += (char)('a' + rng() % 26);
    put(p);
  }
  int rc = full_disk::with_small_tmpfs(data_, 256 * 1024, [&]() -> int {
    // Leave a few pages: the system file fits, the process file does not.
    std::string filler = data_ + "/filler";
    int fd = open(filler.c_str(), O_WRONLY | O_CREAT, 0644);
    if (fd < 0) return 10;
    std::string page(4096, 'x');
    size_t written = 0;
    while (write(fd, page.data(), page.size()) == (ssize_t)page.size()) written += page.size();
    if (ftruncate(fd, (off_t)(written - 3 * 4096)) != 0) return 11;
    close(fd);
    {
      DataCollectorThread t(state_);
      t.run_once();
      t._create_data_snapshot();
      if (!snapshot_dirs(data_).empty()) return 12;
      for (const std::string &n : entries(data_))
        if (n.rfind(".tavrix-2", 0) == 0 && is_dir(data_ + "/" + n)) return 13;
      unlink(filler.c_str());
      qv_time_advance_test_clock(1000000ULL);
      t._create_data_snapshot();
    }
    std::vector<std::string> dirs = snapshot_dirs(data_);
    if (dirs.size() != 1) return 14;
    std::string text = gunzip(data_ + "/" + dirs[0] + "/processes.gz");
    if (qv_json_validate(text.c_str()) != 1) return 15;
    return 0;
  });
  if (rc == full_disk::kSkipped) GTEST_SKIP() << "no private tmpfs mount here (needs root)";
  EXPECT_EQ(rc, 0);
}

// ---- The JMX bean list a snapshot takes ----------------------------------------

// DataDir/.jmxbeanlist is written by the JMX thread but lies where any member
// of the data folder's group can put something else. Whatever is planted
// there (a device, a pipe with a writer holding it open, a link to a
// root-only file, a folder) costs a line: the snapshot is exposed within its
// bound, nothing planted is copied or moved into it or into the cache, and
// the name is cleared for the JMX thread's next list. A list of the daemon's
// own form goes into the snapshot and the cache as copies.
TEST_F(CollectorTest, WhateverLiesAtTheBeanListNameNeverReachesASnapshot) {
  const std::string list = data_ + "/.jmxbeanlist", cache = tmp_ / "jmx_bean_list", secret = tmp_ / "root-only";
  const std::string kSecret = "root-only secret 7f3a";
  ASSERT_TRUE(write_file(secret, kSecret + "\n"));
  ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
  qv_config_modify([&](collect_config &c) {
    snprintf(c.port_thread_info.tempbeanlistfile, sizeof c.port_thread_info.tempbeanlistfile, "%s", list.c_str());
    snprintf(c.port_thread_info.cachedbeanlistfile, sizeof c.port_thread_info.cachedbeanlistfile, "%s", cache.c_str());
  });
  std::vector<std::string> logs;
  std::mutex logs_mu;
  qv_log_set_test_sink([&](int, const std::string &text) {
    std::lock_guard<std::mutex> hold(logs_mu);
    logs.push_back(text);
  });
  int writer = -1;
  struct Case {
    const char *name;
    std::function<bool()> plant;  // false: this machine cannot make it
    const char *line;             // logged when the name is cleared; null: none
  };
  const std::string kList = "[{\"process\":\"app\",\"objects\":[]}]";
  const Case cases[] = {
      {"the daemon's own list", [&] { return write_file(list, kList); }, nullptr},
      {"character device", [&] { return mknod(list.c_str(), S_IFCHR | 0666, makedev(1, 5)) == 0; },
       "was a device: removed"},
      {"pipe with a writer",
       [&] {
         if (mkfifo(list.c_str(), 0666) != 0) return false;
         // Held open for reading and writing: the writer never blocks and
         // the pipe always has one.
         writer = open(list.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
         return writer >= 0 && write(writer, "[", 1) == 1;
       },
       "was a pipe: removed"},
      {"link to a root-only file", [&] { return symlink(secret.c_str(), list.c_str()) == 0; }, "was a link: removed"},
      {"folder holding a root-only file",
       [&] {
         return mkdir(list.c_str(), 0777) == 0 && symlink(secret.c_str(), (list + "/jmx_bean_list").c_str()) == 0 &&
                write_file(list + "/copy", kSecret);
       },
       "was a folder: moved aside to"},
  };
  put({100});
  DataCollectorThread t(state_);
  t.run_once();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    qv_time_advance_test_clock(1000000ULL);
    unlink(cache.c_str());
    {
      std::lock_guard<std::mutex> hold(logs_mu);
      logs.clear();
    }
    if (!c.plant()) {
      ASSERT_EQ(errno, EPERM) << strerror(errno);
      GTEST_LOG_(INFO) << c.name << ": skipped, this process may not make device nodes";
      continue;
    }
    std::vector<std::string> earlier = snapshot_dirs(data_);
    std::set<std::string> before(earlier.begin(), earlier.end());
    std::atomic<bool> done{false};
    std::thread snap([&] {
      t._create_data_snapshot();
      done = true;
    });
    bool in_time = tavrix_test::wait_until([&] { return done.load(); }, 30);
    if (!in_time && writer >= 0) close(writer), writer = -1;  // lets a blocked read end
    snap.join();
    EXPECT_TRUE(in_time);
    if (writer >= 0) close(writer), writer = -1;
    std::string dir;
    for (const std::string &d : snapshot_dirs(data_))
      if (!before.count(d)) dir = data_ + "/" + d;
    ASSERT_FALSE(dir.empty()) << "no snapshot exposed";
    struct stat st;
    bool copied = lstat((dir + "/jmx_bean_list").c_str(), &st) == 0;
    if (c.line) {
      EXPECT_FALSE(copied) << "something planted went into the snapshot";
      EXPECT_FALSE(tavrix_test::path_exists(cache));
      std::lock_guard<std::mutex> hold(logs_mu);
      EXPECT_TRUE(tavrix_test::any_line_has(logs, list + " " + c.line)) << tavrix_test::joined_lines(logs);
    } else {
      ASSERT_TRUE(copied);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(read_file(dir + "/jmx_bean_list"), kList);
      EXPECT_EQ(read_file(cache), kList);
    }
    for (const std::string &n : entries(dir)) {
      ASSERT_EQ(lstat((dir + "/" + n).c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode)) << n;
      std::string text =
          n.size() > 3 && n.compare(n.size() - 3, 3, ".gz") == 0 ? gunzip(dir + "/" + n) : read_file(dir + "/" + n);
      EXPECT_FALSE(tavrix_test::contains(text, kSecret)) << n;
    }
    // The name is free for the JMX thread's next list.
    EXPECT_NE(lstat(list.c_str(), &st), 0);
    EXPECT_EQ(read_file(secret), kSecret + "\n");
  }
  qv_log_set_test_sink({});
}

// ---- Summaries -------------------------------------------------------------------

// Sums over consecutive periods equal the difference over the whole run,
// since each period starts from the previous one's closing sample.
TEST_F(CollectorTest, SummaryPeriodsChainWithoutGaps) {
  qv_config_modify([](collect_config &c) {
    c.SummaryPeriod = 60000;
    c.NIPDPeriod = 20000;
  });
  FakeProc p{42};
  p.exe = "/usr/bin/quo\"ted";
  put(p);
  DataCollectorThread t(state_);
  std::vector<uint64_t> cpu_at_collection;  // microseconds, per collection
  uint64_t next = t.next_collection_ms();
  for (int pass = 0; pass < 60 && snapshot_dirs(data_).size() < 4; pass++) {
    bool collection = qvi_time_monotonic_ms() >= next;
    p.utime += 7 + pass;  // varying, so a lost or doubled interval shows
    p.stime += 3;
    put(p);
    t.run_once();
    if (collection) cpu_at_collection.push_back((uint64_t)(p.utime + p.stime) * 10000);
    next = t.next_collection_ms();
  }
  std::vector<std::string> dirs = snapshot_dirs(data_);
  ASSERT_EQ(dirs.size(), 4u);
  uint64_t sum = 0;
  unsigned samples = 0;  // distinct samples covered by the periods
  for (const std::string &d : dirs) {
    SCOPED_TRACE(d);
    EXPECT_EQ(entries(data_ + "/" + d), (std::set<std::string>{"s_sum.jvl", "procsums.gz"}));
    std::string sys = read_file(data_ + "/" + d + "/s_sum.jvl");
    EXPECT_EQ(qv_json_validate(sys.c_str()), 1) << sys;
    std::string text = gunzip(data_ + "/" + d + "/procsums.gz");
    ASSERT_EQ(qv_json_validate(text.c_str()), 1) << text;
    JsonNode *root = qv_json_decode(text.c_str(), text.size());
    std::vector<JsonNode *> rows = rows_of(root);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(qv_json_find_element(rows[0], 2)->number_, 42);
    EXPECT_STREQ(qv_json_find_element(rows[0], 4)->string_, "/usr/bin/quo\"ted");
    unsigned count = (unsigned)qv_json_find_element(rows[0], 1)->number_;
    // Start at :07.3; the schedule starts at :20, the first period takes
    // the samples of :40 and :00; every later one three collections plus
    // the boundary sample it shares with the period before.
    EXPECT_EQ(count, &d == &dirs[0] ? 2u : 4u);
    sum += (uint64_t)qv_json_find_element(rows[0], 11)->number_;
    samples += count - 1;
    qv_json_delete(root);
  }
  // The first collection only starts the schedule; process samples begin
  // with the second.
  ASSERT_GE(cpu_at_collection.size(), samples + 2);
  EXPECT_EQ(sum, cpu_at_collection[1 + samples] - cpu_at_collection[1]);
}

}  // namespace

// The process tree against real monitored processes: each test runs a
// harvest_writer process that records its own TCP, UDP, Unix-socket, FIFO
// and file traffic into segment 'X' while a harvest runs every 10 ms.
#include "qv_proc_tree.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "qv_claim_watch.h"
#include "qv_config.h"
#include "qv_harvest.h"
#include "qv_log.h"
#include "qv_polled_process.h"
#include "qv_socket_filter.h"
#include "qv_time.h"
#include "qv_tlv.h"
#include "qv_version.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;

// One monitored process, driven line by line.
class Writer {
 public:
  explicit Writer(const char *path = HARVEST_WRITER, const std::vector<std::string> &args = {},
                  const std::vector<std::string> &extra_env = {}) {
    std::vector<std::string> argv{path}, env(extra_env);
    argv.insert(argv.end(), args.begin(), args.end());
    tavrix_test::prepare_command(&argv, &env);  // a 32-bit writer may run emulated
    tavrix_test::PipedChild c = tavrix_test::spawn_piped(argv, env);
    EXPECT_GT(c.pid, 0) << path;
    pid_ = c.pid;
    to_ = fdopen(c.to, "w");
    from_ = fdopen(c.from, "r");
  }
  ~Writer() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (to_) fclose(to_);
    fclose(from_);
  }
  // The next line the process writes.
  std::string line() {
    char buf[256] = "";
    if (!fgets(buf, sizeof buf, from_)) return "";
    return buf;
  }
  // Closes its input (it ends at end of input) and reaps it.
  void end_input() {
    fclose(to_);
    to_ = nullptr;
    waitpid(pid_, nullptr, 0);
    reaped_ = true;
  }
  pid_t pid() const { return pid_; }
  FILE *to() const { return to_; }
  // Sends one command and returns the number in its answer.
  unsigned long long ask(const std::string &cmd) {
    fprintf(to_, "%s\n", cmd.c_str());
    fflush(to_);
    char line[256] = "";
    if (!fgets(line, sizeof line, from_)) {
      ADD_FAILURE() << "no answer to " << cmd;
      return 0;
    }
    unsigned long long n = 0;
    sscanf(line, "%*s %llu", &n);
    return n;
  }
  // Sends a last command ("exit" or "kill") and reaps the process.
  int finish(const std::string &cmd) {
    fprintf(to_, "%s\n", cmd.c_str());
    fflush(to_);
    int status = 0;
    waitpid(pid_, &status, 0);
    reaped_ = true;
    return status;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  FILE *to_ = nullptr;
  FILE *from_ = nullptr;
};

struct Seen {
  unsigned long long tcp = 0, udp = 0, local = 0;
  int rows = 0, exited = 0, closed_tcp = 0;
  uint32_t libver = 0;
  std::vector<FileSnapshot> files;
};

// The collector side: build and report every 10 ms on its own thread.
class Harvester {
 public:
  Harvester() {
    thread_ = std::thread([this] {
      ProcTree tree;
      while (!stop_) {
        tree.build();
        tree.collect([this](ProcessSnapshot &s) { record(s); });
        passes_++;
        std::this_thread::sleep_for(10ms);
      }
    });
  }
  ~Harvester() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  Seen seen(pid_t pid) {
    std::lock_guard<std::mutex> l(mu_);
    return seen_[pid];
  }
  // Waits until `pred` holds for the process or a minute passes.
  template <typename P>
  bool wait_for(pid_t pid, P pred) {
    return tavrix_test::wait_until([&] { return pred(seen(pid)); });
  }
  // Lets a few more passes run.
  void settle() {
    int target = passes_ + 5;
    tavrix_test::wait_until([&] { return passes_ >= target; });
  }

 private:
  void record(const ProcessSnapshot &s) {
    std::lock_guard<std::mutex> l(mu_);
    Seen &x = seen_[(pid_t)s.PID];
    x.rows++;
    x.libver = s.LibVer;
    if (!s.running) x.exited++;
    for (const auto &t : s.transactions) {
      if (t.local_endpoint) x.local += t.TransSent;
      else if (t.type == 1) x.tcp += t.TransSent;
      else if (t.type == 0) x.udp += t.TransSent;
      if (t.type == 1 && !t.local_endpoint && !t.open && t.close_time) x.closed_tcp++;
    }
    for (const auto &f : s.files) x.files.push_back(f);
  }

  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> passes_{0};
  std::mutex mu_;
  std::map<pid_t, Seen> seen_;
};

// Records of segment 'X' owned by pid, by type.
std::map<uint64_t, int> records_of(pid_t pid) {
  std::map<uint64_t, int> out;
  for (VX_TLV_TYPE *r = qv_tlv_next(nullptr); r; r = qv_tlv_next(r)) {
    uint64_t type = __atomic_load_n(&r->type, __ATOMIC_RELAXED);
    if (type >= VX_TLV_FNAMES && qv_tlv_owner_pid(__atomic_load_n(&r->owner.id, __ATOMIC_RELAXED)) == pid) out[type]++;
  }
  return out;
}

// A PROC record on the heap (as a private copy would be); qv_tlv_delete
// frees it.
VX_TLV_TYPE *heap_proc(int32_t pid, uint64_t create_count, bool active) {
  auto *r = static_cast<VX_TLV_TYPE *>(std::calloc(1, QV_TLV_HDR_SIZE + sizeof(TrackProcess)));
  r->startVal = QV_TLV_START_MARKER;
  r->type = VX_TLV_PROC;
  r->length = sizeof(TrackProcess);
  r->owner.id = qv_tlv_owner_id(999999, 1);
  r->owner.starttime = 5;
  r->f = active ? QV_TLVF_ACTIVE : 0;
  TrackProcess *p = (TrackProcess *)qv_tlv_payload(r);
  p->id.pid = pid;
  p->uname.fields.procCreateCount = create_count;
  return r;
}

// The set of a group's records of one kind against std::set, through runs
// of inserts and erases that cross the step from the lone record kept in
// place to the array and back; copies and moves keep their own records.
TEST(RecordSetTest, SameAsAnOrderedSet) {
  std::vector<VX_TLV_TYPE *> pool;
  for (uintptr_t i = 1; i <= 12; ++i) pool.push_back(reinterpret_cast<VX_TLV_TYPE *>(i * 64));
  auto same = [](const qv_record_set &a, const std::set<VX_TLV_TYPE *> &b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
  };
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    qv_record_set set;
    std::set<VX_TLV_TYPE *> want;
    for (int step = 0; step < 40; ++step) {
      VX_TLV_TYPE *r = pool[rng() % pool.size()];
      switch (rng() % 4) {
        case 0:
        case 1: EXPECT_EQ(set.insert(r), want.insert(r).second); break;
        case 2: EXPECT_EQ(set.erase(r), want.erase(r)); break;
        default: {
          // Erase through an iterator, as a group's clean-up does.
          if (set.empty()) break;
          size_t at = rng() % set.size();
          auto next = set.erase(set.begin() + at);
          want.erase(std::next(want.begin(), (long)at));
          EXPECT_EQ((size_t)(next - set.begin()), at);
          break;
        }
      }
      ASSERT_TRUE(same(set, want));
      EXPECT_EQ(set.count(r), want.count(r));
    }
    qv_record_set copy(set);
    qv_record_set moved(std::move(copy));
    EXPECT_TRUE(copy.empty());
    set.clear();
    EXPECT_TRUE(set.empty());
    EXPECT_TRUE(same(moved, want));
    qv_record_set other;
    other.insert(pool[0]);
    other.swap(moved);
    EXPECT_TRUE(same(other, want));
    EXPECT_TRUE(same(moved, {pool[0]}));
    moved = other;
    EXPECT_TRUE(same(moved, want));
    EXPECT_TRUE(same(other, want));
  }
}

// Which of two PROC records of one key the group keeps; a record still
// being filled (active clear or pid 0) never replaces a finished one.
TEST(ProcTreeItemTest, DuplicateAndHalfFilledProcessRecords) {
  const struct {
    const char *name;
    uint64_t old_count, new_count;
    bool new_active;
    int32_t new_pid;
    bool keeps_new;
  } cases[] = {
      {"newer count wins", 1, 2, true, 999999, true},
      {"older count loses", 2, 1, true, 999999, false},
      {"equal counts: the later one", 2, 2, true, 999999, true},
      {"active bit clear", 1, 2, false, 999999, false},
      {"pid 0", 1, 2, true, 0, false},
  };
  for (const auto &c : cases) {
    ProcTreeItem item;
    item.key = qv_proc_key(999999, 5);
    VX_TLV_TYPE *old_rec = heap_proc(999999, c.old_count, true);
    VX_TLV_TYPE *new_rec = heap_proc(c.new_pid, c.new_count, c.new_active);
    item.add_tlv(old_rec);
    bool filling = !c.new_active || c.new_pid == 0;
    item.add_tlv(new_rec);  // the loser is freed here, unless still being filled
    EXPECT_EQ(item.process, c.keeps_new ? new_rec : old_rec) << c.name;
    EXPECT_EQ(item.filling.size(), filling ? 1u : 0u) << c.name;
    item.cleanup_shm();  // frees what is left
    EXPECT_EQ(item.process, nullptr);
  }
}

class ProcTreeLive : public testing::Test {
 protected:
  void SetUp() override {
    qv_config_reset_for_tests();
    qv_monitor_reset_for_tests();
    ASSERT_NE(qv_tlv_init(1), nullptr);
    // Loopback peers are what these tests talk to.
    agent_utils::qv_init_socket_filters(
        [](const char *key) -> const char * { return std::string(key) == "BlockedPeerIP" ? "^none$" : nullptr; });
  }
  void TearDown() override {
    qv_log_set_test_sink(nullptr);
    agent_utils::qv_init_socket_filters([](const char *) -> const char * { return nullptr; });
  }
  // Every line logged at the current level from now on goes to log_lines_.
  void capture_log() {
    qv_log_set_test_sink([this](int level, const std::string &t) {
      if (level <= qv_log_level_get()) log_lines_.push_back(t);
    });
  }
  // The segment's failure counts as they stand.
  static qv_segment_failures failures_now() {
    ControlBlockTLV &cb = qv_tlv_segment_get()->control;
    qv_segment_failures seen;
    seen.procs = cb.procFailCount;
    seen.tables = cb.tableFailCount;
    return seen;
  }
  std::vector<std::string> log_lines_;
  // The library in the test's directory with a configuration beside it
  // (used unless the host has its own); the environment entry preloading it.
  std::string install_library() { return "LD_PRELOAD=" + tavrix_test::install_libraries(dir_.path()); }
  // The rows a report of `tree` gives for process pid.
  static std::vector<ProcessSnapshot> rows_of(ProcTree &tree, pid_t pid) {
    std::vector<ProcessSnapshot> rows;
    tree.collect([&](ProcessSnapshot &s) {
      if (s.PID == (uint64_t)pid) rows.push_back(s);
    });
    return rows;
  }
  // Builds and reports once more: whether process pid's records have left
  // the segment then.
  static bool records_gone_after_report(ProcTree &tree, pid_t pid) {
    tree.build();
    tree.collect(nullptr);
    return records_of(pid).empty();
  }
  tavrix_test::TempDir dir_;
};

class Conservation : public ProcTreeLive, public testing::WithParamInterface<const char *> {};

// Every byte sent is in exactly one row; the process is reported "Exited"
// once (also when killed without exit data), its open socket gets a closed
// row, and its records are gone afterwards.
TEST_P(Conservation, BytesSentEqualRowsAndExitReportedOnce) {
  const std::string how = GetParam();
  Harvester h;
  Writer w;
  ASSERT_GT(w.ask("proc"), 0u);
  unsigned long long tcp = w.ask("tcp 3000000 4");
  unsigned long long udp = w.ask("udp 300000");
  unsigned long long local = w.ask("unix 500000");
  local += w.ask("fifo 200000 " + dir_.path());
  w.ask("file " + dir_.path());
  EXPECT_EQ(tcp, 12000000u);
  // Several passes see the process alive, however slowly this machine
  // sends: the verdict does not depend on the harvest's pace.
  ASSERT_TRUE(h.wait_for(
      w.pid(), [&](const Seen &s) { return s.tcp == tcp && s.udp == udp && s.local == local && s.rows > 5; }));
  w.finish(how);
  ASSERT_TRUE(h.wait_for(w.pid(), [](const Seen &s) { return s.exited > 0; }));
  h.settle();
  h.stop();

  Seen s = h.seen(w.pid());
  EXPECT_GT(s.rows, 5) << "reported across many harvests while sending";
  EXPECT_EQ(s.tcp, tcp);
  EXPECT_EQ(s.udp, udp);
  EXPECT_EQ(s.local, local);
  EXPECT_EQ(s.exited, 1);
  EXPECT_EQ(s.closed_tcp, 1) << "the socket left open is closed by the process's end";
  EXPECT_EQ(s.libver, (uint32_t)QV_LIBVER);
  EXPECT_TRUE(records_of(w.pid()).empty());

  bool written = false;
  for (const auto &f : s.files)
    if (f.name == dir_ / ("data." + std::to_string(w.pid())) && (f.file_flags & QV_FILE_DATA_WRITTEN) &&
        (f.file_flags & QV_FILE_CLOSED))
      written = true;
  EXPECT_TRUE(written);
}

INSTANTIATE_TEST_SUITE_P(ProcTree, Conservation, testing::Values("exit", "kill"),
                         [](const testing::TestParamInfo<const char *> &i) { return std::string(i.param); });

// A PROC record still being filled is not an ended process: its tables stay
// until it is complete, then everything recorded meanwhile is reported.
TEST_F(ProcTreeLive, RecordBeingFilledIsWaitedFor) {
  Harvester h;
  Writer w;
  w.ask("proc_inactive");
  unsigned long long tcp = w.ask("tcp 100000 1");
  h.settle();
  h.settle();
  EXPECT_EQ(h.seen(w.pid()).rows, 0);
  EXPECT_EQ(records_of(w.pid())[VX_TLV_SOCKETS], 1);
  w.ask("activate");
  ASSERT_TRUE(h.wait_for(w.pid(), [&](const Seen &s) { return s.tcp == tcp; }));
  w.finish("exit");
  ASSERT_TRUE(h.wait_for(w.pid(), [](const Seen &s) { return s.exited > 0; }));
  h.settle();
  EXPECT_EQ(h.seen(w.pid()).exited, 1);
  EXPECT_TRUE(records_of(w.pid()).empty());
}

// A re-created PROC record replaces the older one, which is deleted.
TEST_F(ProcTreeLive, DuplicateProcessRecordKeepsTheNewest) {
  Writer w;
  unsigned long long first = w.ask("proc");
  unsigned long long second = w.ask("proc");
  ASSERT_GT(second, first);
  EXPECT_EQ(records_of(w.pid())[VX_TLV_PROC], 2);
  ProcTree tree;
  tree.build();
  EXPECT_EQ(records_of(w.pid())[VX_TLV_PROC], 1);
  EXPECT_EQ(rows_of(tree, w.pid()).size(), 1u);
  for (VX_TLV_TYPE *r = qv_tlv_next(nullptr); r; r = qv_tlv_next(r))
    if (r->type == VX_TLV_PROC && qv_tlv_owner_pid(r->owner.id) == w.pid()) {
      EXPECT_EQ(((TrackProcess *)qv_tlv_payload(r))->uname.fields.procCreateCount, second);
    }
  w.finish("exit");
  EXPECT_TRUE(records_gone_after_report(tree, w.pid()));
  EXPECT_EQ(tree.size(), 0u);
}

// Records whose process record never comes are dropped at the second report
// once their owner is gone; a pid reused later is another group.
TEST_F(ProcTreeLive, GroupWithoutProcessRecordDroppedAfterItsOwnerEnds) {
  Writer w;
  w.ask("proc_inactive");
  w.ask("tcp 1000 1");
  ProcTree tree;
  for (int i = 0; i < 3; i++) {
    tree.build();
    tree.collect(nullptr);
  }
  EXPECT_EQ(tree.size(), 1u) << "owner alive: kept";
  w.finish("kill");
  EXPECT_TRUE(records_gone_after_report(tree, w.pid()));
  EXPECT_EQ(tree.size(), 0u);
}

// A process that wrote its exit data and left /proc is copied out of the
// segment at the next build, before its report: the space is free at once,
// and the report still harvests its tables from the copies.
TEST_F(ProcTreeLive, EndedProcessCopiedOutAtBuild) {
  Writer w;
  w.ask("proc");
  unsigned long long tcp = w.ask("tcp 50000 1");
  w.finish("exit");
  ProcTree tree;
  tree.build();
  EXPECT_TRUE(records_of(w.pid()).empty());
  ASSERT_EQ(tree.size(), 1u);
  EXPECT_EQ(tree.items.begin()->second.local, 1);
  std::vector<ProcessSnapshot> rows = rows_of(tree, w.pid());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].running, 0);
  EXPECT_NE(rows[0].ExitTime, 0u);
  ASSERT_EQ(rows[0].transactions.size(), 1u);
  EXPECT_EQ(rows[0].transactions[0].TransSent, tcp);
  EXPECT_EQ(rows[0].transactions[0].open, 0);
  EXPECT_EQ(rows[0].transactions[0].close_time, rows[0].ExitTime);
  EXPECT_EQ(tree.size(), 0u);
}

// A worker that rewrote its title after its record was made ends with that
// title: its final row keeps what its last running row read from /proc,
// not the command line the record holds, whether it wrote its exit data or
// was killed.
TEST_F(ProcTreeLive, FinalRowKeepsTheTitleReadWhileItRan) {
  const std::string title = "harvest worker: idle";
  for (const char *how : {"exit", "kill"}) {
    SCOPED_TRACE(how);
    Writer w;
    w.ask("proc");
    w.ask("title " + title);
    ProcTree tree;
    std::vector<ProcessSnapshot> rows;
    auto report = [&] {
      tree.build();
      for (ProcessSnapshot &s : rows_of(tree, w.pid())) rows.push_back(s);
    };
    report();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].running, 1);
    EXPECT_EQ(rows[0].CommandLine, title);
    for (VX_TLV_TYPE *r = qv_tlv_next(nullptr); r; r = qv_tlv_next(r)) {
      if (r->type == VX_TLV_PROC && qv_tlv_owner_pid(r->owner.id) == w.pid()) {
        EXPECT_NE(std::string(((TrackProcess *)qv_tlv_payload(r))->uname.cmdline), title) << "the record's own text";
      }
    }
    w.finish(how);
    report();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].running, 0);
    EXPECT_EQ(rows[1].CommandLine, title);
    EXPECT_EQ(tree.size(), 0u);
  }
}

// A build that merges free space in the same walk files what a plain build
// files, and the records an ended process leaves free are merged by the next
// such build: no two free records stay side by side.
TEST_F(ProcTreeLive, BuildMergingFreeSpaceInTheSameWalk) {
  Writer ended, running;
  for (Writer *w : {&ended, &running}) {
    w->ask("proc");
    w->ask("tcp 1000 1");
  }
  ended.finish("exit");
  ProcTree merged, plain;
  merged.build(true);
  EXPECT_TRUE(records_of(ended.pid()).empty());
  plain.build();
  // The ended process's group holds private copies now: only the merged
  // tree has it.
  ASSERT_EQ(merged.size(), plain.size() + 1);
  for (const auto &kv : merged.items) EXPECT_EQ(kv.second.local, plain.contains(kv.first) ? 0 : 1);
  for (const auto &kv : plain.items) {
    ASSERT_TRUE(merged.contains(kv.first));
    const ProcTreeItem &m = merged.items.at(kv.first);
    EXPECT_EQ(m.sockets.size(), kv.second.sockets.size());
    EXPECT_EQ(m.process != nullptr, kv.second.process != nullptr);
  }
  merged.build(true);
  // Free records side by side only where together they exceed a piece.
  bool free_before = false;
  uint64_t len_before = 0;
  for (VX_TLV_TYPE *r = qv_tlv_next(nullptr); r; r = qv_tlv_next(r)) {
    bool free_now = __atomic_load_n(&r->type, __ATOMIC_RELAXED) == VX_TLV_EMPTY;
    if (free_now && free_before) { EXPECT_GT(len_before + 56 + r->length, uint64_t{QV_TLV_FREE_MAX}); }
    free_before = free_now;
    len_before = r->length;
  }
  merged.collect(nullptr);
  // Nothing of either process is left for the next test.
  running.finish("exit");
  merged.build(true);
  merged.collect(nullptr);
  EXPECT_TRUE(records_of(running.pid()).empty());
  EXPECT_EQ(merged.size(), 0u);
}

// A poll between reports walks the segment only when a build would find
// something new: a record made or freed since, or a process record still
// being filled (it becomes the group's once it is active).
TEST_F(ProcTreeLive, ChangedSinceBuildTellsWhenAWalkIsDue) {
  ProcTree tree;
  EXPECT_TRUE(tree.changed_since_build()) << "never built";
  tree.build(true);
  EXPECT_FALSE(tree.changed_since_build());
  Writer w;
  w.ask("proc_inactive");
  EXPECT_TRUE(tree.changed_since_build()) << "a record made";
  tree.build(true);
  EXPECT_TRUE(tree.changed_since_build()) << "a process record being filled";
  w.ask("activate");
  tree.build(true);
  EXPECT_FALSE(tree.changed_since_build()) << "filed, nothing new";
  w.ask("tcp 1000 1");
  EXPECT_TRUE(tree.changed_since_build()) << "a table made";
  tree.build(true);
  EXPECT_FALSE(tree.changed_since_build());
  // A full segment: the library counts an allocation it could not make.
  // The records of processes that ended must be freed at this poll.
  __atomic_add_fetch(&qv_tlv_segment_get()->control.tlvFailCount, 1, __ATOMIC_RELEASE);
  EXPECT_TRUE(tree.changed_since_build()) << "an allocation failed";
  tree.build(true);
  EXPECT_FALSE(tree.changed_since_build());
  w.finish("exit");
  tree.collect(nullptr);  // the ended process's records are freed
  EXPECT_TRUE(tree.changed_since_build()) << "records freed";
  tree.build(true);
  EXPECT_FALSE(tree.changed_since_build());
  EXPECT_TRUE(records_of(w.pid()).empty());
  EXPECT_EQ(tree.size(), 0u);
}

// A tree dropped before it reported an ended process frees that process's
// private copies (the sanitizer build reports a leak otherwise).
TEST_F(ProcTreeLive, DroppedTreeFreesCopiesOfEndedProcesses) {
  Writer w;
  w.ask("proc");
  w.ask("tcp 1000 1");
  w.ask("file " + dir_.path());
  w.finish("exit");
  ProcTree tree;
  tree.build();
  EXPECT_TRUE(records_of(w.pid()).empty());
  ASSERT_EQ(tree.size(), 1u);
  EXPECT_EQ(tree.items.begin()->second.local, 1);
}

// Damaged records of a live process: texts are cut at their fields, tables
// of impossible geometry are neither read nor cleared nor deleted. The
// command line of a live process is the one /proc shows, not the record's
// copy (a worker that rewrote its title after fork); an ended process has
// only the record's.
TEST_F(ProcTreeLive, HostileRecordsAreReadWithinTheirBounds) {
  Writer w;
  w.ask("proc");
  w.ask("hostile");
  ProcTree tree;
  for (int i = 0; i < 2; i++) {
    tree.build();
    for (auto &kv : tree.items) {
      if (kv.first >> 32 != (uint64_t)w.pid()) continue;
      ProcessSnapshot s;
      kv.second.populate(s);
      EXPECT_EQ(s.Name, std::string(QV_PROC_NAME_LEN, 'N'));
      EXPECT_EQ(s.CommandLine, HARVEST_WRITER);
      EXPECT_TRUE(s.transactions.empty());
      EXPECT_TRUE(s.files.empty());
    }
  }
  EXPECT_EQ(records_of(w.pid())[VX_TLV_SOCKETS], 1);
  EXPECT_EQ(records_of(w.pid())[VX_TLV_FNAMES], 3);
  w.finish("exit");
  tree.build();
  int ended = 0;
  for (auto &kv : tree.items) {
    if (kv.first >> 32 != (uint64_t)w.pid()) continue;
    ProcessSnapshot s;
    kv.second.populate(s);
    EXPECT_EQ(s.running, 0);
    EXPECT_EQ(s.CommandLine, std::string(QV_UNAME_CMDLINE_LEN, 'C'));
    ended++;
  }
  EXPECT_EQ(ended, 1);
  tree.collect(nullptr);
  EXPECT_TRUE(records_of(w.pid()).empty());
}

// The counts of a process's threads are in COUNTS records: a row has them
// summed with the record's own; after a new process record of the same
// process (an exec), the old record's slots are deleted and the new one's
// counted alone; all go with the process.
TEST_F(ProcTreeLive, ThreadCountSlotsAreSummedIntoTheRow) {
  Writer w;
  w.ask("proc");
  EXPECT_EQ(w.ask("count 6"), 6000u);
  auto row = [&] {
    ProcTree tree;
    tree.build();
    std::vector<ProcessSnapshot> rows = rows_of(tree, w.pid());
    EXPECT_EQ(rows.size(), 1u);
    return rows.empty() ? ProcessSnapshot() : rows[0];
  };
  ProcessSnapshot s = row();
  EXPECT_EQ(s.FileWrite, 6000u);
  EXPECT_EQ(s.FileRead, 0u);
  EXPECT_EQ(s.SockRead, 60u);
  EXPECT_EQ(s.SockRecv, 6u);
  EXPECT_EQ(records_of(w.pid())[VX_TLV_COUNTS], 2) << "4 slots, then 8";

  w.ask("proc");
  w.ask("count 2");
  s = row();
  EXPECT_EQ(s.FileWrite, 2000u);
  EXPECT_EQ(s.SockRead, 20u);
  EXPECT_EQ(records_of(w.pid())[VX_TLV_COUNTS], 1);
  w.finish("kill");
  ProcTree tree;
  EXPECT_TRUE(records_gone_after_report(tree, w.pid()));
}

// A running process's thread records: a live thread stays, one that has
// gone ends with the time it was found gone and its record is deleted.
TEST_F(ProcTreeLive, ThreadRecordsOfARunningProcess) {
  Writer w;
  w.ask("proc");
  unsigned long long live = w.ask("thread 0");
  w.ask("thread 999999");
  ProcTree tree;
  tree.build();
  std::vector<ProcessSnapshot> rows = rows_of(tree, w.pid());
  ASSERT_EQ(rows.size(), 1u);
  ASSERT_EQ(rows[0].threads.size(), 2u);
  for (const ThreadSnapshot &t : rows[0].threads) {
    EXPECT_NE(t.CreateTime, 0u);
    if (t.TID == live) EXPECT_EQ(t.ExitTime, 0u);
    else EXPECT_NE(t.ExitTime, 0u);
  }
  EXPECT_EQ(records_of(w.pid())[VX_TLV_THREAD], 1);
  w.finish("exit");
}

// A process without records is polled from /proc until its records appear;
// from then on the process tree reports it, never both in one pass.
TEST_F(ProcTreeLive, PolledUntilItsRecordsAppear) {
  Writer w;
  // Started up once it waits for its first command: read(0, ...) shows as
  // system call 0 with descriptor 0 in /proc/PID/syscall.
  std::string syscall_file = "/proc/" + std::to_string(w.pid()) + "/syscall";
  ASSERT_TRUE(tavrix_test::wait_until([&] { return tavrix_test::read_file(syscall_file).rfind("0 0x0 ", 0) == 0; }))
      << tavrix_test::read_file(syscall_file);
  ProcTree tree;
  PolledProcessManager pm;
  auto polled = [&] {
    for (const auto &s : pm.polled)
      if (s.PID == (uint64_t)w.pid()) return true;
    return false;
  };
  tree.build();
  pm.add_new_pids(tree, qv_time_systime_ms());
  pm.update_all(tree);
  EXPECT_TRUE(polled());

  w.ask("proc");
  tree.build();
  pm.add_new_pids(tree, qv_time_systime_ms());
  pm.update_all(tree);
  EXPECT_FALSE(polled());
  std::vector<ProcessSnapshot> rows = rows_of(tree, w.pid());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].LibVer, (uint32_t)QV_LIBVER);
  w.finish("exit");
}

// Programs started under a seccomp filter, with the library preloaded or
// not. Where the filter kills, traps or fails the library's shared-memory
// calls, the library leaves the program unrecorded; the daemon's pass finds
// it among the processes without records (filter mode in its status, the
// library mapped) and reports it once, never as a full segment. A program
// whose filter allows those calls is recorded and not reported, nor is a
// filtered program the library is not loaded into.
TEST_F(ProcTreeLive, ProgramsTheLibraryStoodAsideForUnderSeccompAreReported) {
  TAVRIX_SKIP_IF_HOST_CONFIGURED();
  ASSERT_FALSE(tavrix_test::install_libraries(dir_.path()).empty());
  std::vector<int> bit_sizes{64};
  if (std::string(WRAPPER_PROBE32) != "" && tavrix_test::runs_32bit_programs()) {
    if (!tavrix_test::emulator_lacks(tavrix_test::kEmulatorNoSeccomp)) bit_sizes.push_back(32);
  } else {
    tavrix_test::note_32bit_half_skipped();
  }
  static const struct {
    const char *action;
    bool preload, recorded, reported;
  } k_cases[] = {
      {"kill", true, false, true},      {"trap", true, false, true},   {"errno", true, false, true},
      {"unrelated", true, true, false}, {"kill", false, false, false},
  };
  struct Run {
    std::string what, probe;
    bool recorded, reported;
    std::unique_ptr<Writer> w;
  };
  std::vector<Run> runs;
  for (int bits : bit_sizes) {
    for (const auto &c : k_cases) {
      std::string lib = c.preload ? dir_ / (bits == 32 ? "libtavrix32.so" : "libtavrix64.so") : "";
      std::string probe = bits == 32 ? WRAPPER_PROBE32 : WRAPPER_PROBE64;
      Run r{std::to_string(bits) + " " + c.action + (c.preload ? " preloaded" : " alone"), probe, c.recorded,
            c.reported,
            std::make_unique<Writer>(probe.c_str(),
                                     std::vector<std::string>{"seccomp", c.action, "before", lib, "hold"})};
      // Its library has made its record, or stood aside, by then.
      ASSERT_EQ(r.w->line(), "pid=" + std::to_string(r.w->pid()) + " done\n") << r.what;
      runs.push_back(std::move(r));
    }
  }

  capture_log();
  qv_segment_failures seen = failures_now();
  ProcTree tree;
  PolledProcessManager pm;
  auto pass = [&] {
    tree.build();
    pm.add_new_pids(tree, qv_time_systime_ms());
    pm.update_all(tree);
  };
  // The pass that finds a process without a record counts it only once a
  // later pass's tree still lacks the record.
  pass();
  EXPECT_TRUE(qv_report_seccomp_aside(pm).empty());
  pass();
  std::vector<PolledProcessManager::seccomp_aside> found = qv_report_seccomp_aside(pm);
  EXPECT_FALSE(qv_report_unrecorded(seen, qv_claim_watch()));
  pass();
  std::vector<PolledProcessManager::seccomp_aside> again = qv_report_seccomp_aside(pm);
  qv_log_set_test_sink(nullptr);
  const std::vector<std::string> &lines = log_lines_;

  auto in = [](const std::vector<PolledProcessManager::seccomp_aside> &list, pid_t pid) {
    return std::find_if(list.begin(), list.end(), [&](const auto &a) { return a.pid == (uint32_t)pid; });
  };
  for (const Run &r : runs) {
    SCOPED_TRACE(r.what);
    pid_t pid = r.w->pid();
    EXPECT_EQ(records_of(pid)[VX_TLV_PROC], r.recorded ? 1 : 0);
    auto it = in(found, pid);
    EXPECT_EQ(it != found.end(), r.reported);
    if (it != found.end()) { EXPECT_EQ(it->name, std::filesystem::canonical(r.probe).string()); }
    EXPECT_EQ(in(again, pid), again.end()) << "reported once";
  }
  // Other programs of the host may be among them (and be found by the last
  // pass): the one line of the collection counts them all and names the
  // first.
  ASSERT_FALSE(found.empty());
  ASSERT_EQ(lines.size(), again.empty() ? 1u : 2u);
  std::string head = "Seccomp filter: " + std::to_string(found.size()) +
                     " processes with the library loaded run unrecorded (found since the last collection): " +
                     std::to_string(found[0].pid) + " (" + std::filesystem::path(found[0].name).filename().string() +
                     ")";
  EXPECT_EQ(lines[0].substr(0, head.size()), head) << lines[0];
}

// Programs the library stood aside for after their records were made: a
// filter installed by the program itself (prctl or syscall()), or by a
// recorded starter that then runs the program. Each gets one row a report,
// the polled row of a process without a record (LibVer 0, its figures from
// /proc), never a row from its record, and is named in the seccomp line;
// its record is deleted once it has ended, after its final polled row.
TEST_F(ProcTreeLive, ProgramsThatStoodAsideAfterTheirRecordGetPolledRows) {
  TAVRIX_SKIP_IF_HOST_CONFIGURED();
  std::string preload = install_library();
  std::vector<int> bit_sizes{64};
  if (std::string(WRAPPER_PROBE32) == "" || !tavrix_test::runs_32bit_programs()) tavrix_test::note_32bit_half_skipped();
  else if (!tavrix_test::emulator_lacks(tavrix_test::kEmulatorNoSeccomp)) bit_sizes.push_back(32);
  static const struct {
    const char *action, *when;
  } k_cases[] = {{"kill", "after"}, {"trap", "aftersys"}, {"kill", "before"}};
  for (int bits : bit_sizes) {
    for (const auto &c : k_cases) {
      std::string what = std::to_string(bits) + " " + c.action + " " + c.when;
      SCOPED_TRACE(what);
      std::string lib = dir_ / (bits == 32 ? "libtavrix32.so" : "libtavrix64.so");
      std::vector<std::string> args{"seccomp", c.action, c.when};
      if (std::string(c.when) == "before") args.push_back(lib);
      args.push_back("hold");
      Writer w(bits == 32 ? WRAPPER_PROBE32 : WRAPPER_PROBE64, args, {"LD_PRELOAD=" + lib});
      ASSERT_EQ(w.line(), "pid=" + std::to_string(w.pid()) + " done\n");
      ASSERT_EQ(records_of(w.pid())[VX_TLV_PROC], 1) << "the record made before standing aside";

      ProcTree tree;
      PolledProcessManager pm;
      // One pass of the collector thread; with `report`, every row of the
      // process a collection makes (short-lived ones too).
      auto pass = [&](bool report) {
        tree.build();
        pm.add_new_pids(tree, qv_time_systime_ms());
        pm.update_all(tree);
        std::vector<ProcessSnapshot> rows;
        auto keep = [&](ProcessSnapshot &s) {
          if (s.PID == (uint64_t)w.pid()) rows.push_back(s);
        };
        if (report) {
          tree.collect(keep);
          pm.report_all(keep);
        }
        return rows;
      };
      for (int i = 0; i < 2; i++) {
        std::vector<ProcessSnapshot> rows = pass(true);
        ASSERT_EQ(rows.size(), 1u) << "report " << i;
        EXPECT_EQ(rows[0].LibVer, 0u);
        EXPECT_EQ(rows[0].running, 1);
        EXPECT_EQ(rows[0].PPID, (uint64_t)getpid());
        EXPECT_GT(rows[0].WorkingSet, 0u) << "read from /proc";
      }
      std::vector<PolledProcessManager::seccomp_aside> found = qv_report_seccomp_aside(pm);
      EXPECT_NE(std::find_if(found.begin(), found.end(), [&](const auto &a) { return a.pid == (uint32_t)w.pid(); }),
                found.end())
          << "named in the seccomp line";
      EXPECT_EQ(records_of(w.pid())[VX_TLV_PROC], 1) << "kept while the process lives";

      w.end_input();
      std::vector<ProcessSnapshot> rows = pass(true);
      ASSERT_EQ(rows.size(), 1u);
      EXPECT_EQ(rows[0].LibVer, 0u);
      EXPECT_EQ(rows[0].running, 0);
      EXPECT_TRUE(records_of(w.pid()).empty());
      EXPECT_TRUE(pass(true).empty());
    }
  }
}

// Drains every connection made to its loopback port.
class Sink {
 public:
  Sink() {
    fd_ = tavrix_test::loopback_listener(&port_);
    EXPECT_GE(fd_, 0);
    thread_ = std::thread([this] {
      int c = accept(fd_, nullptr, nullptr);
      char buf[65536];
      while (c >= 0 && read(c, buf, sizeof buf) > 0) {}
      if (c >= 0) close(c);
    });
  }
  ~Sink() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  int port() const { return port_; }

 private:
  int fd_ = -1, port_ = 0;
  std::thread thread_;
};

// A real program with the library preloaded, its wrappers recording: the
// bytes its threads send are the sum of its rows, and its end is reported
// once, whether it exits or is killed.
TEST_P(Conservation, PreloadedProgram) {
  TAVRIX_SKIP_IF_HOST_CONFIGURED();
  std::string preload = install_library();
  Sink sink;
  Harvester h;
  Writer w(PRELOAD_SENDER, {std::to_string(sink.port()), "4", "2000000"}, {preload});
  unsigned long long sent = 0;
  ASSERT_EQ(sscanf(w.line().c_str(), "sent %llu", &sent), 1);
  EXPECT_EQ(sent, 8000000u);
  ASSERT_TRUE(h.wait_for(w.pid(), [&](const Seen &s) { return s.tcp >= sent && s.rows > 5; }));
  w.finish(GetParam());
  ASSERT_TRUE(h.wait_for(w.pid(), [](const Seen &s) { return s.exited > 0; }));
  h.settle();
  h.stop();
  Seen s = h.seen(w.pid());
  EXPECT_EQ(s.tcp, sent);
  EXPECT_EQ(s.exited, 1);
  EXPECT_EQ(s.libver, (uint32_t)QV_LIBVER);
  EXPECT_GT(s.rows, 5);
  EXPECT_TRUE(records_of(w.pid()).empty());
}

// A worker that ends after the report's build began: the connection, the
// thread counts and the file it made after the build, and, when it wrote its
// exit data, its processor time are all in its one final row; nothing of it
// is left in the segment. With "exec" the program it became made all of it,
// under a process record of its own that the build never saw. A worker
// that ends after the report found it running is reported running in that
// report and gets all of it in its final row at the next one.
TEST_F(ProcTreeLive, WorkerEndingDuringTheReportHasAllOfItInItsFinalRow) {
  TAVRIX_SKIP_IF_HOST_CONFIGURED();
  ASSERT_FALSE(tavrix_test::install_libraries(dir_.path()).empty());
  std::vector<int> bit_sizes{64};
#ifdef PRELOAD_SENDER32
  if (!tavrix_test::runs_32bit_programs()) tavrix_test::note_32bit_half_skipped();
  else if (!tavrix_test::emulator_lacks(tavrix_test::kEmulatorNoExec32)) bit_sizes.push_back(32);
#endif
  const unsigned long long bytes = 30000;
  for (int bits : bit_sizes) {
    for (std::string how : {"exit", "kill", "exec", "exit late"}) {
      SCOPED_TRACE(std::to_string(bits) + " " + how);
      bool late = how == "exit late";
      if (late) how = "exit";
      const char *program = PRELOAD_SENDER;
#ifdef PRELOAD_SENDER32
      if (bits == 32) program = PRELOAD_SENDER32;
#endif
      std::string preload = "LD_PRELOAD=" + (dir_ / (bits == 32 ? "libtavrix32.so" : "libtavrix64.so"));
      Sink sink;
      std::string file = dir_ / ("worker." + std::to_string(bits) + how + (late ? ".late" : ""));
      Writer w(program, {"wait", std::to_string(sink.port()), "2", std::to_string(bytes), file}, {preload});
      ASSERT_EQ(w.line(), "ready\n");
      ProcTree tree;
      tree.build();  // the report begins
      int status = -1;
      if (late) tree.after_verdicts_for_tests = [&] { status = w.finish(how); };
      else status = w.finish(how);
      std::vector<ProcessSnapshot> rows = rows_of(tree, w.pid());
      if (how == "kill") ASSERT_TRUE(WIFSIGNALED(status));
      else ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      ASSERT_EQ(rows.size(), 1u);
      if (late) {
        EXPECT_EQ(rows[0].running, 1);
        EXPECT_EQ(rows[0].ExitTime, 0u);
        tree.after_verdicts_for_tests = nullptr;
        tree.build();
        rows = rows_of(tree, w.pid());
        ASSERT_EQ(rows.size(), 1u);
      }
      const ProcessSnapshot &s = rows[0];
      EXPECT_EQ(s.running, 0);
      EXPECT_EQ(s.is_64bit, bits == 64 ? 1 : 0);
      EXPECT_EQ(s.LibVer, (uint32_t)QV_LIBVER);
      EXPECT_EQ(s.SockWrite, 2 * bytes);
      EXPECT_EQ(s.FileWrite, bytes);
      unsigned long long sent = 0;
      for (const TransactionSnapshot &t : s.transactions)
        if (t.type == 1 && !t.local_endpoint) {
          sent += t.TransSent;
          EXPECT_EQ(t.open, 0);
        }
      EXPECT_EQ(sent, 2 * bytes) << "connection rows";
      bool named = false;
      for (const FileSnapshot &f : s.files)
        if (f.name == file && (f.file_flags & QV_FILE_DATA_WRITTEN)) named = true;
      EXPECT_TRUE(named) << "file name";
      if (how != "kill") { EXPECT_GT(s.UserTime + s.KernelTime, 0u) << "exit data"; }
      EXPECT_TRUE(records_of(w.pid()).empty());
      EXPECT_EQ(tree.size(), 0u);
    }
  }
}

// A program that execs leaves tables (a connection and a file still open)
// that outlive its PROC record, which the next program's replaces: they
// name the record kept, never the freed one, whose space others reuse.
TEST_F(ProcTreeLive, TablesOfAProgramBeforeExecNameTheKeptRecord) {
  TAVRIX_SKIP_IF_HOST_CONFIGURED();
  std::string preload = install_library();
  Sink sink;
  Writer w(PRELOAD_SENDER, {std::to_string(sink.port()), "1", "1000", dir_ / "kept", "/bin/sh", "-c", "read line"},
           {preload});
  ASSERT_EQ(w.line(), "sent 1000\n");
  ASSERT_GE(records_of(w.pid())[VX_TLV_FNAMES], 1);
  ASSERT_GE(records_of(w.pid())[VX_TLV_SOCKETS], 1);
  fprintf(w.to(), "exec\n");
  fflush(w.to());
  ASSERT_TRUE(tavrix_test::wait_until([&] { return records_of(w.pid())[VX_TLV_PROC] == 2; }));
  ProcTree tree;
  tree.build();
  tree.collect(nullptr);
  EXPECT_EQ(records_of(w.pid())[VX_TLV_PROC], 1);
  int tables = 0;
  tlvSharedSegType_t *seg = qv_tlv_segment_get();
  for (VX_TLV_TYPE *r = qv_tlv_next(nullptr); r; r = qv_tlv_next(r)) {
    if ((r->type != VX_TLV_SOCKETS && r->type != VX_TLV_FNAMES) || qv_tlv_owner_pid(r->owner.id) != w.pid()) continue;
    tables++;
    auto *p = (VX_TLV_TYPE *)((unsigned char *)seg + (r->f & QV_TLVF_PROC_OFF_MASK) * 8);
    ASSERT_TRUE(qv_tlv_valid(p)) << qv_tlv_type_string(r->type);
    EXPECT_EQ(p->type, (uint64_t)VX_TLV_PROC) << qv_tlv_type_string(r->type);
    EXPECT_EQ(qv_tlv_owner_pid(p->owner.id), w.pid()) << qv_tlv_type_string(r->type);
  }
  EXPECT_GE(tables, 2);
  w.finish("exit");
  EXPECT_TRUE(records_gone_after_report(tree, w.pid()));
}

#ifdef HARVEST_WRITER32
// A 32-bit process: its socket times are read in the 32-bit form.
TEST_F(ProcTreeLive, ThirtyTwoBitProcessTimes) {
  if (!tavrix_test::runs_32bit_programs()) GTEST_SKIP() << tavrix_test::skip_32bit_reason();
  Writer w(HARVEST_WRITER32);
  long sec = 0, usec = 0;
  ASSERT_EQ(sscanf(w.line().c_str(), "ready %ld %ld", &sec, &usec), 2);
  ProcTree tree;
  tree.build();
  std::vector<ProcessSnapshot> rows = rows_of(tree, w.pid());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].is_64bit, 0);
  ASSERT_EQ(rows[0].transactions.size(), 1u);
  const TransactionSnapshot &t = rows[0].transactions[0];
  uint64_t open_100ns = ((uint64_t)sec + 11644473600ULL) * 10000000ULL + (uint64_t)usec * 10;
  EXPECT_EQ(t.accept_time, open_100ns);
  EXPECT_EQ(t.close_time, open_100ns + 10000000ULL);
  EXPECT_EQ(t.TransSent, 777u);
  w.end_input();
  EXPECT_TRUE(records_gone_after_report(tree, w.pid()));
}
#endif

// A program that makes no wrapped call after start (sleep), started while
// every free record is held by a claim in progress, runs without a record;
// its library counts it only if it ends normally. The daemon finds it
// running with the library loaded, counts it once in one line with the
// claims as the cause, and not again at the next collection.
TEST_F(ProcTreeLive, ProcessesRunningWithoutARecordAreCountedOnceWhereFound) {
  TAVRIX_SKIP_IF_HOST_CONFIGURED();
  std::string preload = install_library();
  ProcTree tree;
  tree.build(true);  // merges the free space into as few records as it can
  std::vector<VX_TLV_TYPE *> held;
  unsigned char *base = (unsigned char *)qv_tlv_segment_get();
  for (VX_TLV_TYPE *r = (VX_TLV_TYPE *)(base + QV_TLV_FIRST_OFFSET); r && r->type != VX_TLV_LOOPTOP;
       r = qv_tlv_next(r)) {
    uint64_t expected = VX_TLV_EMPTY;
    if (qv_atomic_cas_acq_rel(&r->type, &expected, uint64_t{VX_TLV_INIT})) held.push_back(r);
  }
  tavrix_test::PipedChild c;
  // Ends the program and gives the free records back on every way out.
  struct cleanup {
    std::vector<VX_TLV_TYPE *> &held;
    tavrix_test::PipedChild &c;
    ~cleanup() {
      if (c.pid > 0) {
        kill(c.pid, SIGKILL);
        waitpid(c.pid, nullptr, 0);
        close(c.to);
        close(c.from);
      }
      for (VX_TLV_TYPE *r : held) qv_atomic_store_release(&r->type, uint64_t{VX_TLV_EMPTY});
    }
  } guard{held, c};
  ASSERT_FALSE(held.empty());
  qv_segment_failures seen = failures_now();

  c = tavrix_test::spawn_piped({"sleep", "60"}, {preload});
  ASSERT_GT(c.pid, 0);
  // Asleep in sleep's own call: the library's start, and its try, are over.
  ASSERT_TRUE(tavrix_test::wait_until([&] {
    proc_stat st{};
    return qv_os::qv_os_get_proc_stat_line(c.pid, &st) && st.state == 'S';
  }));
  EXPECT_TRUE(records_of(c.pid).empty());

  capture_log();
  qv_claim_watch claims;
  PolledProcessManager pm;
  auto collection = [&] {
    tree.build(true);
    claims.review(qvi_time_monotonic_ms());
    pm.add_new_pids(tree, qv_time_systime_ms());
    pm.update_all(tree);
    return qv_report_unrecorded_found(pm, claims);
  };
  auto count = [&](const std::vector<PolledProcessManager::seccomp_aside> &found) {
    return std::count_if(found.begin(), found.end(), [&](const auto &a) { return a.pid == (uint32_t)c.pid; });
  };
  std::vector<PolledProcessManager::seccomp_aside> first = collection();
  std::vector<PolledProcessManager::seccomp_aside> second = collection();
  std::vector<PolledProcessManager::seccomp_aside> third = collection();
  qv_log_set_test_sink(nullptr);
  EXPECT_EQ(count(first) + count(second), 1) << "counted once it is confirmed";
  EXPECT_EQ(count(third), 0) << "not counted again";
  EXPECT_FALSE(qv_report_unrecorded(seen, claims)) << "the library counted nothing";

  std::vector<PolledProcessManager::seccomp_aside> &found = count(first) ? first : second;
  std::string head = "Shared memory records missing: " + std::to_string(found.size()) +
                     " processes with the library loaded run without a record";
  auto line = std::find_if(log_lines_.begin(), log_lines_.end(),
                           [&](const std::string &l) { return l.compare(0, head.size(), head) == 0; });
  ASSERT_NE(line, log_lines_.end());
  if (found.size() <= 5) { EXPECT_NE(line->find(std::to_string(c.pid) + " (sleep)"), std::string::npos) << *line; }
  EXPECT_NE(line->find("cause: record claims in progress (pid not yet written since "), std::string::npos) << *line;

  // Its library counts one that ends normally at its exit, not one killed.
  auto lost = [] { return qv_atomic_load(&qv_tlv_segment_get()->control.procFailCount); };
  ASSERT_EQ(tavrix_test::run({"sleep", "0"}, {preload}).status, 0);
  EXPECT_EQ(lost(), seen.procs + 1);
  kill(c.pid, SIGKILL);
  EXPECT_EQ(waitpid(c.pid, nullptr, 0), c.pid);
  c.pid = -1;
  close(c.to);
  close(c.from);
  EXPECT_EQ(lost(), seen.procs + 1);
}

}  // namespace

// Real processes run with the library preloaded, each test case in its own
// IPC namespace: start-up, exclusion, fork, exit data and a hostile segment.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ipc.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "qv_loader.h"
#include "qv_os.h"
#include "qv_shm_utils.h"
#include "qv_socket.h"
#include "qv_tlv.h"
#include "socket_support.h"
#include "test_support.h"
#include "track.h"

extern char **environ;

namespace {

constexpr uint64_t k_epoch_1601_us = 11644473600ULL * 1000000ULL;

struct ProcRecord {
  int32_t pid, ppid;
  int32_t owner_pid, owner_ppid;
  uint64_t owner_start, start;
  uint64_t flags, uname_flags, exittime, libver, create_count;
  bool active;
  std::string name, cmdline;
};

// Every PROC record of segment 'X' by pid (a pid can hold several).
std::multimap<int, ProcRecord> proc_records() {
  std::multimap<int, ProcRecord> out;
  qvi_tlv_detach_segment();  // the segment may have been replaced since
  if (!qv_tlv_init(0)) return out;
  for (VX_TLV_TYPE *r = qv_tlv_next(nullptr); r; r = qv_tlv_next(r)) {
    if (qv_atomic_load(&r->type) != VX_TLV_PROC) continue;
    const TrackProcess *p = (const TrackProcess *)qv_tlv_payload(r);
    ProcRecord rec;
    rec.pid = p->id.pid;
    rec.ppid = p->id.ppid;
    rec.owner_pid = qv_tlv_owner_pid(r->owner.id);
    rec.owner_ppid = qv_tlv_owner_ppid(r->owner.id);
    rec.owner_start = r->owner.starttime;
    rec.start = p->id.starttime;
    rec.flags = p->flags;
    rec.uname_flags = p->uname.flags;
    rec.exittime = p->uname.fields.exittime;
    rec.libver = p->uname.fields.libver;
    rec.create_count = p->uname.fields.procCreateCount;
    rec.active = (r->f & QV_TLVF_ACTIVE) != 0;
    rec.name.assign(p->id.name, strnlen(p->id.name, sizeof p->id.name));
    rec.cmdline.assign(p->uname.cmdline, strnlen(p->uname.cmdline, sizeof p->uname.cmdline));
    out.emplace(rec.pid, rec);
  }
  return out;
}

// Records of `type` in segment 'X'.
size_t records_of_type(uint64_t type) {
  size_t n = 0;
  qvi_tlv_detach_segment();
  if (!qv_tlv_init(0)) return 0;
  for (VX_TLV_TYPE *r = qv_tlv_next(nullptr); r; r = qv_tlv_next(r)) n += qv_atomic_load(&r->type) == type;
  return n;
}

// Names of the open entries of descriptor `fd` in the file-name tables of
// process `pid`, by that table's owner.
std::vector<std::string> fd_names(int pid, int fd) {
  std::vector<std::string> out;
  qvi_tlv_detach_segment();
  if (!qv_tlv_init(0)) return out;
  for (VX_TLV_TYPE *r = qv_tlv_next(nullptr); r; r = qv_tlv_next(r)) {
    if (qv_atomic_load(&r->type) != VX_TLV_FNAMES || qv_tlv_owner_pid(qv_atomic_load(&r->owner.id)) != pid) continue;
    qv_fnames_geom g = qv_fnames_checked(r);
    for (uint64_t i = 0; g.t != nullptr && i < g.count; i++) {
      FileEntryHdr *e = g.entry(i);
      if (qv_atomic_load(&e->fd) == qv_ffd_make((uint32_t)fd, 0, 0)) out.emplace_back(qv_fnames_entry_name(e));
    }
  }
  return out;
}

key_t segment_key() { return (key_t)(int32_t)(QV_SHM_KEY_BASE | 'X'); }
bool segment_exists() { return shmget(segment_key(), 0, 0) >= 0; }
// Removes segment 'X' when a test case before this one left it.
void remove_segment() {
  int old = shmget(segment_key(), 0, 0);
  if (old >= 0) shmctl(old, IPC_RMID, nullptr);
}

int field(const std::string &out, const std::string &key) {
  size_t at = out.find(key + "=");
  return at == std::string::npos ? -1 : atoi(out.c_str() + at + key.size() + 1);
}

// An installation in a temporary directory: copies of the libraries with a
// configuration file beside them, found through the library's own search.
class Preloaded : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVRIX_SKIP_IF_HOST_CONFIGURED();
    ASSERT_FALSE(tavrix_test::install_libraries(dir_.path()).empty());
  }
  void set_config(const std::string &text) { ASSERT_TRUE(tavrix_test::write_file(dir_ / "tavrix.conf", text)); }
  static bool have32() { return std::string(PRELOAD_PROBE32) != "" && tavrix_test::runs_32bit_programs(); }
  std::string probe(int bits) const { return bits == 32 ? PRELOAD_PROBE32 : PRELOAD_PROBE64; }
  std::string lib(int bits) const { return dir_ / (bits == 32 ? "libtavrix32.so" : "libtavrix64.so"); }
  tavrix_test::RunResult run(int bits, std::vector<std::string> argv, std::vector<std::string> env = {}) {
    env.push_back("LD_PRELOAD=" + lib(bits));
    return tavrix_test::run(argv, env);
  }
  std::vector<int> bit_sizes() const {
    std::vector<int> b{64};
    if (have32()) b.push_back(32);
    else tavrix_test::note_32bit_half_skipped();
    return b;
  }
  // The environment of a preloaded probe of `bits`.
  std::vector<std::string> probe_env(int bits) const {
    std::vector<std::string> e;
    for (char **v = environ; *v; ++v) e.emplace_back(*v);
    e.push_back("LD_PRELOAD=" + lib(bits));
    return e;
  }
  // Starts a probe of `bits` with `args`, standard input and output from the
  // given descriptors (-1: /dev/null), standard error to /dev/null.
  pid_t spawn_probe(int bits, std::vector<std::string> args, int in_fd, int out_fd) {
    args.insert(args.begin(), probe(bits));
    tavrix_test::Command cmd(args, probe_env(bits));
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (in_fd >= 0) posix_spawn_file_actions_adddup2(&fa, in_fd, 0);
    else posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (out_fd >= 0) posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
    else posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    // Nothing else of ours: a descriptor the caller inherited is no pipe of the child's.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    pid_t pid = -1;
    if (posix_spawn(&pid, cmd.argv()[0], &fa, nullptr, cmd.argv(), cmd.envp()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
  }
  tavrix_test::TempDir dir_;
};

// A fresh segment 'X', attached by this process.
void fresh_segment() {
  remove_segment();
  qvi_tlv_detach_segment();
  ASSERT_NE(qv_tlv_init(1), nullptr);
}

// A fresh segment 'X' of which a filler record of a process that does not
// exist takes all but `room` bytes: a crowded host in small numbers.
void squeeze_segment(uint64_t room) {
  ASSERT_NO_FATAL_FAILURE(fresh_segment());
  ASSERT_NE(qvi_tlv_create(VX_TLV_THREAD, QV_TLV_FRESH_EMPTY_LENGTH - QV_TLV_OVERHEAD - room, nullptr, 999999, 1, 1),
            nullptr);
}

// The descriptors that hold a slot in each process's socket tables.
std::map<int, std::vector<int>> socket_slots() {
  std::map<int, std::vector<int>> out;
  for (VX_TLV_TYPE *r = qv_tlv_next(nullptr); r; r = qv_tlv_next(r)) {
    if (qv_atomic_load(&r->type) != VX_TLV_SOCKETS) continue;
    const TrackSocketExtended *t = (const TrackSocketExtended *)qv_tlv_payload(r);
    std::vector<int> &fds = out[qv_tlv_owner_pid(r->owner.id)];
    for (uint64_t i = 0; i < qv_sock_table_count(r); i++)
      if (t->sockets[i].sd != QV_SD_FREE) fds.push_back(t->sockets[i].sd);
  }
  return out;
}

bool has_fd(const std::vector<int> &fds, int fd) { return std::find(fds.begin(), fds.end(), fd) != fds.end(); }

// Per process in the squeezed segment: the record, a file-name table and the
// socket tables of two pipes, with room to spare; a fixed 100-slot socket
// table alone would take 25,616 bytes.
constexpr uint64_t k_room_per_process = 4096;

TEST_F(Preloaded, FirstProcessCreatesTheSegmentAndItsRecord) {
  for (int bits : bit_sizes()) {
    SCOPED_TRACE(bits);
    uint64_t before = (uint64_t)time(nullptr) * 1000000ULL + k_epoch_1601_us;
    auto r = run(bits, {probe(bits), "pid"});
    uint64_t after = (uint64_t)time(nullptr) * 1000000ULL + k_epoch_1601_us;
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    ASSERT_TRUE(segment_exists());
    int pid = field(r.out, "pid");
    auto recs = proc_records();
    ASSERT_EQ(recs.count(pid), 1u) << r.out;
    const ProcRecord &p = recs.find(pid)->second;
    EXPECT_TRUE(p.active);
    EXPECT_EQ(p.ppid, field(r.out, "ppid"));
    EXPECT_EQ(p.owner_pid, pid);
    EXPECT_EQ(p.owner_ppid, p.ppid);
    EXPECT_EQ(p.owner_start, p.start);
    EXPECT_GE(p.start + 1000000, before);
    EXPECT_LE(p.start, after);
    EXPECT_EQ(p.start % 1000000, 0u);
    EXPECT_EQ(p.name, std::filesystem::canonical(probe(bits)).string());
    EXPECT_EQ(p.cmdline, probe(bits) + " pid");
    EXPECT_EQ(p.libver, 182u);
    EXPECT_GT(p.create_count, 0u);
    EXPECT_EQ(qv_procflags_excluded(p.flags), (uint64_t)IS_INCLUDED);
    EXPECT_EQ((p.flags & QV_PROCF_IS_32ON64) != 0, bits == 32);
    // Exit data written by the destructor: a short-lived process.
    EXPECT_GE(p.exittime, p.start);
    EXPECT_TRUE(p.uname_flags & QV_UNAMEF_PSTATE_DEFINED);
    EXPECT_TRUE(p.uname_flags & QV_UNAMEF_EUID_DEFINED);
    EXPECT_FALSE(p.uname_flags & QV_UNAMEF_CMDLINE_TRUNCATED);
    EXPECT_TRUE(p.flags & QV_PROCF_SLP);
  }
}

TEST_F(Preloaded, ExclusionRules) {
  struct Case {
    const char *what;
    std::string config;
    std::vector<std::string> argv;  // prints pid=
    std::vector<std::string> env;
    bool recorded;
  } cases[] = {
      {"default", "Tenant 1.2\n", {PRELOAD_PROBE64, "pid"}, {}, true},
      {"bash is implicitly excluded", "Tenant 1.2\n", {"/bin/bash", "-c", "echo pid=$$"}, {}, false},
      {"Include brings bash back", "Include bash\n", {"/bin/bash", "-c", "echo pid=$$"}, {}, true},
      {"an empty file intercepts everything", "", {"/bin/bash", "-c", "echo pid=$$"}, {}, true},
      {"Exclude", "Exclude preload_probe\n", {PRELOAD_PROBE64, "pid"}, {}, false},
      {"Exclude only as a whole key", "InjectionExclude preload_probe\n", {PRELOAD_PROBE64, "pid"}, {}, true},
      {"VX_INTERCEPT=DISABLE", "Tenant 1.2\n", {PRELOAD_PROBE64, "pid"}, {"VX_INTERCEPT=DISABLE"}, false},
      {"VX_INTERCEPT other", "Tenant 1.2\n", {PRELOAD_PROBE64, "pid"}, {"VX_INTERCEPT=enable"}, true},
      {"SANDBOX_LOG empty", "Tenant 1.2\n", {PRELOAD_PROBE64, "pid"}, {"SANDBOX_LOG="}, false},
      {"PORTAGE_NICENESS", "Tenant 1.2\n", {PRELOAD_PROBE64, "pid"}, {"PORTAGE_NICENESS=5"}, false},
      {"32-bit: Exclude", "# x\nExclude preload_probe\n", {PRELOAD_PROBE32, "pid"}, {}, false},
      {"32-bit: Exclude elsewhere", "Exclude sshd\n", {PRELOAD_PROBE32, "pid"}, {}, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    int bits = c.argv[0] == PRELOAD_PROBE32 ? 32 : 64;
    if (bits == 32 && !have32()) {
      tavrix_test::note_32bit_half_skipped();
      continue;
    }
    set_config(c.config);
    auto r = run(bits, c.argv, c.env);
    ASSERT_EQ(r.status, 0) << r.err;
    int pid = field(r.out, "pid");
    ASSERT_GT(pid, 0) << r.out;
    EXPECT_EQ(proc_records().count(pid), c.recorded ? 1u : 0u);
  }
}

TEST_F(Preloaded, NoConfigurationFileRecordsNothing) {
  remove_segment();
  std::filesystem::remove(dir_ / "tavrix.conf");
  auto r = run(64, {PRELOAD_PROBE64, "pid"});
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("pid=", 0), 0u);
  EXPECT_FALSE(segment_exists());
}

TEST_F(Preloaded, ForkedChildGetsItsOwnRecord) {
  for (int bits : bit_sizes()) {
    SCOPED_TRACE(bits);
    auto r = run(bits, {probe(bits), "fork"});
    ASSERT_EQ(r.status, 0) << r.err;
    int parent = field(r.out, "parent"), child = field(r.out, "child");
    ASSERT_GT(parent, 0) << r.out;
    ASSERT_GT(child, 0) << r.out;
    EXPECT_EQ(field(r.out, "ppid"), parent);
    auto recs = proc_records();
    ASSERT_EQ(recs.count(parent), 1u);
    ASSERT_EQ(recs.count(child), 1u);
    const ProcRecord &c = recs.find(child)->second;
    const ProcRecord &p = recs.find(parent)->second;
    EXPECT_EQ(c.ppid, parent);
    EXPECT_EQ(c.owner_pid, child);
    EXPECT_EQ(c.owner_ppid, parent);
    EXPECT_TRUE(c.active);
    EXPECT_EQ(c.name, p.name);
    EXPECT_NE(c.create_count, p.create_count);
    EXPECT_NE(c.exittime, 0u);  // the child's own exit step ran
    EXPECT_EQ((c.flags & QV_PROCF_IS_32ON64) != 0, bits == 32);
  }
}

// Children forked by threads at once: each is recorded once, by itself, with
// the start time /proc gives it and its parent's program and command line,
// its standard input's entry and its standard output's pipe in tables of
// its own (the parent claims those tables too); no record is left claimed.
TEST_F(Preloaded, EveryForkedChildIsRecordedWithItsOwnStart) {
  const long hz = sysconf(_SC_CLK_TCK);
  const long long boot = qv_os::qv_os_boot_time();
  ASSERT_GT(boot, 0);
  for (int bits : bit_sizes()) {
    SCOPED_TRACE(bits);
    remove_segment();
    auto r = run(bits, {probe(bits), "forks", "4", "25"});
    ASSERT_EQ(r.status, 0) << r.err;
    int parent = field(r.out, "parent");
    auto recs = proc_records();
    ASSERT_EQ(recs.count(parent), 1u) << r.out;
    const ProcRecord &p = recs.find(parent)->second;
    std::set<uint64_t> counts = {p.create_count};
    size_t children = 0;
    for (size_t at = r.out.find("c="); at != std::string::npos; at = r.out.find("c=", at + 1)) {
      int pid = 0;
      long long ticks = -1;
      ASSERT_EQ(sscanf(r.out.c_str() + at, "c=%d:%lld", &pid, &ticks), 2);
      SCOPED_TRACE(pid);
      children++;
      ASSERT_EQ(recs.count(pid), 1u);
      const ProcRecord &c = recs.find(pid)->second;
      EXPECT_EQ(c.ppid, parent);
      EXPECT_EQ(c.owner_pid, pid);
      EXPECT_EQ(c.owner_ppid, parent);
      // The emulator answers a program's questions about itself with
      // figures of its own; the kernel's are the ones that count.
      if (bits == 64 || !tavrix_test::emulated_32bit()) {
        EXPECT_EQ(c.start, (uint64_t)(boot + ticks / hz) * 1000000ULL + k_epoch_1601_us);
      }
      EXPECT_GE(c.start, p.start);
      EXPECT_EQ(c.owner_start, c.start);
      EXPECT_TRUE(c.active);
      EXPECT_EQ(c.name, p.name);
      EXPECT_EQ(c.cmdline, p.cmdline);
      EXPECT_EQ(c.uname_flags & QV_UNAMEF_EUID_DEFINED, QV_UNAMEF_EUID_DEFINED);
      EXPECT_EQ((c.flags & QV_PROCF_IS_32ON64) != 0, bits == 32);
      EXPECT_TRUE(counts.insert(c.create_count).second);
      EXPECT_EQ(fd_names(pid, 0), std::vector<std::string>{"/dev/null"});
      const std::vector<TrackSocket> slots = socket_test::socket_slots(pid);
      EXPECT_TRUE(std::any_of(slots.begin(), slots.end(), [](const TrackSocket &s) { return s.sd == 1; }));
    }
    EXPECT_EQ(children, 100u);
    EXPECT_EQ(records_of_type(VX_TLV_INIT), 0u);
  }
}

// A fork the system refuses gives back the record claimed for its child,
// and the caller sees the system's error.
TEST_F(Preloaded, AFailedForkGivesItsClaimBack) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the probe as a user limited to one process";
  remove_segment();
  auto r = run(64, {PRELOAD_PROBE64, "forkfail"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("fork=-1 errno=" + std::to_string(EAGAIN)), std::string::npos) << r.out;
  EXPECT_EQ(records_of_type(VX_TLV_INIT), 0u);
  EXPECT_EQ(proc_records().size(), 1u);
}

TEST_F(Preloaded, RuntimeSwitchesLeaveTheOldRecordWithItsReason) {
  auto r = run(64, {PRELOAD_PROBE64, "toggle"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("off=1 on=1"), std::string::npos) << r.out;
  auto recs = proc_records();
  int pid = field(r.out, "pid");
  ASSERT_EQ(recs.count(pid), 2u);
  std::vector<uint64_t> reasons;
  auto range = recs.equal_range(pid);
  for (auto it = range.first; it != range.second; ++it) reasons.push_back(qv_procflags_excluded(it->second.flags));
  std::sort(reasons.begin(), reasons.end());
  EXPECT_EQ(reasons, (std::vector<uint64_t>{IS_INCLUDED, EXCLUDED_DYNAMIC}));

  // The switch skips the configuration filter but not the environment.
  set_config("Exclude preload_probe\n");
  r = run(64, {PRELOAD_PROBE64, "toggle"});
  EXPECT_NE(r.out.find("off=1 on=1"), std::string::npos) << r.out;
  EXPECT_EQ(proc_records().count(field(r.out, "pid")), 1u);
  r = run(64, {PRELOAD_PROBE64, "toggle"}, {"VX_INTERCEPT=disable"});
  EXPECT_NE(r.out.find("off=1 on=0"), std::string::npos) << r.out;
  EXPECT_EQ(proc_records().count(field(r.out, "pid")), 0u);
}

TEST_F(Preloaded, ExcludedParentForksAnExcludedChild) {
  set_config("Exclude preload_probe\n");
  auto r = run(64, {PRELOAD_PROBE64, "fork"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto recs = proc_records();
  EXPECT_EQ(recs.count(field(r.out, "parent")), 0u);
  EXPECT_EQ(recs.count(field(r.out, "child")), 0u);
}

// The command line is kept up to 1023 characters; a longer one is marked.
// The command line is the one the process was started with, its arguments
// joined by blanks, whatever they hold.
TEST_F(Preloaded, CommandLineAsStarted) {
  struct Case {
    const char *name;
    std::vector<std::string> args;
  } cases[] = {
      {"plain", {"pid", "x"}},
      {"empty arguments", {"pid", "", "y", ""}},
      {"blanks inside", {"pid", "a b", "  c  "}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {PRELOAD_PROBE64};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = run(64, argv);
    ASSERT_EQ(r.status, 0) << r.err;
    std::string expect = argv[0];
    for (const std::string &a : c.args) expect += " " + a;
    auto recs = proc_records();
    ASSERT_EQ(recs.count(field(r.out, "pid")), 1u);
    const ProcRecord &p = recs.find(field(r.out, "pid"))->second;
    EXPECT_EQ(p.cmdline, expect);
    EXPECT_EQ(p.uname_flags & QV_UNAMEF_CMDLINE_TRUNCATED, 0u);
  }
}

TEST_F(Preloaded, CommandLineTruncationMark) {
  std::string prefix = std::string(PRELOAD_PROBE64) + " pid ";
  for (size_t total : {1022u, 1023u, 3000u}) {
    SCOPED_TRACE(total);
    std::string arg(total - prefix.size(), 'q');
    auto r = run(64, {PRELOAD_PROBE64, "pid", arg});
    ASSERT_EQ(r.status, 0) << r.err;
    auto recs = proc_records();
    ASSERT_EQ(recs.count(field(r.out, "pid")), 1u);
    const ProcRecord &p = recs.find(field(r.out, "pid"))->second;
    EXPECT_EQ((p.uname_flags & QV_UNAMEF_CMDLINE_TRUNCATED) != 0, total >= 1023);
    EXPECT_EQ(p.cmdline, (prefix + arg).substr(0, 1023));
  }
}

// Many processes of both word sizes starting at once, all racing to create
// the segment.
TEST_F(Preloaded, RacingCreatorsLoseNoRecord) {
  const int n = 50;
  remove_segment();
  tavrix_test::Command cmd[2] = {{{probe(64), "print", "x", "0"}, probe_env(64)},
                                 {{probe(32), "print", "x", "0"}, probe_env(32)}};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  std::vector<pid_t> pids;
  for (int i = 0; i < n; i++) {
    int b = have32() ? i % 2 : 0;
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, cmd[b].argv()[0], &fa, nullptr, cmd[b].argv(), cmd[b].envp()), 0);
    pids.push_back(pid);
  }
  posix_spawn_file_actions_destroy(&fa);
  for (pid_t pid : pids) {
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  auto recs = proc_records();
  for (size_t i = 0; i < pids.size(); i++) {
    ASSERT_EQ(recs.count(pids[i]), 1u) << pids[i];
    bool is32 = (recs.find(pids[i])->second.flags & QV_PROCF_IS_32ON64) != 0;
    EXPECT_EQ(is32, have32() && i % 2 == 1);
  }
}

// A burst of short-lived processes of both word sizes that share an
// inherited pipe: every one gets its record and the pipe's slot, in a
// segment with room for little more than that.
TEST_F(Preloaded, BurstSharingAPipeLosesNoProcess) {
  const int n = 60;
  squeeze_segment(n * k_room_per_process);
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  std::vector<pid_t> pids;
  for (int i = 0; i < n; i++) {
    pid_t pid = spawn_probe(have32() && i % 2 ? 32 : 64, {"print", "x", "0"}, -1, p[1]);
    ASSERT_GT(pid, 0);
    pids.push_back(pid);
  }
  close(p[1]);
  for (pid_t pid : pids) {
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  close(p[0]);
  if (!have32()) tavrix_test::note_32bit_half_skipped();
  auto recs = proc_records();
  auto slots = socket_slots();
  for (pid_t pid : pids) {
    EXPECT_EQ(recs.count(pid), 1u) << pid;
    EXPECT_TRUE(has_fd(slots[pid], 1)) << pid;
  }
  EXPECT_EQ(qv_tlv_segment_get()->control.tlvFailCount, 0u);
}

// A busy host: many processes alive at once, each with a pipe of its own on
// standard input and a shared one on standard output; each has its record
// and both pipes' slots while it runs.
TEST_F(Preloaded, BusyHostRecordsEveryProcessWithItsPipes) {
  const int n = 40;
  squeeze_segment(n * k_room_per_process);
  int ready[2];
  ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
  std::vector<pid_t> pids;
  std::vector<int> feeds;
  for (int i = 0; i < n; i++) {
    int q[2];
    ASSERT_EQ(pipe2(q, O_CLOEXEC), 0);
    pid_t pid = spawn_probe(have32() && i % 2 ? 32 : 64, {"wait"}, q[0], ready[1]);
    close(q[0]);
    ASSERT_GT(pid, 0);
    pids.push_back(pid);
    feeds.push_back(q[1]);
  }
  close(ready[1]);
  // Each child says it is ready once the library's start-up is done.
  std::string said;
  char buf[256];
  ssize_t got;
  while (std::count(said.begin(), said.end(), '\n') < n && (got = read(ready[0], buf, sizeof buf)) > 0)
    said.append(buf, (size_t)got);
  auto recs = proc_records();
  auto slots = socket_slots();
  for (int fd : feeds) close(fd);
  for (pid_t pid : pids) waitpid(pid, nullptr, 0);
  close(ready[0]);
  if (!have32()) tavrix_test::note_32bit_half_skipped();
  for (pid_t pid : pids) {
    EXPECT_NE(said.find("ready=" + std::to_string(pid) + "\n"), std::string::npos) << pid;
    EXPECT_EQ(recs.count(pid), 1u) << pid;
    EXPECT_TRUE(has_fd(slots[pid], 0)) << pid;
    EXPECT_TRUE(has_fd(slots[pid], 1)) << pid;
  }
  EXPECT_EQ(qv_tlv_segment_get()->control.tlvFailCount, 0u);
}

// A process that finds the rest of the segment held by another process's
// claim in progress gives up its record at start without counting it lost;
// a later wrapped call tries again and records it from then on, with the
// descriptors it holds. One that ends before it has a record is counted once.
TEST_F(Preloaded, RecordLostInACrowdIsMadeByALaterCall) {
  for (int bits : bit_sizes()) {
    SCOPED_TRACE(bits);
    ASSERT_NO_FATAL_FAILURE(fresh_segment());
    VX_TLV_TYPE *first = qvi_tlv_create(VX_TLV_THREAD, 64, nullptr, 999999, 1, 1);
    ASSERT_NE(first, nullptr);
    // By offset: reading the records attaches the segment again.
    uintptr_t rest_off = (uintptr_t)qv_tlv_next(first) - (uintptr_t)qv_tlv_segment_get();
    auto rest = [&] { return (VX_TLV_TYPE *)((unsigned char *)qv_tlv_segment_get() + rest_off); };
    auto lost = [] { return qv_atomic_load(&qv_tlv_segment_get()->control.procFailCount); };
    ASSERT_EQ(rest()->type, VX_TLV_EMPTY);
    qv_atomic_store_release(&rest()->type, uint64_t{VX_TLV_INIT});

    auto r = run(bits, {probe(bits), "pid"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(proc_records().count(field(r.out, "pid")), 0u);
    EXPECT_EQ(lost(), 1u);

    int in[2], out[2];
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    pid_t pid = spawn_probe(bits, {"wait"}, in[0], out[1]);
    close(in[0]);
    close(out[1]);
    ASSERT_GT(pid, 0);
    std::string said;
    char buf[64];
    ssize_t got;
    while (said.find('\n') == std::string::npos && (got = read(out[0], buf, sizeof buf)) > 0)
      said.append(buf, (size_t)got);
    EXPECT_EQ(said, "ready=" + std::to_string(pid) + "\n");
    EXPECT_EQ(proc_records().count(pid), 0u);
    EXPECT_EQ(lost(), 1u);

    qv_atomic_store_release(&rest()->type, uint64_t{VX_TLV_EMPTY});
    // Each byte ends one of the probe's reads; the next read is a try. The
    // record comes first and its descriptors a moment after (an emulated
    // probe is slow enough to be caught in between): wait for both.
    EXPECT_TRUE(tavrix_test::wait_until([&] {
      EXPECT_EQ(write(in[1], "x", 1), 1);
      if (proc_records().count(pid) != 1) return false;
      auto held = socket_slots();
      return has_fd(held[pid], 0) && has_fd(held[pid], 1);
    }));
    auto recs = proc_records();
    auto slots = socket_slots();
    close(in[1]);
    EXPECT_EQ(waitpid(pid, nullptr, 0), pid);
    close(out[0]);
    ASSERT_EQ(recs.count(pid), 1u);
    EXPECT_TRUE(recs.find(pid)->second.active);
    EXPECT_TRUE(has_fd(slots[pid], 0));
    EXPECT_TRUE(has_fd(slots[pid], 1));
    EXPECT_NE(proc_records().find(pid)->second.exittime, 0u);
    EXPECT_EQ(lost(), 1u);
  }
}

// A new process's start-up touches the pages of the records it creates, not
// those of every record in the segment: its page faults hardly change when
// the segment holds 2,000 other processes' records (3.4 MB, some 800 pages).
TEST_F(Preloaded, StartTouchesOnlyThePagesItNeeds) {
  for (int bits : bit_sizes()) {
    SCOPED_TRACE(bits);
    ASSERT_NO_FATAL_FAILURE(fresh_segment());
    auto faults = [&] {
      tavrix_test::RunResult r = run(bits, {probe(bits), "faults"});
      EXPECT_EQ(r.status, 0);
      return field(r.out, "minflt");
    };
    faults();  // the first process lays the segment's first records out
    int empty = faults();
    for (int i = 0; i < 2000; i++)
      ASSERT_NE(qvi_tlv_create(VX_TLV_PROC, sizeof(TrackProcess), nullptr, 1000000 + i, 1, 1), nullptr);
    int crowded = faults();
    ASSERT_GT(empty, 0);
    EXPECT_LT(crowded - empty, 100) << "empty " << empty << " crowded " << crowded;
  }
}

// The real functions a preloaded library starts with are the system
// library's own (the default version of each), in both word sizes.
TEST_F(Preloaded, RealFunctionsAreTheSystemLibrarys) {
  std::vector<std::string> names = {
#define QV_TEST_REAL_NAME(name, sym, cls, ret, params) sym,
      QV_REAL_FUNCS(QV_TEST_REAL_NAME)
#undef QV_TEST_REAL_NAME
  };
  for (int bits : bit_sizes()) {
    SCOPED_TRACE(bits);
    std::vector<std::string> argv = {probe(bits), "real"};
    argv.insert(argv.end(), names.begin(), names.end());
    if (bits == 32) argv.push_back("open64");  // the 32-bit library's own entry
    tavrix_test::RunResult r = run(bits, argv);
    ASSERT_EQ(r.status, 0);
    for (size_t i = 2; i < argv.size(); i++) EXPECT_NE(r.out.find(argv[i] + "=same\n"), std::string::npos) << r.out;
  }
}

// A segment 'X' that some other party made beforehand, in several broken
// forms: the host program's output and exit status are exactly those of a
// run without the library.
TEST_F(Preloaded, GarbageSegmentLeavesTheHostUntouched) {
  enum Form { WRONG_SIZE, NEVER_LAID_OUT, OFFSET_PAST_END, BROKEN_MARKERS };
  for (Form form : {WRONG_SIZE, NEVER_LAID_OUT, OFFSET_PAST_END, BROKEN_MARKERS}) {
    SCOPED_TRACE(form);
    remove_segment();
    key_t key = segment_key();
    size_t size = form == WRONG_SIZE ? 1u << 20 : QV_TLV_SEG_SIZE;
    int id = shmget(key, size, IPC_CREAT | IPC_EXCL | 0666);
    ASSERT_GE(id, 0);
    auto *base = static_cast<unsigned char *>(shmat(id, nullptr, 0));
    ASSERT_NE(base, (void *)-1);
    auto *seg = reinterpret_cast<tlvSharedSegType_t *>(base);
    if (form != WRONG_SIZE) memset(base, 0xA5, 8192);
    if (form == NEVER_LAID_OUT) seg->tlvLastOffset = 0;
    if (form == OFFSET_PAST_END) seg->tlvLastOffset = QV_TLV_SEG_SIZE + 4096;
    if (form == BROKEN_MARKERS) {
      seg->version = QV_TLV_SEG_VERSION;
      seg->tlvLastOffset = QV_TLV_LOOPTOP_OFFSET;
      auto *first = reinterpret_cast<VX_TLV_TYPE *>(base + QV_TLV_FIRST_OFFSET);
      first->startVal = QV_TLV_START_MARKER;
      first->type = VX_TLV_EMPTY;
      first->length = 0xFFFFFFFFFFFFFF8ULL;  // runs past the end
    }
    shmdt(base);

    auto plain = tavrix_test::run({PRELOAD_PROBE64, "print", "hello", "7"});
    auto with = run(64, {PRELOAD_PROBE64, "print", "hello", "7"});
    EXPECT_EQ(with.status, plain.status);
    EXPECT_EQ(with.out, plain.out);
    EXPECT_EQ(with.err, plain.err);
    EXPECT_EQ(plain.status, 7);
    EXPECT_EQ(plain.out, "hello\n");
  }
}

}  // namespace

// What segment 'X' holds and what a new process pays to join it, with the
// preloaded library in real processes (run as root: it unshares the IPC
// namespace, so the host's segment is never touched):
//
//   1. capacity: processes that each hold a pipe (standard output), started
//      one batch after another into a fresh segment, until well past the
//      target; how many got their record and the pipe's slot;
//   2. burst: 600 short-lived processes that share one pipe, all started at
//      once; how many got their record;
//   3. start cost: bash running /bin/true 1,500 times, with the library and
//      with an empty library preloaded, runs interleaved, with 2,000 records
//      of other processes already in the segment; processor time (user +
//      system of bash and its children), median over the runs;
//   4. fork: a process forking children that end at once with _exit, and
//      children that run /bin/true, with the library, an empty library and
//      no preload, interleaved; processor time of parent and children a
//      fork, and whether every child of the library's runs was recorded;
//   5. a start in a busy segment: /bin/true started directly, batch after
//      batch, with an empty library and with the library on a fresh segment
//      and with the library beside 4,000 records of running and exited
//      processes (a build's records between two collections, the last
//      made by that library's processes), interleaved; processor time and page faults of
//      each start (wait4), medians with the range over the rounds.
//
// No daemon runs, so nothing is harvested: the records of ended processes
// stay, as they would between two collections. Between start-cost runs the
// benchmark deletes what the previous run left and merges the free space, as
// the daemon's harvest would.
//
// Usage: segment_capacity_bench [fork|busy] [rounds (default 11) [library [other library]]]
// "fork" runs part 4 alone, "busy" part 5 alone.
// An other library (say, the build before a change) is put in the start-cost
// and fork rounds beside the first, interleaved with the rest.
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "qv_socket.h"
#include "qv_tlv.h"

namespace {

std::string g_preload_ours, g_preload_empty, g_preload_other;

void remove_segment() {
  qvi_tlv_detach_segment();
  int id = shmget((key_t)(int32_t)(QV_SHM_KEY_BASE | 'X'), 0, 0);
  if (id >= 0) shmctl(id, IPC_RMID, nullptr);
}

// Starts argv with `preload` ("" for none), standard output on `out_fd`
// (-1: /dev/null), standard input and error on /dev/null.
pid_t spawn(const std::vector<std::string> &args, const std::string &preload, int out_fd) {
  std::vector<std::string> env_s = {"PATH=/usr/bin:/bin"};
  if (!preload.empty()) env_s.push_back("LD_PRELOAD=" + preload);
  std::vector<char *> envp, argv;
  for (auto &e : env_s) envp.push_back(const_cast<char *>(e.c_str()));
  envp.push_back(nullptr);
  for (auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  else posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // Nothing else of ours: a descriptor the caller inherited is no pipe of the child's.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Pids whose PROC record is in the segment, and those of them whose socket
// tables hold a slot for standard output.
void recorded(std::set<int> *procs, std::set<int> *with_pipe) {
  qvi_tlv_detach_segment();
  if (!qv_tlv_init(0)) return;
  for (VX_TLV_TYPE *r = qv_tlv_next(nullptr); r; r = qv_tlv_next(r)) {
    int pid = qv_tlv_owner_pid(qv_atomic_load(&r->owner.id));
    uint64_t type = qv_atomic_load(&r->type);
    if (type == VX_TLV_PROC) procs->insert(pid);
    if (type != VX_TLV_SOCKETS) continue;
    const TrackSocketExtended *t = (const TrackSocketExtended *)qv_tlv_payload(r);
    for (uint64_t i = 0; i < qv_sock_table_count(r); i++)
      if (t->sockets[i].sd == 1) with_pipe->insert(pid);
  }
}

uint64_t fail_count() {
  tlvSharedSegType_t *seg = qv_tlv_segment_get();
  return seg ? qv_atomic_load(&seg->control.tlvFailCount) : 0;
}

// 1. Processes with a pipe each, started in batches, into a fresh segment.
void capacity() {
  const int total = 4600, batch = 16;
  remove_segment();
  std::vector<pid_t> pids;
  for (int started = 0; started < total;) {
    std::vector<pid_t> wave;
    for (int k = 0; k < batch && started < total; k++, started++) {
      int p[2];
      if (pipe2(p, O_CLOEXEC) != 0) break;
      pid_t pid = spawn({"/bin/true"}, g_preload_ours, p[1]);
      close(p[0]);
      close(p[1]);
      if (pid > 0) wave.push_back(pid);
    }
    for (pid_t pid : wave) waitpid(pid, nullptr, 0);
    pids.insert(pids.end(), wave.begin(), wave.end());
  }
  std::set<int> procs, with_pipe;
  recorded(&procs, &with_pipe);
  int n = 0;
  for (pid_t pid : pids) n += procs.count(pid) && with_pipe.count(pid);
  printf(
      "capacity: %d of %zu processes with a pipe each recorded with the pipe in the 10 MiB segment "
      "(target >= 4000) [failed allocations %llu]\n",
      n, pids.size(), (unsigned long long)fail_count());
}

// 2. A burst of 600 short-lived processes sharing one pipe.
void burst() {
  const int n = 600;
  remove_segment();
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return;
  std::vector<pid_t> pids;
  for (int i = 0; i < n; i++) {
    pid_t pid = spawn({"/bin/true"}, g_preload_ours, p[1]);
    if (pid > 0) pids.push_back(pid);
  }
  close(p[1]);
  for (pid_t pid : pids) waitpid(pid, nullptr, 0);
  close(p[0]);
  std::set<int> procs, with_pipe;
  recorded(&procs, &with_pipe);
  int got = 0;
  for (pid_t pid : pids) got += procs.count(pid) && with_pipe.count(pid);
  printf("burst: %d of %d short-lived processes sharing a pipe recorded with the pipe (target 600)\n", got, n);
}

// 2,000 processes' records (process record, file-name table, one-slot socket
// table) owned by pids that no process holds.
bool fill_live(std::set<VX_TLV_TYPE *> *keep) {
  remove_segment();
  if (!qv_tlv_init(1)) return false;
  for (int i = 0; i < 2000; i++) {
    int32_t pid = 4000000 + i;
    uint64_t start = 13000000000000000ULL + (uint64_t)i;
    VX_TLV_TYPE *p = qvi_tlv_create(VX_TLV_PROC, sizeof(TrackProcess), nullptr, pid, 1, start);
    VX_TLV_TYPE *f = qvi_tlv_create(VX_TLV_FNAMES, 536, nullptr, pid, 1, start);
    VX_TLV_TYPE *s = qvi_tlv_create(VX_TLV_SOCKETS, qv_sock_table_bytes(1), nullptr, pid, 1, start);
    if (!p || !f || !s) return false;
    keep->insert(p), keep->insert(f), keep->insert(s);
  }
  return true;
}

// Deletes every record but the kept ones and merges the free space.
void harvest_all_but(const std::set<VX_TLV_TYPE *> &keep) {
  for (VX_TLV_TYPE *r = qv_tlv_next(nullptr); r; r = qv_tlv_next(r)) {
    uint64_t t = qv_atomic_load(&r->type);
    if (t == VX_TLV_EMPTY || t == VX_TLV_LOOPTOP || keep.count(r)) continue;
    qv_tlv_delete(r);
  }
  qv_tlv_defrag();
}

double cpu_ms(const struct rusage &ru) {
  return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

double now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// One bash loop; its processor and wall time in milliseconds.
bool bash_loop(const std::string &preload, double *cpu, double *wall, double *faults) {
  struct rusage before, after;
  getrusage(RUSAGE_CHILDREN, &before);
  double t0 = now_ms();
  pid_t pid = spawn({"/bin/bash", "-c", "for ((i = 0; i < 1500; i++)); do /bin/true; done"}, preload, -1);
  int st = 0;
  if (pid <= 0 || waitpid(pid, &st, 0) != pid || !WIFEXITED(st) || WEXITSTATUS(st) != 0) return false;
  *wall = now_ms() - t0;
  getrusage(RUSAGE_CHILDREN, &after);
  *cpu = cpu_ms(after) - cpu_ms(before);
  *faults = (double)(after.ru_minflt - before.ru_minflt) / 1500;
  return true;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// 3. Start cost, interleaved runs.
bool start_cost(int rounds) {
  std::set<VX_TLV_TYPE *> keep;
  if (!fill_live(&keep)) {
    fprintf(stderr, "segment_capacity_bench: could not fill the segment\n");
    return false;
  }
  const std::string kinds[4] = {"", g_preload_empty, g_preload_ours, g_preload_other};
  int nk = g_preload_other.empty() ? 3 : 4;
  std::vector<double> cpu[4], wall[4], faults[4];
  for (int round = 0; round < rounds; round++) {
    for (int j = 0; j < nk; j++) {
      int k = round % 2 ? nk - 1 - j : j;  // the order swaps every round
      harvest_all_but(keep);
      double c = 0, w = 0, f = 0;
      if (!bash_loop(kinds[k], &c, &w, &f)) {
        fprintf(stderr, "segment_capacity_bench: a bash run failed\n");
        return false;
      }
      cpu[k].push_back(c);
      wall[k].push_back(w);
      faults[k].push_back(f);
    }
  }
  std::set<int> procs, with_pipe;
  recorded(&procs, &with_pipe);
  double none = median(cpu[0]), empty = median(cpu[1]), ours = median(cpu[2]);
  printf(
      "start cost: bash running /bin/true 1500 times with 2000 records in the segment, median of %d "
      "interleaved runs: %.0f ms CPU with the library, %.0f ms with an empty library: %.3fx (target <= 1.1x) "
      "[no preload %.0f ms; wall %.0f / %.0f / %.0f ms; page faults a process %.0f / %.0f / %.0f; "
      "%zu processes recorded in the last run]\n",
      rounds, ours, empty, ours / empty, none, median(wall[2]), median(wall[1]), median(wall[0]), median(faults[2]),
      median(faults[1]), median(faults[0]), procs.size() - 2000);
  if (nk == 4)
    printf(
        "start cost of the other library, same rounds: %.0f ms CPU: %.3fx the empty library [wall %.0f ms; "
        "page faults a process %.0f]\n",
        median(cpu[3]), median(cpu[3]) / empty, median(wall[3]), median(faults[3]));
  return true;
}

// One fork_pace run (mode f or e, `count` forks) under `preload`: processor
// time in microseconds of the forking process and of its children over its
// loop, its children's page faults, each per fork, and its pid.
bool fork_run(const std::string &preload, char mode, int count, double *self_us, double *kids_us, double *kid_faults,
              pid_t *pid_out) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return false;
  pid_t pid = spawn({FORK_PACE, std::string(1, mode), std::to_string(count)}, preload, p[1]);
  close(p[1]);
  char buf[128] = {0};
  ssize_t n = pid > 0 ? read(p[0], buf, sizeof buf - 1) : -1;
  close(p[0]);
  int st = 0;
  if (pid <= 0 || waitpid(pid, &st, 0) != pid || !WIFEXITED(st) || WEXITSTATUS(st) != 0 || n <= 0) return false;
  long long a = 0, b = 0, f = 0;
  if (sscanf(buf, "%lld %lld %lld", &a, &b, &f) != 3) return false;
  *self_us = (double)a / count;
  *kids_us = (double)b / count;
  *kid_faults = (double)f / count;
  *pid_out = pid;
  return true;
}

// Process records in the segment whose parent is `ppid`.
int children_recorded(pid_t ppid) {
  int n = 0;
  for (VX_TLV_TYPE *r = qv_tlv_next(nullptr); r; r = qv_tlv_next(r))
    n += qv_atomic_load(&r->type) == VX_TLV_PROC && qv_tlv_owner_ppid(qv_atomic_load(&r->owner.id)) == ppid;
  return n;
}

// 4. fork: fork_pace with the library, an empty library and no preload (and
// the other library, when given), interleaved; per fork, the forking
// process's and its children's processor time, median over the rounds.
// Every child of the library's runs must have its process record, also
// those that only call _exit.
bool fork_cost(int rounds) {
  remove_segment();
  if (!qv_tlv_init(1)) return false;
  const std::string kinds[4] = {"", g_preload_empty, g_preload_ours, g_preload_other};
  const char *names[4] = {"no preload", "empty library", "library", "other library"};
  int nk = g_preload_other.empty() ? 3 : 4;
  struct {
    char mode;
    int count;
    const char *what;
    double target;
  } cases[] = {{'f', 1000, "fork+_exit", 1.2}, {'e', 300, "fork+exec /bin/true+exit", 1.15}};
  for (const auto &c : cases) {
    std::vector<double> self[4], kids[4], kid_faults[4];
    int lost = 0;
    for (int round = 0; round < rounds; round++) {
      for (int j = 0; j < nk; j++) {
        int k = round % 2 ? nk - 1 - j : j;
        std::set<VX_TLV_TYPE *> none;
        harvest_all_but(none);
        double a = 0, b = 0, f = 0;
        pid_t pid = 0;
        if (!fork_run(kinds[k], c.mode, c.count, &a, &b, &f, &pid)) {
          fprintf(stderr, "segment_capacity_bench: a fork_pace run failed\n");
          return false;
        }
        self[k].push_back(a);
        kids[k].push_back(b);
        kid_faults[k].push_back(f);
        if (k == 2 && c.mode == 'f') lost += c.count - children_recorded(pid);
      }
    }
    double total[4];
    for (int k = 0; k < nk; k++) total[k] = median(self[k]) + median(kids[k]);
    printf("%s: median of %d interleaved runs of %d, CPU us a fork (parent + child):", c.what, rounds, c.count);
    for (int k = 0; k < nk; k++)
      printf(" %s %.1f + %.1f = %.1f;", names[k], median(self[k]), median(kids[k]), total[k]);
    printf(
        " library against no preload %.3fx, against the empty library %.3fx (target <= %.2fx); "
        "children without a process record: %d\n",
        total[2] / total[0], total[2] / total[1], c.target, lost);
    printf("%s: page faults a child, median:", c.what);
    for (int k = 0; k < nk; k++) printf(" %s %.1f;", names[k], median(kid_faults[k]));
    printf("\n");
    if (nk == 4)
      printf("%s of the other library: against no preload %.3fx, against the empty library %.3fx\n", c.what,
             total[3] / total[0], total[3] / total[1]);
  }
  return true;
}

// The segment as the daemon keeps it before anything is recorded: made,
// then merged into pieces.
bool fresh_segment() {
  remove_segment();
  if (!qv_tlv_init(1)) return false;
  qv_tlv_defrag();
  return true;
}

// One process's records as a start makes them: its process record, then a
// socket table (three slots or one) and a file-name table from it.
bool make_process(int i) {
  int32_t pid = 4100000 + i;
  uint64_t start = 13100000000000000ULL + (uint64_t)i;
  VX_TLV_TYPE *p = qvi_tlv_create(VX_TLV_PROC, sizeof(TrackProcess), nullptr, pid, 1, start);
  if (!p) return false;
  qvi_tlv_proc_new(p);  // later records search from it, as in the process
  bool ok = qvi_tlv_create(VX_TLV_SOCKETS, qv_sock_table_bytes(i % 2 ? 1 : 3), nullptr, pid, 1, start) &&
            qvi_tlv_create(VX_TLV_FNAMES, 536, nullptr, pid, 1, start);
  qvi_tlv_proc_new(nullptr);
  return ok;
}

// Deletes every record whose owner's pid is in `ended`, then merges the
// free space: a collection's harvest.
void collect(const std::set<int> &ended) {
  std::vector<VX_TLV_TYPE *> doomed;
  for (VX_TLV_TYPE *r = qv_tlv_next(nullptr); r; r = qv_tlv_next(r))
    if (ended.count(qv_tlv_owner_pid(qv_atomic_load(&r->owner.id))) && qv_atomic_load(&r->type) != VX_TLV_EMPTY)
      doomed.push_back(r);
  for (VX_TLV_TYPE *r : doomed) qv_tlv_delete(r);
  qv_tlv_defrag();
}

// A busy segment as a build leaves it between two collections: processes
// started one after another, two in three of them ending soon; every 100
// starts a collection deletes the records of those that ended before the
// previous one and merges the free space. The last 100 are real
// processes of `preload`, after a collection, so that the segment's free-
// space hint is as that library keeps it. Then 4,000 records of running and
// ended processes are in the segment; its bytes are copied to `image`, to be
// put back before each run.
bool busy_segment_made_by(const std::string &preload, std::vector<unsigned char> *image) {
  if (!fresh_segment()) return false;
  // One process in three runs on; the others end soon after their start.
  std::set<int> ending, ended;
  int made = 0;
  for (int i = 0; made < 4000; i++) {
    if (!make_process(i)) return false;
    made += 3;
    if (i % 3) ending.insert(4100000 + i);
    if (i % 100 != 99) continue;
    collect(ended);
    made -= 3 * (int)ended.size();
    ended.swap(ending);
    ending.clear();
  }
  collect(ended);
  for (int i = 0; i < 100; i++) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return false;
    pid_t pid = spawn({"/bin/true"}, preload, p[1]);  // a pipe: a socket table too
    close(p[0]);
    close(p[1]);
    int st = 0;
    if (pid <= 0 || waitpid(pid, &st, 0) != pid) return false;
  }
  size_t records = 0;
  for (VX_TLV_TYPE *r = qv_tlv_next(nullptr); r; r = qv_tlv_next(r)) {
    uint64_t t = qv_atomic_load(&r->type);
    records += t != VX_TLV_EMPTY && t != VX_TLV_LOOPTOP;
  }
  if (records < 4000) {
    fprintf(stderr, "segment_capacity_bench: only %zu records in the busy segment\n", records);
    return false;
  }
  const unsigned char *seg = (const unsigned char *)qv_tlv_segment_get();
  image->assign(seg, seg + QV_TLV_SEG_SIZE);
  return true;
}

// Puts a segment image back.
bool restore_segment(const std::vector<unsigned char> &image) {
  if (!qv_tlv_init(1)) return false;
  memcpy((void *)qv_tlv_segment_get(), image.data(), image.size());
  return true;
}

// A batch of /bin/true starts under `preload`; per start, the median of
// processor time (us) and of page faults.
bool start_batch(const std::string &preload, int n, double *cpu_us, double *faults) {
  std::vector<double> c, f;
  for (int i = 0; i < n; i++) {
    pid_t pid = spawn({"/bin/true"}, preload, -1);
    int st = 0;
    struct rusage ru;
    if (pid <= 0 || wait4(pid, &st, 0, &ru) != pid || !WIFEXITED(st) || WEXITSTATUS(st) != 0) return false;
    c.push_back(cpu_ms(ru) * 1e3);
    f.push_back((double)ru.ru_minflt);
  }
  *cpu_us = median(c);
  *faults = median(f);
  return true;
}

// "median (min-max)" of the rounds.
std::string spread(std::vector<double> v, const char *fmt) {
  std::sort(v.begin(), v.end());
  char buf[128];
  std::string m = std::string(fmt) + " (" + fmt + "-" + fmt + ")";
  snprintf(buf, sizeof buf, m.c_str(), median(v), v.front(), v.back());
  return buf;
}

// 5. A start beside 4,000 records against a start on a fresh segment, and
// on a fresh segment against the empty library, interleaved by round.
bool busy_start(int rounds) {
  struct kind {
    const char *name;
    std::string preload;
    bool busy;
    std::vector<unsigned char> image;  // the busy segment its library made
  };
  std::vector<kind> kinds = {
      {"empty library, fresh segment", g_preload_empty, false, {}},
      {"library, fresh segment", g_preload_ours, false, {}},
      {"library, busy segment", g_preload_ours, true, {}},
  };
  if (!g_preload_other.empty()) {
    kinds.push_back({"other library, fresh segment", g_preload_other, false, {}});
    kinds.push_back({"other library, busy segment", g_preload_other, true, {}});
  }
  for (kind &k : kinds)
    if (k.busy && !busy_segment_made_by(k.preload, &k.image)) {
      fprintf(stderr, "segment_capacity_bench: could not fill the segment\n");
      return false;
    }
  const int batch = 100;
  size_t nk = kinds.size();
  std::vector<std::vector<double>> cpu(nk), faults(nk);
  for (int round = 0; round < rounds; round++) {
    for (size_t j = 0; j < nk; j++) {
      size_t k = round % 2 ? nk - 1 - j : j;
      if (!(kinds[k].busy ? restore_segment(kinds[k].image) : fresh_segment())) {
        fprintf(stderr, "segment_capacity_bench: could not lay out the segment\n");
        return false;
      }
      double c = 0, f = 0;
      if (!start_batch(kinds[k].preload, batch, &c, &f)) {
        fprintf(stderr, "segment_capacity_bench: a /bin/true start failed\n");
        return false;
      }
      cpu[k].push_back(c);
      faults[k].push_back(f);
    }
  }
  printf("busy start: /bin/true started %d times a run, median of %d interleaved rounds (min-max), per start:\n", batch,
         rounds);
  for (size_t k = 0; k < nk; k++)
    printf("  %-30s CPU %s us, page faults %s\n", kinds[k].name, spread(cpu[k], "%.0f").c_str(),
           spread(faults[k], "%.0f").c_str());
  // Ratios of the round medians, and their range over the rounds.
  auto ratio = [&](size_t a, size_t b, const std::vector<std::vector<double>> &v) {
    std::vector<double> r;
    for (int i = 0; i < rounds; i++) r.push_back(v[a][i] / v[b][i]);
    return spread(r, "%.3f");
  };
  printf("busy start: busy against fresh: CPU %sx, page faults %sx (target <= 1.1x)\n", ratio(2, 1, cpu).c_str(),
         ratio(2, 1, faults).c_str());
  printf("busy start: fresh against the empty library: CPU %sx, page faults %sx (target <= 1.1x)\n",
         ratio(1, 0, cpu).c_str(), ratio(1, 0, faults).c_str());
  if (nk == 5) {
    printf("busy start of the other library: busy against fresh: CPU %sx, page faults %sx\n", ratio(4, 3, cpu).c_str(),
           ratio(4, 3, faults).c_str());
    printf("busy start of the other library: fresh against the empty library: CPU %sx, page faults %sx\n",
           ratio(3, 0, cpu).c_str(), ratio(3, 0, faults).c_str());
  }
  return true;
}

bool copy_file(const char *from, const std::string &to) {
  FILE *in = fopen(from, "rb");
  if (!in) return false;
  FILE *out = fopen(to.c_str(), "wb");
  if (!out) {
    fclose(in);
    return false;
  }
  char buf[65536];
  size_t n;
  bool ok = true;
  while ((n = fread(buf, 1, sizeof buf, in)) > 0) ok = ok && fwrite(buf, 1, n, out) == n;
  fclose(in);
  return fclose(out) == 0 && ok;
}

}  // namespace

int main(int argc, char **argv) {
  // "fork" or "busy" first: that part alone.
  bool fork_only = argc > 1 && strcmp(argv[1], "fork") == 0;
  bool busy_only = argc > 1 && strcmp(argv[1], "busy") == 0;
  if (fork_only || busy_only) argc--, argv++;
  int rounds = argc > 1 ? atoi(argv[1]) : 11;
  const char *lib = argc > 2 ? argv[2] : TAVRIX_BENCH_LIB;
  if (rounds < 1) rounds = 1;
  if (unshare(CLONE_NEWIPC) != 0) {
    fprintf(stderr, "segment_capacity_bench: needs a private IPC namespace (run as root): %s\n", strerror(errno));
    return 1;
  }
  // An installation of our own: the library with a configuration beside it.
  char dir[] = "/tmp/tavrix-bench-XXXXXX";
  if (!mkdtemp(dir)) return 1;
  g_preload_ours = std::string(dir) + "/libtavrix64.so";
  g_preload_empty = TAVRIX_EMPTY_LIB;
  std::string conf = std::string(dir) + "/tavrix.conf";
  if (!copy_file(lib, g_preload_ours)) return 1;
  std::string other_dir;
  if (argc > 3) {
    // In a directory of its own, with the same configuration beside it.
    other_dir = std::string(dir) + "/other";
    g_preload_other = other_dir + "/libtavrix64.so";
    if (mkdir(other_dir.c_str(), 0755) != 0 || !copy_file(argv[3], g_preload_other)) return 1;
  }
  FILE *cf = fopen(conf.c_str(), "w");
  if (!cf) return 1;
  fputs("Tenant 1.2\n", cf);
  fclose(cf);
  if (!other_dir.empty() && !copy_file(conf.c_str(), other_dir + "/tavrix.conf")) return 1;

  bool ok = true;
  if (busy_only) {
    ok = busy_start(rounds);
  } else {
    if (!fork_only) {
      capacity();
      burst();
      ok = start_cost(rounds);
    }
    ok = fork_cost(rounds) && ok;
    if (!fork_only) ok = busy_start(rounds) && ok;
  }
  remove_segment();
  unlink(g_preload_ours.c_str());
  unlink(conf.c_str());
  if (!other_dir.empty()) {
    unlink(g_preload_other.c_str());
    unlink((other_dir + "/tavrix.conf").c_str());
    rmdir(other_dir.c_str());
  }
  rmdir(dir);
  return ok ? 0 : 1;
}

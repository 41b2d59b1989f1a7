// A crowd of monitored processes started at once beside programs that keep
// every core busy: how many get no process record. Run as root: every run
// has a private IPC namespace of its own.
//
// Usage: crowd_start_bench [rounds (3) [library [N]]]
//
// Per round, N = 500 and 2,000 `sleep` processes with the library preloaded
// (configuration beside it, no daemon) wait at a gate and are released
// together, with twice as many busy loops as the bench may use cores, all on
// the same cores (run it under taskset to choose them); the crowd runs at
// nice 19, the loops at the bench's own priority. Two layouts of the
// free space, interleaved:
//   - pieces: what the daemon's merge leaves (free records of at most
//     QV_TLV_FREE_MAX bytes), made by one merge before the start;
//   - one run: the free space as one record, as the fresh segment and the
//     merge of earlier releases leave it.
// Once every process is asleep (its start-up, and with it its try for a
// record, done) or 120 s have passed, one merge runs as a collection would,
// and the records made are read from procCreateCount. `sleep` makes no
// further wrapped call, so a record lost in the crowd stays lost.
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "qv_tlv.h"

namespace {

std::string g_preload;

void remove_segment() {
  qvi_shm_close();
  int id = shmget((key_t)(int32_t)(QV_SHM_KEY_BASE | 'X'), 0, 0);
  if (id >= 0) shmctl(id, IPC_RMID, nullptr);
}

double now_s() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

// The state letter of pid once it runs `sleep`, '-' before, 0 when it
// cannot be read.
char state_of(pid_t pid) {
  char path[64], buf[512];
  snprintf(path, sizeof path, "/proc/%d/stat", (int)pid);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return 0;
  buf[n] = '\0';
  const char *p = strrchr(buf, ')');
  if (!p || p[1] != ' ') return 0;
  return strstr(buf, " (sleep) ") ? p[2] : '-';
}

pid_t busy_loop() {
  pid_t pid = fork();
  if (pid == 0) {
    volatile uint64_t x = 0;
    for (;;) x = x + 1;
  }
  return pid;
}

struct result {
  int started = 0;
  uint64_t recorded = 0;  // procCreateCount after the collection
  uint64_t failed = 0;    // procFailCount
  double settle_s = 0;    // until every process was asleep
  bool chain_whole = false;
};

// True when the chain runs unbroken from the first record to LOOPTOP with
// no record left claimed.
bool chain_whole() {
  uint64_t off = QV_TLV_FIRST_OFFSET;
  unsigned char *base = (unsigned char *)qv_tlv_segment_get();
  for (;;) {
    VX_TLV_TYPE *r = (VX_TLV_TYPE *)(base + off);
    uint64_t len = 0;
    if (!qv_tlv_valid(r)) return false;
    len = qv_atomic_load(&r->length);
    uint64_t t = qv_atomic_load(&r->type);
    if (t == VX_TLV_INIT || t == VX_TLV_DELETE) return false;
    if (t == VX_TLV_LOOPTOP) return off == QV_TLV_LOOPTOP_OFFSET;
    off += QV_TLV_OVERHEAD + len;
  }
}

bool run(int n, bool pieces, int loops, result *out) {
  if (unshare(CLONE_NEWIPC) != 0) {
    fprintf(stderr, "crowd_start_bench: needs a private IPC namespace (run as root): %s\n", strerror(errno));
    return false;
  }
  if (!qv_tlv_init(1)) return false;
  if (pieces) qv_tlv_defrag();
  // The loops first: none may hold the gate open.
  std::vector<pid_t> hogs, kids;
  for (int i = 0; i < loops; i++) hogs.push_back(busy_loop());
  int gate[2];
  if (pipe2(gate, O_CLOEXEC) != 0) return false;
  std::string env_preload = "LD_PRELOAD=" + g_preload;
  char *envp[] = {(char *)"PATH=/usr/bin:/bin", (char *)env_preload.c_str(), nullptr};
  for (int i = 0; i < n; i++) {
    pid_t pid = fork();
    if (pid == 0) {
      close(gate[1]);
      // At the lowest priority, as batch jobs start: a claimant taken off
      // the processor waits long for its turn again.
      if (nice(19) < 0) _exit(126);
      char c;
      while (read(gate[0], &c, 1) > 0) {}
      int null = open("/dev/null", O_RDWR);
      dup2(null, 0), dup2(null, 1), dup2(null, 2);
      char *argv[] = {(char *)"sleep", (char *)"600", nullptr};
      execve("/bin/sleep", argv, envp);
      _exit(127);
    }
    if (pid > 0) kids.push_back(pid);
  }
  close(gate[0]);
  double t0 = now_s();
  close(gate[1]);  // released together
  for (size_t i = 0; i < kids.size() && now_s() - t0 < 120;) {
    char s = state_of(kids[i]);
    if (s == 'S' || s == 0) i++;
    else usleep(2000);
  }
  out->settle_s = now_s() - t0;
  for (pid_t h : hogs) kill(h, SIGKILL);
  qv_tlv_defrag();  // the collection's merge
  ControlBlockTLV &cb = qv_tlv_segment_get()->control;
  out->started = (int)kids.size();
  out->recorded = qv_atomic_load(&cb.procCreateCount);
  out->failed = qv_atomic_load(&cb.procFailCount);
  out->chain_whole = chain_whole();
  for (pid_t k : kids) kill(k, SIGKILL);
  for (size_t i = 0; i < kids.size() + hogs.size(); i++) wait(nullptr);
  remove_segment();
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  int rounds = argc > 1 ? atoi(argv[1]) : 3;
  const char *lib = argc > 2 ? argv[2] : TAVRIX_BENCH_LIB;
  if (rounds < 1) rounds = 1;
  char dir[] = "/tmp/tavrix-crowd-XXXXXX";
  if (!mkdtemp(dir)) return 1;
  g_preload = std::string(dir) + "/libtavrix64.so";
  std::string conf = std::string(dir) + "/tavrix.conf";
  // The library is found under this name, with its configuration beside it.
  char *real = realpath(lib, nullptr);
  if (!real || symlink(real, g_preload.c_str()) != 0) return 1;
  free(real);
  FILE *cf = fopen(conf.c_str(), "w");
  if (!cf) return 1;
  fputs("Tenant 1.2\n", cf);
  fclose(cf);
  cpu_set_t cpus;
  int cores = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
  int loops = 2 * cores;
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  printf("crowd_start_bench: %d cores, %d busy loops beside the crowd, load average %.1f\n", cores, loops, load[0]);
  bool ok = true;
  std::vector<int> crowds = {500, 2000};
  if (argc > 3) crowds = {atoi(argv[3])};
  for (int n : crowds) {
    uint64_t lost[2] = {0, 0}, total[2] = {0, 0};
    for (int round = 0; round < rounds && ok; round++) {
      for (int k = 0; k < 2 && ok; k++) {
        bool pieces = (round + k) % 2 == 0;
        result r;
        ok = run(n, pieces, loops, &r);
        if (!ok) break;
        uint64_t unrec = r.started - (r.recorded < (uint64_t)r.started ? r.recorded : r.started);
        lost[pieces ? 0 : 1] += unrec;
        total[pieces ? 0 : 1] += r.started;
        printf(
            "N=%d %-9s round %d: %d started, %llu recorded, %llu unrecorded (procFailCount %llu), asleep after "
            "%.1f s, chain %s\n",
            n, pieces ? "pieces" : "one run", round + 1, r.started, (unsigned long long)r.recorded,
            (unsigned long long)unrec, (unsigned long long)r.failed, r.settle_s, r.chain_whole ? "whole" : "NOT WHOLE");
        fflush(stdout);
        if (!r.chain_whole) ok = false;
      }
    }
    printf("N=%d: unrecorded with pieces %llu of %llu, with one run %llu of %llu\n", n, (unsigned long long)lost[0],
           (unsigned long long)total[0], (unsigned long long)lost[1], (unsigned long long)total[1]);
  }
  unlink(g_preload.c_str());
  unlink(conf.c_str());
  rmdir(dir);
  return ok ? 0 : 1;
}

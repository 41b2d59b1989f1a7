// Cost of reading every process of a snapshot: the full read the collector
// makes per process (steady, and for processes seen first), next to reading
// /proc/<pid>/stat alone, over 1000 sleeping children. Reported as time per
// process.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include <benchmark/benchmark.h>

#include "qv_os_process_daemon.h"

namespace {

constexpr int kProcesses = 1000;

// 1000 children that sleep until the benchmark ends.
class Children {
 public:
  Children() {
    for (int i = 0; i < kProcesses; ++i) {
      pid_t pid = fork();
      if (pid == 0) {
        // Ends with the benchmark even when that is killed.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() == 1) _exit(0);
        for (;;) pause();
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~Children() {
    for (pid_t pid : pids_) kill(pid, SIGKILL);
    for (pid_t pid : pids_) waitpid(pid, nullptr, 0);
  }
  const std::vector<pid_t> &pids() const { return pids_; }

 private:
  std::vector<pid_t> pids_;
};

Children *g_children = nullptr;

Children &children() {
  if (!g_children) {
    g_children = new Children();
    // Never leave the children behind, whatever way the run ends.
    atexit([] { delete g_children; });
  }
  return *g_children;
}

void per_process(benchmark::State &state, size_t n) {
  // Seconds per process, printed with an SI prefix ("4.1u" is 4.1 us).
  state.counters["per_process"] =
      benchmark::Counter((double)(state.iterations() * n), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_StatFileOnly(benchmark::State &state) {
  const std::vector<pid_t> &pids = children().pids();
  char path[64], buf[2048];
  for (auto _ : state) {
    for (pid_t pid : pids) {
      snprintf(path, sizeof path, "/proc/%d/stat", pid);
      int fd = open(path, O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      benchmark::DoNotOptimize(read(fd, buf, sizeof buf));
      close(fd);
    }
  }
  per_process(state, pids.size());
}
BENCHMARK(BM_StatFileOnly)->Unit(benchmark::kMillisecond);

void BM_FullRead(benchmark::State &state) {
  const std::vector<pid_t> &pids = children().pids();
  qv_os::qv_proc_info info;
  for (auto _ : state) {
    for (pid_t pid : pids) {
      if (qv_os::qv_os_read_process(pid, &info)) qv_os::qv_os_free_process(&info);
    }
  }
  per_process(state, pids.size());
}
BENCHMARK(BM_FullRead)->Unit(benchmark::kMillisecond);

// The same read of processes never seen before: what a cycle pays for each
// new process (or one that exec'd).
void BM_FullReadFirstSight(benchmark::State &state) {
  const std::vector<pid_t> &pids = children().pids();
  qv_os::qv_proc_info info;
  for (auto _ : state) {
    qv_os::qv_os_forget_processes();
    for (pid_t pid : pids) {
      if (qv_os::qv_os_read_process(pid, &info)) qv_os::qv_os_free_process(&info);
    }
  }
  per_process(state, pids.size());
}
BENCHMARK(BM_FullReadFirstSight)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

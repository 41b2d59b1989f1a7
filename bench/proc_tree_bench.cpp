// Cost of one collection pass over segment 'X' (process-tree build, then the
// report of every process with the harvest of its tables), for P processes
// (10, 100, 1000, 5000) holding 0, 10 or 100 sockets and files each. The
// segment is filled through the library's own allocator by harvest_fill in
// a private IPC namespace. Prints microseconds per pass, per process and per
// row, and the part of each process's cost that is its /proc reads.
// Combinations that do not fit the 10 MiB segment are reported as such.
//
// Usage: proc_tree_bench [passes]   (default 20; the mean counts)
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "qv_os.h"
#include "qv_os_process.h"
#include "qv_proc_tree.h"
#include "qv_tlv.h"

extern char **environ;

namespace {

using clock_type = std::chrono::steady_clock;

double us_since(clock_type::time_point t0) {
  return std::chrono::duration<double, std::micro>(clock_type::now() - t0).count();
}

struct Filler {
  pid_t pid = -1;
  FILE *to = nullptr;
  int made = 0;
};

Filler start_filler(int processes, int sockets) {
  Filler f;
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) return f;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, in[1]);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  std::string p = std::to_string(processes), s = std::to_string(sockets);
  char *argv[] = {const_cast<char *>(HARVEST_FILL), p.data(), s.data(), nullptr};
  if (posix_spawn(&f.pid, HARVEST_FILL, &fa, nullptr, argv, environ) != 0) f.pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  close(in[0]);
  close(out[1]);
  f.to = fdopen(in[1], "w");
  FILE *from = fdopen(out[0], "r");
  if (fscanf(from, "ready %d", &f.made) != 1) f.made = -1;
  fclose(from);
  return f;
}

void stop_filler(Filler &f) {
  if (f.to) fclose(f.to);
  if (f.pid > 0) waitpid(f.pid, nullptr, 0);
}

}  // namespace

int main(int argc, char **argv) {
  int passes = argc > 1 ? std::atoi(argv[1]) : 20;
  if (unshare(CLONE_NEWIPC) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWIPC) != 0) {
    std::perror("unshare");
    return 2;
  }
  if (!qv_tlv_init(1)) return 2;
  std::printf("%8s %8s %12s %12s %12s %14s %14s %10s\n", "procs", "socks", "us/pass", "us/process", "us/row",
              "proc-read us", "beyond /proc", "rows/pass");
  for (int processes : {10, 100, 1000, 5000}) {
    for (int sockets : {0, 10, 100}) {
      Filler f = start_filler(processes, sockets);
      ProcTree tree;
      if (f.made != processes) {
        std::printf("%8d %8d   does not fit the segment (%d made)\n", processes, sockets, f.made);
      } else {
        long rows = 0;
        tree.build();
        tree.collect(nullptr);  // first pass claims and clears
        auto t0 = clock_type::now();
        for (int i = 0; i < passes; i++) {
          tree.build();
          tree.collect([&](ProcessSnapshot &s) { rows += (long)(s.transactions.size() + s.files.size()); });
        }
        double pass_us = us_since(t0) / passes;
        // The /proc reads each process's report makes: its liveness, then
        // the refresh of a running process (name, state, statistics).
        auto t1 = clock_type::now();
        for (int i = 0; i < processes; i++) {
          qv_os::qv_os_get_proc_starttime(f.pid, nullptr);
          char name[1024], state[16], line[128];
          qv_os::qv_os_get_proc_name(f.pid, name, sizeof name);
          qv_os::qv_os_get_proc_state(f.pid, state, line, sizeof line);
          proc_stat st;
          qv_os::qv_os_get_proc_stat(f.pid, &st);
        }
        double proc_us = us_since(t1) / processes;
        double rows_per_pass = (double)rows / passes;
        std::printf("%8d %8d %12.1f %12.2f %12.3f %14.2f %14.2f %10.0f\n", processes, sockets, pass_us,
                    pass_us / processes, rows_per_pass > 0 ? pass_us / rows_per_pass : 0.0, proc_us,
                    pass_us / processes - proc_us, rows_per_pass);
      }
      stop_filler(f);
      // The filler is gone: one more pass reports its processes ended and
      // frees their records for the next combination.
      tree.build();
      tree.collect(nullptr);
      qv_tlv_defrag();
    }
  }
  return 0;
}

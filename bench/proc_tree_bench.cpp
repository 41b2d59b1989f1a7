// Cost of one collection pass over segment 'X' (process-tree build, then the
// report of every process with the harvest of its tables), for P processes
// (10, 100, 1000, 5000) holding 0, 10 or 100 sockets and files each. The
// segment is filled through the library's own allocator by harvest_fill in
// a private IPC namespace. Prints microseconds per pass, per process and per
// row, and the part of each process's cost that is its /proc reads.
// Combinations that do not fit the 10 MiB segment are reported as such.
//
// A second table gives each process a live pid of its own (children of the
// filler with their real executable and command line, as the library would
// record them) and compares the processor time per process of the whole
// pass with the stat file alone, the one-pass /proc reader alone (reading what a
// row takes: stat, statm, executable and command line), and `ps`
// reading the same fields of the same processes, in one run.
//
// Usage: proc_tree_bench [passes [live]]   (default 20; the mean counts;
// "live" prints the second table only)
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "qv_json_writer.h"

#include "qv_os.h"
#include "qv_os_process_daemon.h"
#include "qv_proc_tree.h"
#include "qv_tlv.h"
#include "test_common.h"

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
  std::vector<int> children;  // live mode: the pid of each process
};

// Processor time (user + system) of this process in microseconds.
double cpu_us() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return (double)(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e6 + (double)(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
}

Filler start_filler(int processes, int sockets, bool live = false) {
  Filler f;
  std::vector<std::string> argv{HARVEST_FILL, std::to_string(processes), std::to_string(sockets)};
  if (live) argv.push_back("live");
  tavrix_test::PipedChild c = tavrix_test::spawn_piped(argv);
  if (c.from < 0) return f;
  f.pid = c.pid;
  f.to = fdopen(c.to, "w");
  FILE *from = fdopen(c.from, "r");
  if (fscanf(from, "ready %d", &f.made) != 1) f.made = -1;
  for (int i = 0, c; live && i < f.made && fscanf(from, "%d", &c) == 1; i++) f.children.push_back(c);
  fclose(from);
  return f;
}

void stop_filler(Filler &f) {
  if (f.to) fclose(f.to);
  if (f.pid > 0) waitpid(f.pid, nullptr, 0);
}

// CPU microseconds of `ps` reading pid, ppid, uid, rss, vsz, elapsed time
// and command line of the given processes.
double ps_cpu_us(const std::vector<int> &pids) {
  std::string list;
  for (int p : pids) list += (list.empty() ? "" : ",") + std::to_string(p);
  char ps[] = "ps", o[] = "-o", fields[] = "pid,ppid,uid,rss,vsz,etimes,args", dash_p[] = "-p";
  char *argv[] = {ps, o, fields, dash_p, list.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t child;
  int rc = posix_spawnp(&child, "ps", &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status;
  struct rusage ru;
  if (wait4(child, &status, 0, &ru) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return (double)(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e6 + (double)(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
}

void live_table(int passes) {
  std::printf("\nLive processes, CPU microseconds per process (mean of %d passes):\n", passes);
  std::printf("%8s %12s %12s %12s %12s %10s %10s %10s\n", "procs", "whole pass", "stat only", "one-pass rd", "ps",
              "pass/stat", "pass/ps", "pass/rd");
  for (int processes : {100, 1000, 5000}) {
    Filler f = start_filler(processes, 0, true);
    if (f.made != processes || (int)f.children.size() != processes) {
      std::printf("%8d   only %d processes could be started\n", processes, f.made);
      stop_filler(f);
      continue;
    }
    ProcTree tree;
    FILE *null_out = std::fopen("/dev/null", "w");
    jsonOutFile *w = qv_jsonOutfileFromFile(null_out);
    qv_jsonOutfileUseQuotes(w, 0);
    qv_jsonArrayOpen(w);
    auto pass = [&] {
      tree.build();
      tree.collect([&](ProcessSnapshot &s) { s.report(w, DATAFILE_FORMAT_JVL); });
    };
    pass();  // the first pass claims the tables and fills the reader's cache
    double t0 = cpu_us();
    for (int i = 0; i < passes; i++) pass();
    double whole = (cpu_us() - t0) / passes / processes;

    t0 = cpu_us();
    for (int i = 0; i < passes; i++)
      for (int pid : f.children) {
        char path[64];
        std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
        proc_stat st;
        qv_os::qv_os_read_stat_file(path, &st);
      }
    double stat_only = (cpu_us() - t0) / passes / processes;

    t0 = cpu_us();
    for (int i = 0; i < passes; i++)
      for (int pid : f.children) {
        qv_os::qv_proc_info info;
        if (qv_os::qv_os_read_process(pid, &info, qv_os::QV_PROC_READ_RSS)) qv_os::qv_os_free_process(&info);
      }
    double reader = (cpu_us() - t0) / passes / processes;

    double ps_total = 0;
    int ps_runs = passes < 5 ? passes : 5;
    for (int i = 0; i < ps_runs; i++) ps_total += ps_cpu_us(f.children);
    double ps = ps_total / ps_runs / processes;

    std::printf("%8d %12.2f %12.2f %12.2f %12.2f %10.2f %10.2f %10.2f\n", processes, whole, stat_only, reader, ps,
                whole / stat_only, whole / ps, whole / reader);
    qv_jsonArrayClose(w);
    qv_closeJsonOutfile(w);
    stop_filler(f);
    tree.build();
    tree.collect(nullptr);
    qv_tlv_defrag();
  }
  std::printf("targets: pass/stat <= 2.5, pass/ps <= 0.6, pass/rd <= 1.15\n");
}

}  // namespace

int main(int argc, char **argv) {
  int passes = argc > 1 ? std::atoi(argv[1]) : 20;
  if (unshare(CLONE_NEWIPC) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWIPC) != 0) {
    std::perror("unshare");
    return 2;
  }
  if (!qv_tlv_init(1)) return 2;
  if (argc > 2 && std::string(argv[2]) == "live") {
    live_table(passes);
    return 0;
  }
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
  live_table(passes);
  return 0;
}

// Writes a JVL process snapshot of 1000 processes, each with its connections,
// threads and files, as the collector thread writes the "processes" file,
// then compresses it with qv_zlib_compress and, side by side in the same run,
// with `gzip -6` on a copy of the same bytes. Prints the times and sizes.
//
// Usage: snapshot_report_bench [rounds]   (default 5; the best round counts)
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "qv_gzip.h"
#include "qv_json_writer.h"
#include "qv_snapshot.h"

// Handed to posix_spawnp so the gzip child runs with this process's environment.
extern char **environ;

namespace {

// Per-process counts used by make_processes: 1000 processes give 6000 transactions, 12000 files
// and 2000 monitored renames in all.
constexpr int PROCESSES = 1000;
constexpr int TRANSACTIONS = 6;
constexpr int FILES = 12;
constexpr int MONITORED_FILES = 2;
constexpr uint64_t BASE_TIME = 134417000000000000ULL;  // late 2026, 100 ns since 1601

// Every field is derived only from the indexes i, t and f, so each round writes the same bytes.
// For example, i = 4 gives PID 1004, PPID 5, Name "java" (4 % 3 is 1) and Uname "postgres" (4 % 2
// is 0).
std::vector<ProcessSnapshot> make_processes() {
  std::vector<ProcessSnapshot> list(PROCESSES);
  for (int i = 0; i < PROCESSES; i++) {
    ProcessSnapshot &p = list[i];
    p.PID = 1000 + i;
    p.PPID = i % 50 + 1;
    p.Name = i % 3 ? "java" : "postgres";
    p.CommandLine = "/opt/app/bin/" + p.Name + " -Dinstance=" + std::to_string(i) + " -Xmx2g --config /etc/app/app-" +
                    std::to_string(i % 7) + ".conf";
    p.Uname = i % 2 ? "app" : "postgres";
    p.CreateTime = BASE_TIME + static_cast<uint64_t>(i) * 12345678;
    p.UserTime = 100000ULL * i;
    p.KernelTime = 30000ULL * i;
    // The shift i % 30 repeats every 30 processes and stays well under 64 bits, e.g. i = 35 gives
    // 1 << 5 = 32.
    p.SockRead = 1ULL << (i % 30);
    p.SockWrite = 3ULL << (i % 20);
    p.SockSends = i * 7;
    p.SockRecv = i * 9;
    // Working set in MiB via << 20: 64 plus i % 512, e.g. i = 600 gives 152 MiB.
    p.WorkingSet = (64ULL + i % 512) << 20;
    p.FileRead = 4096ULL * i;
    p.FileWrite = 8192ULL * i;
    p.LibVer = 182;
    p.proc_flags = 0x11;
    p.minor_faults = i * 13;
    for (int t = 0; t < TRANSACTIONS; t++) {
      TransactionSnapshot c;
      // Transactions t = 0 and t = 3 are closed and get a close_time 5000000 after accept; the
      // other four stay open with close_time 0.
      c.open = t % 3 != 0;
      c.SockFlags = 0x40 | t;
      c.accept_time = p.CreateTime + t * 1000000ULL;
      c.close_time = c.open ? 0 : c.accept_time + 5000000;
      c.PeerPort = static_cast<uint16_t>(5432 + t);
      // With only 1000 processes, i % 20000 is just i, so local ports run from 40000 to 40999.
      c.SockPort = static_cast<uint16_t>(40000 + i % 20000);
      c.TransSent = 512ULL * t;
      c.TransRead = 2048ULL * t;
      c.ThreadId = t + 1;
      c.SD = 10 + t;
      c.type = QV_TRANS_TCP;
      c.role = t % 2;
      c.NumResponses = t * 4;
      c.TotalResponseTime = 1500ULL * t;
      c.PeerIP = "10.0." + std::to_string(t) + "." + std::to_string(i % 250);
      c.SockIP = "10.1.0." + std::to_string(i % 250);
      p.transactions.push_back(c);
    }
    for (int f = 0; f < FILES; f++) {
      FileSnapshot fs;
      // Odd f gets read-side flags including QV_FILE_CLOSED; even f gets write and create flags.
      fs.file_flags = f % 2 ? (QV_FILE_OPEN_READ | QV_FILE_DATA_READ | QV_FILE_CLOSED)
                            : (QV_FILE_OPEN_WRITE | QV_FILE_OPEN_CREATE | QV_FILE_DATA_WRITTEN);
      fs.name = "/var/lib/app/" + std::to_string(i) + "/data-" + std::to_string(f) + ".db";
      p.files.push_back(fs);
    }
    for (int f = 0; f < MONITORED_FILES; f++) {
      FileSnapshot fs;
      fs.moved = 1;
      fs.file_flags = QV_FILE_MOVE_SOURCE;
      fs.name = "/var/log/app/app-" + std::to_string(i) + ".log";
      // The rename target appends ".1" or ".2" to the log name.
      fs.name2 = fs.name + "." + std::to_string(f + 1);
      p.monitored_files.push_back(fs);
    }
  }
  return list;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Returns -1 when stat fails, and that -1 is what gets printed as the size.
long long file_size(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// Writes one array of all processes with quoting turned off. It succeeds only if the open works
// and the close returns 0.
bool write_snapshot(const std::string &path, const std::vector<ProcessSnapshot> &list) {
  jsonOutFile *w = qv_openJsonOutfile(path.c_str());
  if (!w) return false;
  qv_jsonOutfileUseQuotes(w, 0);
  qv_jsonArrayOpen(w);
  for (const ProcessSnapshot &p : list) p.report(w, DATAFILE_FORMAT_JVL);
  qv_jsonArrayClose(w);
  return qv_closeJsonOutfile(w) == 0;
}

// ok starts false if either open failed. The loop stops at the first short write. The close of out
// is checked because buffered bytes are written there.
bool copy_file(const std::string &from, const std::string &to) {
  FILE *in = fopen(from.c_str(), "rb");
  FILE *out = fopen(to.c_str(), "wb");
  bool ok = in && out;
  char buf[65536];
  size_t n;
  while (ok && (n = fread(buf, 1, sizeof buf, in)) > 0) ok = fwrite(buf, 1, n, out) == n;
  if (in) fclose(in);
  if (out && fclose(out) != 0) ok = false;
  return ok;
}

// gzip -6 -c from > to, run by argument vector.
bool run_gzip(const std::string &from, const std::string &to) {
  // The child's stdout is opened on `to`, truncated. The input path goes in argv, so no shell
  // interprets either path.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const char *argv[] = {"gzip", "-6", "-c", from.c_str(), nullptr};
  pid_t pid;
  int rc = posix_spawnp(&pid, "gzip", &actions, nullptr, const_cast<char **>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  // A nonzero rc means no child was started, so there is nothing to wait for.
  if (rc != 0) return false;
  int status;
  if (waitpid(pid, &status, 0) != pid) return false;
  // Only a normal exit with status 0 counts; a child ended by a signal fails.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char **argv) {
  // atoi yields 0 for non-numeric text, and the next line raises that to one round.
  int rounds = argc > 1 ? atoi(argv[1]) : 5;
  if (rounds < 1) rounds = 1;
  const char *tmp = getenv("TMPDIR");
  // mkdtemp replaces the trailing XXXXXX in place, which is why it gets the string's writable
  // buffer.
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/snapshot_bench.XXXXXX";
  if (!mkdtemp(dir.data())) {
    perror("mkdtemp");
    return 1;
  }
  const std::string path = dir + "/processes";
  const std::string copy = dir + "/processes.copy";

  // The process list is built once, outside every timed section.
  std::vector<ProcessSnapshot> list = make_processes();
  // A 1e9-second start value means the first round's times always replace it.
  double best_write = 1e9, best_zlib = 1e9, best_gzip = 1e9;
  long long raw = 0, zlib_size = 0, gzip_size = 0;
  bool ok = true;
  // A failed step makes the following steps short-circuit through ok, and the loop ends after that
  // round.
  for (int r = 0; r < rounds && ok; r++) {
    auto start = std::chrono::steady_clock::now();
    ok = write_snapshot(path, list);
    double t_write = seconds_since(start);
    raw = file_size(path);
    // The copy gives gzip the same bytes, however qv_zlib_compress treats path.
    ok = ok && copy_file(path, copy);

    start = std::chrono::steady_clock::now();
    ok = ok && qv_zlib_compress(path.c_str());
    double t_zlib = seconds_since(start);
    // Sizes are kept from the last round only, while the times keep each step's best.
    zlib_size = file_size(path + ".gz");

    start = std::chrono::steady_clock::now();
    ok = ok && run_gzip(copy, copy + ".gz");
    double t_gzip = seconds_since(start);
    gzip_size = file_size(copy + ".gz");

    if (t_write < best_write) best_write = t_write;
    if (t_zlib < best_zlib) best_zlib = t_zlib;
    if (t_gzip < best_gzip) best_gzip = t_gzip;
    // Removes the outputs so the next round starts without them.
    unlink((path + ".gz").c_str());
    unlink(copy.c_str());
    unlink((copy + ".gz").c_str());
  }
  rmdir(dir.c_str());
  if (!ok) {
    fprintf(stderr, "snapshot_report_bench: a step failed\n");
    return 1;
  }

  printf("JVL snapshot: %d processes, %d connections, %d files and %d renames each\n", PROCESSES, TRANSACTIONS, FILES,
         MONITORED_FILES);
  printf("best of %d rounds\n", rounds);
  // Ratios are output over raw, e.g. 1000000 of 8000000 bytes prints 12.5%.
  printf("%-22s %10.2f ms %12lld bytes\n", "write rows", best_write * 1e3, raw);
  printf("%-22s %10.2f ms %12lld bytes (%.1f%%)\n", "qv_zlib_compress", best_zlib * 1e3, zlib_size,
         100.0 * zlib_size / raw);
  printf("%-22s %10.2f ms %12lld bytes (%.1f%%)\n", "gzip -6 (same bytes)", best_gzip * 1e3, gzip_size,
         100.0 * gzip_size / raw);
  return 0;
}

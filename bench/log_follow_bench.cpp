// Following log files next to rsyslog's imfile: numbered lines are appended
// to 1 and to 10 files, then the time is taken from the start of the first
// read pass of the agent's file monitor (StreamLogs on, no event limit,
// MaxUploadSize as printed) until every line is in upload files, and from
// the start of `rsyslogd -n` (a temporary configuration with only imfile
// following the same files and omfile into a temporary directory, its own
// pid file and work directory; never the system service) until its output
// holds every line. Both rates are printed in MiB/s, with the processor time
// each spent per 100 MiB: the agent's is the monitor thread's (reading,
// escaping and writing the upload files), rsyslog's is its whole process
// from start to exit. The cases run `runs` times (3 by default), the agent
// and rsyslog taking turns, and the medians are printed against the targets.
//
//   log_follow_bench [MiB per case [runs]]
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qv_config.h"
#include "qv_dir_watch.h"
#include "qv_json_tree.h"
#include "qv_log.h"
#include "qv_log_config.h"
#include "qv_log_file.h"
#include "qv_log_upload.h"

extern char **environ;

namespace {

namespace fs = std::filesystem;

constexpr int32_t kMaxUpload = 64 * 1024 * 1024;

// A follow rate and the processor seconds it took per 100 MiB; a negative
// rate when lines went missing.
struct Follow {
  double mibs = -1;
  double cpu_per_100 = -1;
};

double seconds(const timeval &tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; }

double thread_cpu_s() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double now_s() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Appends numbered lines of about 100 bytes to each file until `bytes` are
// written in all; returns the number of lines.
size_t fill(const std::vector<fs::path> &files, size_t bytes) {
  std::vector<FILE *> out;
  for (const auto &f : files) out.push_back(fopen(f.c_str(), "a"));
  size_t written = 0, lines = 0;
  char line[160];
  while (written < bytes) {
    size_t i = lines % files.size();
    int n = snprintf(line, sizeof line,
                     "2026-12-14T16:00:00.000Z host app[%zu]: request %zu served in 12 ms from cache shard %zu\n", i,
                     lines, lines % 64);
    fwrite(line, 1, static_cast<size_t>(n), out[i]);
    written += static_cast<size_t>(n);
    ++lines;
  }
  for (FILE *f : out) fclose(f);
  return lines;
}

size_t upload_events(const fs::path &data) {
  size_t events = 0;
  for (const auto &e : fs::directory_iterator(data)) {
    if (e.path().filename().string().rfind("tavrix-", 0) != 0) continue;
    std::ifstream in(e.path());
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    JsonNode *root = qv_json_decode(text.data(), text.size());
    for (const JsonNode *s = qv_json_first_child(qv_json_find_member(root, "Messages")); s; s = s->next)
      for (const JsonNode *ev = qv_json_first_child(qv_json_find_member(s, "Events")); ev; ev = ev->next) ++events;
    qv_json_delete(root);
    fs::remove(e.path());
  }
  return events;
}

Follow agent_rate(const fs::path &dir, const std::vector<fs::path> &files, size_t bytes) {
  fs::path data = dir / "data";
  fs::create_directories(data);
  qv_config_modify([&](collect_config &c) {
    snprintf(c.DataDir, sizeof c.DataDir, "%s", data.c_str());
    c.StreamLogs = true;
    c.MaxUploadSize = kMaxUpload;
  });
  setLogOutputFormat(QV_LOG_OUTPUT_JSON);
  std::string conf =
      "[{\"type\":\"FILE\",\"id\":\"1\",\"limit\":\"0\",\"source\":\"" + (dir / "*.log").string() + "\"}]";
  get_log_config_info_json(conf.data(), conf.size());
  qv_log_file_monitor_begin();
  size_t lines = fill(files, bytes);
  double start = now_s(), cpu_start = thread_cpu_s();
  while (qv_log_file_monitor_pass()) {}
  double took = now_s() - start, cpu = thread_cpu_s() - cpu_start;
  qv_log_file_monitor_end();
  qv_log_sources_clear();
  size_t events = upload_events(data);
  if (events != lines) {
    fprintf(stderr, "agent: %zu of %zu lines uploaded\n", events, lines);
    return {};
  }
  double mib = static_cast<double>(bytes) / (1024.0 * 1024.0);
  return {mib / took, cpu / mib * 100};
}

Follow rsyslog_rate(const fs::path &dir, const std::vector<fs::path> &files, size_t bytes) {
  fs::path rs = dir / "rsyslog";
  fs::create_directories(rs / "work");
  fs::path out = rs / "out.log", conf = rs / "rsyslog.conf", pidfile = rs / "rsyslogd.pid";
  size_t lines = fill(files, bytes);
  {
    std::ofstream c(conf);
    c << "global(workDirectory=\"" << (rs / "work").string() << "\" maxMessageSize=\"8k\")\n"
      << "module(load=\"imfile\")\n"
      << "input(type=\"imfile\" File=\"" << (dir / "*.log").string() << "\" Tag=\"app\")\n"
      << "template(name=\"msgonly\" type=\"string\" string=\"%msg%\\n\")\n"
      << "*.* action(type=\"omfile\" file=\"" << out.string() << "\" template=\"msgonly\")\n";
  }
  std::vector<std::string> argv = {"rsyslogd", "-n", "-f", conf.string(), "-i", pidfile.string()};
  std::vector<char *> a;
  for (auto &s : argv) a.push_back(s.data());
  a.push_back(nullptr);
  pid_t pid;
  double start = now_s();
  if (posix_spawnp(&pid, "rsyslogd", nullptr, nullptr, a.data(), environ) != 0) {
    fprintf(stderr, "rsyslogd did not start (is the rsyslog package installed?)\n");
    return {};
  }
  double took = -1;
  for (int i = 0; i < 60 * 1000; ++i) {
    std::error_code ec;
    uintmax_t size = fs::file_size(out, ec);
    if (!ec && size >= bytes) {
      took = now_s() - start;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  kill(pid, SIGTERM);
  rusage use{};
  wait4(pid, nullptr, 0, &use);
  size_t got = 0;
  std::ifstream in(out);
  std::string l;
  while (std::getline(in, l)) ++got;
  if (took < 0 || got != lines) {
    fprintf(stderr, "rsyslog: %zu of %zu lines written\n", got, lines);
    return {};
  }
  double mib = static_cast<double>(bytes) / (1024.0 * 1024.0);
  return {mib / took, (seconds(use.ru_utime) + seconds(use.ru_stime)) / mib * 100};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char **argv) {
  double mib = argc > 1 ? atof(argv[1]) : 64;
  if (mib <= 0) mib = 64;
  int runs = argc > 2 ? atoi(argv[2]) : 3;
  if (runs < 1) runs = 3;
  size_t bytes = static_cast<size_t>(mib * 1024 * 1024);
  qv_log_set_test_syslog([](int level, const std::string &text) {
    if (level <= QV_LOG_WARN) fprintf(stderr, "agent: %s\n", text.c_str());
  });
  qv_log_set_test_sink([](int, const std::string &) {});
  fs::path base = fs::temp_directory_path() / ("log_follow_bench." + std::to_string(getpid()));
  printf("%.0f MiB of ~100-byte lines per case, %d runs; MaxUploadSize %d bytes, StreamLogs on, no event limit\n", mib,
         runs, kMaxUpload);
  printf("%4s %6s %14s %18s %14s %18s  %s\n", "run", "files", "tavrix MiB/s", "tavrix CPU s/100MiB", "rsyslog MiB/s",
         "rsyslog CPU s/100MiB", "load average");
  // Per case: the agent's and rsyslog's figures of every run.
  std::vector<Follow> got[2][2];
  for (int run = 0; run < runs; ++run) {
    for (int c = 0; c < 2; ++c) {
      int n = c == 0 ? 1 : 10;
      Follow f[2];
      // Who goes first changes from run to run.
      for (int k = 0; k < 2; ++k) {
        int who = (k + run) % 2;
        fs::path dir = base / ((who == 0 ? "agent" : "rsyslog") + std::to_string(n) + "." + std::to_string(run));
        fs::create_directories(dir);
        std::vector<fs::path> files;
        for (int i = 0; i < n; ++i) {
          files.push_back(dir / ("app" + std::to_string(i) + ".log"));
          std::ofstream(files.back()).flush();
        }
        f[who] = who == 0 ? agent_rate(dir, files, bytes) : rsyslog_rate(dir, files, bytes);
        got[c][who].push_back(f[who]);
        fs::remove_all(dir);
      }
      std::ifstream load("/proc/loadavg");
      std::string one, five;
      load >> one >> five;
      printf("%4d %6d %14.1f %18.2f %14.1f %18.2f  %s %s\n", run + 1, n, f[0].mibs, f[0].cpu_per_100, f[1].mibs,
             f[1].cpu_per_100, one.c_str(), five.c_str());
      fflush(stdout);
    }
  }
  auto med = [&](int c, int who, bool cpu) {
    std::vector<double> v;
    for (const auto &f : got[c][who]) v.push_back(cpu ? f.cpu_per_100 : f.mibs);
    return median(v);
  };
  printf("medians:\n");
  for (int c = 0; c < 2; ++c)
    printf("%11d %14.1f %18.2f %14.1f %18.2f\n", c == 0 ? 1 : 10, med(c, 0, false), med(c, 0, true), med(c, 1, false),
           med(c, 1, true));
  printf(
      "targets (one file): at least 150 MiB/s and ahead of imfile: %.1f MiB/s against %.1f; "
      "CPU per 100 MiB at most half of imfile's: %.2f s against %.2f s (%.2fx)\n",
      med(0, 0, false), med(0, 1, false), med(0, 0, true), med(0, 1, true),
      med(0, 1, true) > 0 ? med(0, 0, true) / med(0, 1, true) : 0.0);
  fs::remove_all(base);
  return 0;
}

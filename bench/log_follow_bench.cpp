// Following log files next to rsyslog's imfile: numbered lines are appended
// to 1 and to 10 files, then the time is taken from the start of the first
// read pass of the agent's file monitor (StreamLogs on, no event limit,
// MaxUploadSize as printed) until every line is in upload files, and from
// the start of `rsyslogd -n` (a temporary configuration with only imfile
// following the same files and omfile into a temporary directory, its own
// pid file and work directory; never the system service) until its output
// holds every line. Both rates are printed in MiB/s.
//
//   log_follow_bench [MiB per case]
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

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

// MiB/s of the agent, or -1 when lines went missing.
double agent_rate(const fs::path &dir, const std::vector<fs::path> &files, size_t bytes) {
  fs::path data = dir / "data";
  fs::create_directories(data);
  qv_config_modify([&](collect_config &c) {
    snprintf(c.DataDir, sizeof c.DataDir, "%s", data.c_str());
    c.StreamLogs = true;
    c.MaxUploadSize = kMaxUpload;
  });
  setLogOutputFormat(QV_LOG_OUTPUT_JSON);
  std::string conf = "[{\"type\":\"FILE\",\"id\":\"1\",\"limit\":\"0\",\"source\":\"" + (dir / "*.log").string() + "\"}]";
  get_log_config_info_json(conf.data(), conf.size());
  qv_log_file_monitor_begin();
  size_t lines = fill(files, bytes);
  double start = now_s();
  while (qv_log_file_monitor_pass()) {
  }
  double took = now_s() - start;
  qv_log_file_monitor_end();
  qv_log_sources_clear();
  size_t events = upload_events(data);
  if (events != lines) {
    fprintf(stderr, "agent: %zu of %zu lines uploaded\n", events, lines);
    return -1;
  }
  return static_cast<double>(bytes) / (1024.0 * 1024.0) / took;
}

double rsyslog_rate(const fs::path &dir, const std::vector<fs::path> &files, size_t bytes) {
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
    return -1;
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
  waitpid(pid, nullptr, 0);
  size_t got = 0;
  std::ifstream in(out);
  std::string l;
  while (std::getline(in, l)) ++got;
  if (took < 0 || got != lines) {
    fprintf(stderr, "rsyslog: %zu of %zu lines written\n", got, lines);
    return -1;
  }
  return static_cast<double>(bytes) / (1024.0 * 1024.0) / took;
}

}  // namespace

int main(int argc, char **argv) {
  double mib = argc > 1 ? atof(argv[1]) : 64;
  if (mib <= 0) mib = 64;
  size_t bytes = static_cast<size_t>(mib * 1024 * 1024);
  qv_log_set_test_syslog([](int level, const std::string &text) {
    if (level <= QV_LOG_WARN) fprintf(stderr, "agent: %s\n", text.c_str());
  });
  qv_log_set_test_sink([](int, const std::string &) {});
  fs::path base = fs::temp_directory_path() / ("log_follow_bench." + std::to_string(getpid()));
  printf("%.0f MiB of ~100-byte lines per case; MaxUploadSize %d bytes, StreamLogs on, no event limit\n", mib,
         kMaxUpload);
  printf("%6s %16s %16s\n", "files", "tavrix MiB/s", "rsyslog MiB/s");
  for (int n : {1, 10}) {
    std::vector<double> rates;
    for (const char *who : {"agent", "rsyslog"}) {
      fs::path dir = base / (std::string(who) + std::to_string(n));
      fs::create_directories(dir);
      std::vector<fs::path> files;
      for (int i = 0; i < n; ++i) {
        files.push_back(dir / ("app" + std::to_string(i) + ".log"));
        std::ofstream(files.back()).flush();
      }
      rates.push_back(strcmp(who, "agent") == 0 ? agent_rate(dir, files, bytes) : rsyslog_rate(dir, files, bytes));
    }
    printf("%6d %16.1f %16.1f\n", n, rates[0], rates[1]);
  }
  fs::remove_all(base);
  return 0;
}

// The daemon's start-up, pidfile, signals and orderly stop, with the real
// tavrixd under a test root (TAVRIX_TEST_ROOT) in this test's private IPC
// namespace, talking to the stand-in collector on loopback.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gunzip.h"
#include "standin_collector.h"
#include "test_support.h"

using tavrix_test::path_exists;
using tavrix_test::read_file;
using tavrix_test::StandinCollector;
using tavrix_test::TempDir;
using tavrix_test::write_file;

namespace {

using Clock = std::chrono::steady_clock;

using tavrix_test::wait_until;

std::set<std::string> tasks_of(pid_t pid) {
  std::set<std::string> out;
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d))
      if (e->d_name[0] != '.') out.insert(e->d_name);
    closedir(d);
  }
  return out;
}

// The sanitizer runtime this test program (built like the daemon) runs
// with, or "" without one.
std::string sanitizer_runtime() {
  std::string maps = read_file("/proc/self/maps");
  for (const char *name : {"/libasan.so", "/libtsan.so"}) {
    size_t at = maps.find(name);
    if (at == std::string::npos) continue;
    size_t start = maps.rfind(' ', at) + 1;
    return maps.substr(start, maps.find('\n', at) - start);
  }
  return "";
}

// An installation (library and configuration) below a test root, the
// stand-in collector it reports to, and the daemons the test starts.
class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_ / "root";
    inst_ = tmp_ / "inst";
    std::filesystem::create_directories(root_ + "/etc/tavrix");
    std::filesystem::create_directories(root_ + "/etc/ssl/certs");
    ASSERT_FALSE(tavrix_test::install_agent_libraries(inst_, false).empty());
    collector_ = std::make_unique<StandinCollector>(tmp_ / "collector");
    ASSERT_TRUE(collector_->ok());
    ASSERT_TRUE(write_file(root_ + "/etc/ssl/certs/ca-certificates.crt", read_file(collector_->ca_file())));
    write_config("Tenant 1.2\n");
  }
  void TearDown() override {
    for (pid_t p : started_) {
      if (kill(p, 0) == 0) kill(p, SIGKILL);
      waitpid(p, nullptr, 0);
    }
  }

  // tavrix.conf with the collector's address and the test's data directory.
  void write_config(const std::string &extra) {
    ASSERT_TRUE(write_file(conf(), "URLfront " + collector_->front() + "\nURL " +
                                       collector_->url("/SaveData.py/save_data") + "\nDataDir " + (tmp_ / "data") +
                                       "\n" + extra));
  }
  // What the collector's configuration reply holds: a collector ID, our
  // preload wanted, and the test's own addresses again.
  std::string config_reply(const std::string &extra = "") const {
    return "CollectorID 4711\nTenant 1.2\nURLfront " + collector_->front() + "\nURL " +
           collector_->url("/SaveData.py/save_data") + "\nDataDir " + (tmp_ / "data") + "\nPreloadLibrary True\n" +
           extra;
  }
  // The collector answers every configuration request with config_reply();
  // `more` adds further endpoint rules to the script.
  void script_config(const std::string &more = "") {
    std::string escaped;
    for (char ch : config_reply()) escaped += ch == '\n' ? std::string("\\n") : std::string(1, ch);
    collector_->script("{\"config\": {\"body\": \"" + escaped + "\"}" + more + "}");
  }
  std::string conf() const { return root_ + "/etc/tavrix/tavrix.conf"; }
  std::string pidfile() const { return root_ + "/var/run/tavrix/tavrixd.pid"; }
  std::string preload_list() const { return root_ + "/etc/ld.so.preload"; }
  std::string output(pid_t pid) const {
    auto it = out_paths_.find(pid);
    return it == out_paths_.end() ? "" : read_file(it->second);
  }

  // Starts tavrixd with `args` (foreground unless told otherwise); its
  // output is output(pid).
  pid_t start(const std::vector<std::string> &args = {"-D"}) {
    std::vector<std::string> argv{tavrix_test::tavrixd_path()};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back("--libdir=" + inst_);
    std::string env = "TAVRIX_TEST_ROOT=" + root_;
    std::string log = tmp_ / ("daemon-" + std::to_string(started_.size()) + ".out");
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    pid_t pid = fork();
    if (pid == 0) {
      int in = open("/dev/null", O_RDONLY);
      dup2(in, 0);
      dup2(fd, 1);
      dup2(fd, 2);
      putenv(env.data());
      std::vector<char *> v;
      for (auto &a : argv) v.push_back(a.data());
      v.push_back(nullptr);
      execv(v[0], v.data());
      _exit(127);
    }
    close(fd);
    started_.push_back(pid);
    out_paths_[pid] = log;
    return pid;
  }
  // Exit status of pid within `seconds`, or -1 while it still runs.
  // How long a test that is not about the stop's bound waits for an
  // orderly stop: the bound itself is the "timing" test SigtermStopsInTime's,
  // and a loaded two-core machine can take longer.
  static constexpr double kStopSeconds = 30;
  int wait_exit(pid_t pid, double seconds) {
    int status = -1;
    bool ended = wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, seconds);
    if (!ended) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  bool logged(pid_t pid, const std::string &text, double seconds = 30) {
    return wait_until([&] { return output(pid).find(text) != std::string::npos; }, seconds);
  }
  size_t count_in_output(pid_t pid, const std::string &text) {
    std::string out = output(pid);
    size_t n = 0;
    for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) n++;
    return n;
  }
  // Endpoint names of the requests the collector has seen, in order.
  std::vector<std::string> endpoints() const {
    std::vector<std::string> out;
    for (const std::string &line : collector_->requests()) {
      size_t at = line.find("\"endpoint\":\"");
      if (at == std::string::npos) continue;
      at += 12;
      out.push_back(line.substr(at, line.find('"', at) - at));
    }
    return out;
  }
  bool seen(const std::string &endpoint) const {
    for (const auto &e : endpoints())
      if (e == endpoint) return true;
    return false;
  }

  TempDir tmp_;
  std::string root_, inst_;
  std::unique_ptr<StandinCollector> collector_;
  std::vector<pid_t> started_;
  std::map<pid_t, std::string> out_paths_;
};

// What the collector sees, in order, from a fresh agent: the configuration
// that assigns its ID, the log configuration, the version check, the clock
// update, the polled-data configuration. Our preload line is in place before
// the loop runs, and SIGTERM removes it and the pidfile and exits 0.
TEST_F(DaemonTest, StartUpOrderThenOrderlyStop) {
  script_config();
  pid_t pid = start();
  ASSERT_TRUE(logged(pid, "Starting tavrixd loop")) << output(pid);
  std::vector<std::string> want = {"config", "logconfig", "version", "time_update", "polled_data_sync"};
  std::vector<std::string> got = endpoints();
  ASSERT_GE(got.size(), want.size());
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 5), want);
  EXPECT_NE(collector_->requests()[0].find("\"init\":\"True\""), std::string::npos);
  EXPECT_EQ(read_file(pidfile()), std::to_string(pid) + "\n");
  EXPECT_NE(read_file(preload_list()).find("/preload/$LIB/libtavrix.so"), std::string::npos);
  // The configuration summary is logged once, in its order.
  EXPECT_EQ(count_in_output(pid, "config: NIPD                      "), 1u);
  EXPECT_LT(output(pid).find("config: NIPD "), output(pid).find("config: Network Timeout sec       120"));
  // Segment 'X' exists, laid out, in the daemon's (our) IPC namespace.
  int id = shmget(static_cast<key_t>(0xACD53100u | 'X'), 0, 0);
  EXPECT_GE(id, 0);

  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_EQ(wait_exit(pid, kStopSeconds), 0) << output(pid);
  EXPECT_FALSE(path_exists(pidfile()));
  EXPECT_EQ(read_file(preload_list()).find("libtavrix"), std::string::npos);
  EXPECT_NE(output(pid).find("process signal 15"), std::string::npos);
  EXPECT_NE(output(pid).find("Quelvar Agent Exiting"), std::string::npos);
}

// A pipe, a link or a folder planted at the pidfile and at the temporary
// name of the configuration download costs a logged line: the daemon starts,
// writes nothing through the link, keeps its pidfile and stops on SIGTERM.
// A folder with entries at the pidfile is moved aside whole.
TEST_F(DaemonTest, ThingsPlantedAtFixedNamesCostALine) {
  script_config();
  std::string outside = tmp_ / "outside";
  const std::string piddir = root_ + "/var/run/tavrix";
  std::filesystem::create_directories(piddir);
  for (const char *kind : {"pipe", "link", "folder", "folder with entries"}) {
    SCOPED_TRACE(kind);
    const bool full = kind == std::string("folder with entries");
    ASSERT_TRUE(write_file(outside, "untouched\n"));
    std::vector<std::string> names = {pidfile()};
    if (!full) names.push_back(conf() + ".tmp");
    for (const std::string &at : names) {
      if (kind == std::string("pipe")) { ASSERT_EQ(mkfifo(at.c_str(), 0666), 0); }
      if (kind == std::string("link")) { ASSERT_EQ(symlink(outside.c_str(), at.c_str()), 0); }
      if (kind == std::string("folder") || full) { ASSERT_EQ(mkdir(at.c_str(), 0777), 0); }
      if (full) { ASSERT_TRUE(write_file(at + "/entry", "kept\n")); }
    }
    pid_t pid = start();
    ASSERT_TRUE(logged(pid, "Starting tavrixd loop")) << output(pid);
    EXPECT_TRUE(logged(pid, pidfile() + " is no regular file")) << output(pid);
    EXPECT_EQ(read_file(pidfile()), std::to_string(pid) + "\n");
    EXPECT_NE(read_file(conf()).find("CollectorID 4711"), std::string::npos);
    if (full) {
      EXPECT_TRUE(logged(pid, pidfile() + " was a folder: moved aside to " + pidfile() + ".planted.")) << output(pid);
      std::string aside;
      for (const std::string &name : tavrix_test::names_in(piddir))
        if (name.rfind("tavrixd.pid.planted.", 0) == 0) aside = piddir + "/" + name;
      EXPECT_EQ(read_file(aside + "/entry"), "kept\n");
    }
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_EQ(wait_exit(pid, 5), 0) << output(pid);
    EXPECT_EQ(read_file(outside), "untouched\n");
    write_config("Tenant 1.2\n");
  }
}

// A detail ring another user made before the daemon started (URL capture
// is on from the first configuration load) is removed and made afresh as
// the daemon's own, logged.
TEST_F(DaemonTest, ForeignRingIsMadeAfreshAtStart) {
  key_t key = static_cast<key_t>(0xACD53100u | 'U');
  int old = shmget(key, 4096, IPC_CREAT | IPC_EXCL | 0600);
  ASSERT_GE(old, 0) << strerror(errno);
  struct shmid_ds ds;
  ASSERT_EQ(shmctl(old, IPC_STAT, &ds), 0);
  ds.shm_perm.uid = 65534;
  ASSERT_EQ(shmctl(old, IPC_SET, &ds), 0);
  write_config("Tenant 1.2\nLogURL True\n");
  script_config();
  pid_t pid = start();
  ASSERT_TRUE(logged(pid, "Starting tavrixd loop")) << output(pid);
  EXPECT_EQ(count_in_output(pid, "shared memory segment 'U' removed and made afresh: it was owned by another user"), 1u)
      << output(pid);
  int now = shmget(key, 0, 0);
  ASSERT_GE(now, 0);
  EXPECT_NE(now, old);
  ASSERT_EQ(shmctl(now, IPC_STAT, &ds), 0);
  EXPECT_EQ(ds.shm_perm.uid, geteuid());
  EXPECT_EQ(ds.shm_perm.mode & 0777, 0666u);
  EXPECT_EQ(ds.shm_segsz, 0x200000u);
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_EQ(wait_exit(pid, kStopSeconds), 0) << output(pid);
  shmctl(now, IPC_RMID, nullptr);
}

// The tenant must be made of digits and dots: anything else (the built-in
// default "linuxtest" included) ends the start-up with status 2 before any
// request, and the pidfile goes with it.
TEST_F(DaemonTest, TenantCheckEndsWithStatusTwoAndNoPidfile) {
  struct Case {
    const char *config;
    const char *tenant;
  } cases[] = {{"Tenant 12a.3\n", "12a.3"}, {"", "linuxtest"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.tenant);
    write_config(c.config);
    pid_t pid = start();
    EXPECT_EQ(wait_exit(pid, 30), 2) << output(pid);
    EXPECT_NE(output(pid).find(std::string("Tenant value of '") + c.tenant + "' in " + conf() + " is invalid."),
              std::string::npos)
        << output(pid);
    EXPECT_NE(output(pid).find("Agent process is exiting.  Contact Quelvar support."), std::string::npos);
    EXPECT_TRUE(path_exists(root_ + "/var/run/tavrix"));
    EXPECT_FALSE(path_exists(pidfile()));
  }
  EXPECT_TRUE(endpoints().empty());
}

// A pidfile naming a living process of another program does not stop the
// start; a running tavrixd does (status 0), and -p tells its pid.
TEST_F(DaemonTest, PidfileRules) {
  collector_->script("{\"config\": {\"delay\": 60}}");
  tavrix_test::BackgroundProcess other({"sleep", "300"}, tmp_ / "sleep.out");
  std::filesystem::create_directories(root_ + "/var/run/tavrix");
  ASSERT_TRUE(write_file(pidfile(), std::to_string(other.pid()) + "\n"));
  tavrix_test::RunResult none =
      tavrix_test::run({tavrix_test::tavrixd_path(), "-p", "--libdir=" + inst_}, {"TAVRIX_TEST_ROOT=" + root_});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, "");
  EXPECT_NE(none.err.find("tavrixd: no tavrixd is running (" + pidfile() + " names none)\n"), std::string::npos)
      << none.err;

  pid_t first = start();
  ASSERT_TRUE(wait_until([&] { return read_file(pidfile()) == std::to_string(first) + "\n"; }, 30)) << output(first);

  pid_t second = start();
  EXPECT_EQ(wait_exit(second, 30), 0);
  EXPECT_NE(output(second).find("tavrixd is already running, pid " + std::to_string(first) + "\n"), std::string::npos)
      << output(second);
  EXPECT_EQ(read_file(pidfile()), std::to_string(first) + "\n");
  EXPECT_EQ(kill(first, 0), 0);

  tavrix_test::RunResult p =
      tavrix_test::run({tavrix_test::tavrixd_path(), "-p", "--libdir=" + inst_}, {"TAVRIX_TEST_ROOT=" + root_});
  EXPECT_EQ(p.status, 0);
  EXPECT_EQ(p.out, std::to_string(first) + "\n");

  // The stalled configuration request ends at once on the stop.
  ASSERT_EQ(kill(first, SIGINT), 0);
  EXPECT_EQ(wait_exit(first, kStopSeconds), 0) << output(first);
  EXPECT_FALSE(path_exists(pidfile()));
}

// A collector that answers without an ID: one "could not retrieve" line,
// then a wait of a minute between requests, which a SIGHUP does not end the
// daemon in and a SIGTERM ends at once with status 0.
TEST_F(DaemonTest, CollectorIdRetryWaitEndsOnStop) {
  collector_->script("{\"config\": {\"body\": \"Tenant 1.2\\n\"}}");
  pid_t pid = start();
  ASSERT_TRUE(logged(pid, "could not retrieve a Collector ID from " + collector_->front() + " with Tenant 1.2."))
      << output(pid);
  ASSERT_EQ(kill(pid, SIGHUP), 0);
  ASSERT_TRUE(logged(pid, "process signal 1\n")) << output(pid);
  EXPECT_EQ(wait_exit(pid, 0.5), -1);
  auto sent = Clock::now();
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_EQ(wait_exit(pid, kStopSeconds), 0) << output(pid);
  EXPECT_LT(Clock::now() - sent, std::chrono::seconds(3));
  EXPECT_EQ(count_in_output(pid, "could not retrieve a Collector ID"), 1u);
  std::vector<std::string> got = endpoints();
  EXPECT_EQ(got, std::vector<std::string>{"config"});
  EXPECT_FALSE(path_exists(pidfile()));
}

// A stop while a request hangs (the clock update, after the preload went in;
// an upload of the main loop) aborts the request and ends the daemon within
// 5 s, pidfile and preload line gone.
class StalledRequest : public DaemonTest, public ::testing::WithParamInterface<const char *> {};

TEST_P(StalledRequest, SigtermStopsInTime) {
  const std::string endpoint = GetParam();
  script_config(", \"" + endpoint + "\": {\"delay\": 120}");
  pid_t pid = start();
  ASSERT_TRUE(wait_until([&] { return seen(endpoint); }, 90)) << output(pid);
  EXPECT_NE(read_file(preload_list()).find("libtavrix"), std::string::npos);
  auto sent = Clock::now();
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_EQ(wait_exit(pid, kStopSeconds), 0) << output(pid);
  EXPECT_LT(Clock::now() - sent, std::chrono::seconds(5));
  EXPECT_FALSE(path_exists(pidfile()));
  EXPECT_EQ(read_file(preload_list()).find("libtavrix"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Daemon, StalledRequest, ::testing::Values("time_update", "upload"));

// SIGUSR2 reloads the configuration and SIGHUP is only logged: the daemon
// goes on with the same threads (none of them is stopped and started again).
TEST_F(DaemonTest, ReloadKeepsTheSameThreads) {
  script_config();
  pid_t pid = start();
  ASSERT_TRUE(logged(pid, "Starting tavrixd loop")) << output(pid);
  for (int sig : {SIGUSR2, SIGHUP}) {
    SCOPED_TRACE(sig);
    std::set<std::string> before = tasks_of(pid);
    size_t config_requests = 0;
    for (const auto &e : endpoints()) config_requests += e == "config";
    ASSERT_EQ(kill(pid, sig), 0);
    ASSERT_TRUE(logged(pid, "process signal " + std::to_string(sig) + "\n")) << output(pid);
    // Threads that start late (a worker the loop starts a little after its
    // first line) may join; a restart would end one of the threads we saw.
    std::set<std::string> after_tasks = tasks_of(pid);
    for (const auto &t : before) EXPECT_EQ(after_tasks.count(t), 1u) << "thread " << t << " ended";
    EXPECT_EQ(kill(pid, 0), 0);
    size_t after = 0;
    for (const auto &e : endpoints()) after += e == "config";
    EXPECT_EQ(after, config_requests);  // a reload reads the file, it asks nobody
  }
  ASSERT_EQ(kill(pid, SIGUSR1), 0);
  EXPECT_EQ(wait_exit(pid, kStopSeconds), 0) << output(pid);
}

// The daemon finds its installation through the library it carries; the
// runtime linker loads that through a link in the preload directory, and
// the installation is where the link points, not where the link lies.
TEST_F(DaemonTest, InstallationFoundThroughThePreloadedLibrary) {
  std::string secure64 = inst_ + "/lib/secure/64";
  std::string link_dir = secure64 + "/preload/lib/x86_64-linux-gnu";
  std::filesystem::create_directories(link_dir);
  std::filesystem::create_symlink(secure64 + "/libtavrix64.so.1.0.1", link_dir + "/libtavrix.so");
  std::string entry = secure64 + "/preload/$LIB/libtavrix.so";
  ASSERT_TRUE(write_file(preload_list(), "/opt/other.so\n" + entry + "\n"));
  // No --libdir: only the loaded library can tell where the line came from.
  // A sanitizer's runtime, when the daemon is built with one, must load first.
  std::string preload = link_dir + "/libtavrix.so";
  std::string runtime = sanitizer_runtime();
  if (!runtime.empty()) preload = runtime + ":" + preload;
  tavrix_test::RunResult r =
      tavrix_test::run({tavrix_test::tavrixd_path(), "-u"}, {"TAVRIX_TEST_ROOT=" + root_, "LD_PRELOAD=" + preload});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(read_file(preload_list()), "/opt/other.so\n");
}

// -t: the installed library loads and exports its real-function pointers,
// and a file can be written, read back and removed; the file never stays.
// A failure names its step on standard error as well as in the log.
TEST_F(DaemonTest, LibraryTest) {
  struct Case {
    const char *what;
    std::function<void()> prepare;
    int status;
    const char *err;
  } cases[] = {
      {"no directory for the test file", [] {}, 1, "tavrixd: validate_lib_wrap: fopen: No such file or directory\n"},
      {"passes", [this] { std::filesystem::create_directories(root_ + "/opt/tavrix"); }, 0, ""},
      {"not a library",
       [this] { ASSERT_TRUE(write_file(inst_ + "/lib/secure/64/libtavrix64.so.1.0.1", "not an ELF file\n")); }, 1,
       "tavrixd: dlopen failed - "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    c.prepare();
    tavrix_test::RunResult r =
        tavrix_test::run({tavrix_test::tavrixd_path(), "-t", "--libdir=" + inst_}, {"TAVRIX_TEST_ROOT=" + root_});
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    if (c.err[0]) EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
    else EXPECT_EQ(r.err, "");
    EXPECT_FALSE(path_exists(root_ + "/opt/tavrix/testval.txt"));
  }
}

// Options whose action Linux does not have say so and do not report success.
TEST_F(DaemonTest, OptionsWithoutAnActionHereSaySo) {
  const std::vector<std::string> cases[] = {{"-a"}, {"-c", "box"}, {"-e", "5"}, {"-f", "5"}, {"-x", "process"}};
  for (const auto &args : cases) {
    SCOPED_TRACE(args[0]);
    std::vector<std::string> argv{tavrix_test::tavrixd_path()};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back("--libdir=" + inst_);
    tavrix_test::RunResult r = tavrix_test::run(argv, {"TAVRIX_TEST_ROOT=" + root_});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("tavrixd: " + args[0], 0), 0u) << r.err;
    EXPECT_NE(r.err.find(" does nothing on Linux: "), std::string::npos) << r.err;
  }
}

// A detaching start whose configuration cannot be used fails in the started
// process itself, with the reason on standard error, and leaves nothing
// running; the collector hears nothing.
TEST_F(DaemonTest, DetachingStartChecksTheConfigurationBeforeItForks) {
  struct Case {
    const char *what;
    std::function<void()> prepare;
    std::string err;
  } cases[] = {
      {"tenant with a letter", [this] { write_config("Tenant 12a.3\n"); },
       "tavrixd: Tenant value of '12a.3' in " + conf() + " is invalid.\n"},
      {"no configuration file", [this] { std::filesystem::remove(conf()); },
       "tavrixd: cannot read the configuration file " + conf() + "\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    c.prepare();
    tavrix_test::RunResult r =
        tavrix_test::run({tavrix_test::tavrixd_path(), "--libdir=" + inst_}, {"TAVRIX_TEST_ROOT=" + root_});
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_FALSE(path_exists(pidfile()));
  }
  EXPECT_TRUE(endpoints().empty());
}

// Command lines with a mistake end with status 1 and a message naming it,
// before anything starts: no pidfile (in the default folder or the one the
// line names), no request. The line that is right starts the daemon.
TEST_F(DaemonTest, CommandLineMistakesStartNothing) {
  script_config();
  const std::string piddir = tmp_ / "run";
  struct Case {
    std::vector<std::string> args;  // --libdir is added at the end
    int status;
    std::string err;  // standard error begins with it
    bool starts;
  } cases[] = {
      {{"-D", "--datadir", "--libdir=" + inst_},
       1,
       "--datadir is missing its argument: --libdir=" + inst_ + " is an option.\n",
       false},
      {{"-D", "--datadir="}, 1, "The argument of --datadir is empty.\n", false},
      {{"-D", "--piddir=run"}, 1, "The argument of --piddir must be an absolute directory: run\n", false},
      {{"-dabc"}, 1, "abc is not a debug level for -d: a decimal number is expected.\n", false},
      {{"foo", "bar", "--piddir=" + piddir},
       1,
       "foo is not an option: every word must be an option or its argument.\n",
       false},
      {{"-D", "--piddir=" + piddir, "extra"},
       1,
       "extra is not an option: every word must be an option or its argument.\n",
       false},
      {{"-D", "--piddir=" + piddir}, -1, "", true},
  };
  for (const Case &c : cases) {
    std::string shown;
    for (const auto &a : c.args) shown += " " + a;
    SCOPED_TRACE("tavrixd" + shown);
    if (!c.starts) {
      std::vector<std::string> argv{tavrix_test::tavrixd_path()};
      argv.insert(argv.end(), c.args.begin(), c.args.end());
      argv.push_back("--libdir=" + inst_);
      tavrix_test::RunResult r = tavrix_test::run(argv, {"TAVRIX_TEST_ROOT=" + root_});
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
    } else {
      pid_t pid = start(c.args);
      ASSERT_TRUE(wait_until([&] { return path_exists(piddir + "/tavrixd.pid"); }, 30)) << output(pid);
      EXPECT_FALSE(path_exists(pidfile()));
      ASSERT_EQ(kill(pid, SIGTERM), 0);
      EXPECT_EQ(wait_exit(pid, kStopSeconds), 0) << output(pid);
      continue;
    }
    EXPECT_FALSE(path_exists(pidfile()));
    EXPECT_FALSE(path_exists(piddir + "/tavrixd.pid"));
    EXPECT_TRUE(endpoints().empty());
  }
}

// RequireWebCert with a value that is no boolean word keeps certificate
// checks on: against a collector whose CA the host does not trust, the
// daemon reaches nobody and says why; "no" is what turns them off.
TEST_F(DaemonTest, MistypedRequireWebCertKeepsChecksOn) {
  tavrix_test::RunResult ca =
      tavrix_test::run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-keyout",
                        tmp_ / "other.key", "-out", tmp_ / "other.crt", "-subj", "/CN=unrelated CA"});
  ASSERT_EQ(ca.status, 0) << ca.err;
  ASSERT_TRUE(write_file(root_ + "/etc/ssl/certs/ca-certificates.crt", read_file(tmp_ / "other.crt")));
  script_config();
  const std::string proxy = root_ + "/etc/tavrix/tavrix_proxy.conf";
  ASSERT_TRUE(write_file(proxy, "RequireWebCert ture\n"));
  pid_t pid = start();
  EXPECT_TRUE(logged(pid, proxy + ": RequireWebCert 'ture' is not one of yes/no, true/false, 1/0; using true"))
      << output(pid);
  ASSERT_TRUE(logged(pid, "SSL certificate problem")) << output(pid);
  EXPECT_TRUE(logged(pid, "could not retrieve a Collector ID")) << output(pid);
  // The collector saw the handshake fail and served nothing. It records the
  // failure in its own time, possibly after the daemon has logged its side.
  EXPECT_TRUE(endpoints().empty());
  bool refused = wait_until(
      [&] {
        for (const std::string &line : collector_->requests())
          if (line.find("tls_error") != std::string::npos) return true;
        return false;
      },
      30);
  EXPECT_TRUE(refused);
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_EQ(wait_exit(pid, kStopSeconds), 0) << output(pid);

  // The same host with checks turned off on purpose does reach it.
  ASSERT_TRUE(write_file(proxy, "RequireWebCert no\n"));
  pid = start();
  ASSERT_TRUE(logged(pid, "Starting tavrixd loop")) << output(pid);
  EXPECT_FALSE(endpoints().empty());
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_EQ(wait_exit(pid, kStopSeconds), 0) << output(pid);
}

// The collector's configuration reply is read like the file an operator
// writes: a value it sends that is not taken as written is named in the log.
TEST_F(DaemonTest, CollectorValuesGetTheSameWarnings) {
  std::string escaped;
  for (char ch : config_reply("Compression maybe\nCollectPeriods 60\n"))
    escaped += ch == '\n' ? std::string("\\n") : std::string(1, ch);
  collector_->script("{\"config\": {\"body\": \"" + escaped + "\"}}");
  pid_t pid = start();
  ASSERT_TRUE(logged(pid, "Starting tavrixd loop")) << output(pid);
  EXPECT_TRUE(logged(pid, conf() + ": Compression 'maybe' is not one of yes/no, true/false, 1/0; using false"))
      << output(pid);
  EXPECT_TRUE(logged(pid, conf() + ": unknown key CollectPeriods; ignored")) << output(pid);
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_EQ(wait_exit(pid, kStopSeconds), 0) << output(pid);
}

// Whatever ID the collector assigns is taken as written: the daemon leaves
// its Collector-ID loop, uploads flow, and every request names the agent by
// that ID, percent-encoded in URLs; a decimal ID goes out as it always did.
TEST_F(DaemonTest, CollectorIdOfAnyTextReachesEveryRequest) {
  struct Case {
    std::string id;
    std::string in_url;  // as the query carries it
  } cases[] = {
      {"7f3a-11", "7f3a-11"},
      {"id 7/a&b=c%d+e?", "id%207%2Fa%26b%3Dc%25d%2Be%3F"},
      {"4711", "4711"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.id);
    collector_ = std::make_unique<StandinCollector>(tmp_ / ("collector-" + std::to_string(&c - cases)));
    ASSERT_TRUE(collector_->ok());
    ASSERT_TRUE(write_file(root_ + "/etc/ssl/certs/ca-certificates.crt", read_file(collector_->ca_file())));
    write_config("Tenant 1.2\n");
    std::string escaped;
    for (char ch : config_reply("CollectorID " + c.id + "\n"))
      escaped += ch == '\n' ? std::string("\\n") : std::string(1, ch);
    collector_->script("{\"config\": {\"body\": \"" + escaped + "\"}}");
    pid_t pid = start();
    const std::string in_form = "\"collector_id\":\"" + c.id + "\"";
    auto upload_seen = [&] {
      for (const std::string &line : collector_->requests())
        if (line.find("\"endpoint\":\"upload\"") != std::string::npos && line.find(in_form) != std::string::npos &&
            line.find("\"status\":200") != std::string::npos)
          return true;
      return false;
    };
    ASSERT_TRUE(wait_until(upload_seen, 90)) << output(pid);
    EXPECT_EQ(count_in_output(pid, "could not retrieve a Collector ID"), 0u) << output(pid);
    EXPECT_NE(read_file(conf()).find("CollectorID " + c.id + "\n"), std::string::npos);
    // Every request after the first names the ID: in the query of the GET
    // requests as sent, and decoded as the collector reads it.
    std::vector<std::string> lines = collector_->requests();
    bool log_config = false;
    for (size_t i = 1; i < lines.size(); i++) {
      const std::string &line = lines[i];
      if (line.find("\"endpoint\"") == std::string::npos) continue;
      EXPECT_NE(line.find(in_form), std::string::npos) << line;
      if (line.find("\"method\":\"GET\"") == std::string::npos) continue;
      EXPECT_NE(line.find("&collector_id=" + c.in_url + "&tenant_id=1.2&"), std::string::npos) << line;
      log_config = log_config || line.find("\"endpoint\":\"logconfig\"") != std::string::npos;
    }
    EXPECT_TRUE(log_config);
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_EQ(wait_exit(pid, kStopSeconds), 0) << output(pid);
  }
}

// Without -D the daemon detaches: the started process exits 0 at once, the
// daemon writes its own pid and stops in order on SIGTERM.
TEST_F(DaemonTest, DetachesUnlessKeptInTheForeground) {
  script_config();
  pid_t parent = start({});
  EXPECT_EQ(wait_exit(parent, 30), 0) << output(parent);
  int daemon = 0;
  ASSERT_TRUE(wait_until([&] { return std::sscanf(read_file(pidfile()).c_str(), "%d", &daemon) == 1; }, 30));
  EXPECT_NE(daemon, parent);
  started_.push_back(daemon);  // not our child: killed, if need be, but never waited for
  // Its standard streams went to /dev/null: nothing more reaches our file.
  std::string fd1 = std::filesystem::read_symlink("/proc/" + std::to_string(daemon) + "/fd/1").string();
  EXPECT_EQ(fd1, "/dev/null");
  ASSERT_EQ(kill(daemon, SIGTERM), 0);
  EXPECT_TRUE(wait_until([&] { return !path_exists(pidfile()); }, 5));
}

}  // namespace

namespace {

// The log upload items the collector received, uncompressed, one after
// another.
std::string uploaded_text(const std::string &collector_dir) {
  std::string all;
  std::string dir = collector_dir + "/uploads";
  std::error_code ec;
  for (const auto &e : std::filesystem::directory_iterator(dir, ec)) {
    std::string name = e.path().filename().string();
    if (name.find(".bin") == std::string::npos) continue;
    std::string text = read_file(e.path().string());
    if (text.size() >= 2 && static_cast<unsigned char>(text[0]) == 0x1f && static_cast<unsigned char>(text[1]) == 0x8b)
      text = tavrix_test::gunzip(e.path().string());
    all += text;
  }
  return all;
}

// How often each numbered line ("n line 000042") arrived in the log upload
// items the collector received.
std::map<int, int> uploaded_lines(const std::string &collector_dir) {
  std::map<int, int> out;
  std::string text = uploaded_text(collector_dir);
  for (size_t at = text.find("n line "); at != std::string::npos; at = text.find("n line ", at + 1))
    ++out[atoi(text.c_str() + at + 7)];
  return out;
}

// The collector's log configuration reply following each of sources (id 1,
// 2, ...) from its end, as a script rule.
std::string log_config_rule(const std::vector<std::string> &sources) {
  const std::string q = "\\\"";
  std::string list;
  for (size_t i = 0; i < sources.size(); ++i)
    list += std::string(i ? "," : "") + "{" + q + "type" + q + ":" + q + "FILE" + q + "," + q + "id" + q + ":" + q +
            std::to_string(i + 1) + q + "," + q + "limit" + q + ":" + q + "0" + q + "," + q + "source" + q + ":" + q +
            sources[i] + q + "}";
  return ", \"logconfig\": {\"body\": \"[" + list + "]\"}";
}

// Numbered lines written to a followed file before and after an orderly
// stop, while the daemon is down, before a kill -9 and after the next
// start arrive at the collector exactly once.
TEST_F(DaemonTest, LogLinesArriveOnceAcrossStopAndKill) {
  const std::string log = tmp_ / "app.log", positions = tmp_ / "data/.logpositions";
  ASSERT_TRUE(write_file(log, "before the first start\n"));
  script_config(log_config_rule({log}));
  auto lines = [&](int from, int to) {
    std::string text;
    char buf[32];
    for (int i = from; i <= to; ++i) {
      snprintf(buf, sizeof buf, "n line %06d\n", i);
      text += buf;
    }
    FILE *f = fopen(log.c_str(), "a");
    ASSERT_NE(f, nullptr);
    fputs(text.c_str(), f);
    fclose(f);
  };
  auto arrived = [&](int last) {
    std::map<int, int> got = uploaded_lines(collector_->dir());
    for (int i = 1; i <= last; ++i)
      if (got[i] == 0) return false;
    return true;
  };

  pid_t a = start();
  ASSERT_TRUE(wait_until([&] { return path_exists(positions); }, 60)) << output(a);
  lines(1, 100);
  ASSERT_EQ(kill(a, SIGTERM), 0);
  ASSERT_EQ(wait_exit(a, 30), 0) << output(a);
  lines(101, 200);
  pid_t b = start();
  ASSERT_TRUE(logged(b, "LogData : file monitor thread created")) << output(b);
  // The upload done and its item removed: a kill in between sends the
  // item again, which is no concern of the log positions.
  auto items_waiting = [&] {
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(tmp_ / "data", ec)) {
      std::string name = e.path().filename().string();
      if (name.rfind("tavrix-", 0) == 0 && name.find(".bin") != std::string::npos) return true;
    }
    return false;
  };
  ASSERT_TRUE(wait_until([&] { return arrived(100) && !items_waiting(); }, 60)) << output(b);
  lines(201, 300);
  ASSERT_EQ(kill(b, SIGKILL), 0);
  ASSERT_EQ(wait_exit(b, 30), 128 + SIGKILL);
  lines(301, 400);
  pid_t c = start();
  ASSERT_TRUE(logged(c, "Starting tavrixd loop")) << output(c);
  lines(401, 500);
  ASSERT_EQ(kill(c, SIGTERM), 0);
  ASSERT_EQ(wait_exit(c, 30), 0) << output(c);
  pid_t d = start();
  EXPECT_TRUE(wait_until([&] { return arrived(500); }, 60)) << output(d);
  ASSERT_EQ(kill(d, SIGTERM), 0);
  ASSERT_EQ(wait_exit(d, 30), 0) << output(d);
  std::map<int, int> got = uploaded_lines(collector_->dir());
  int wrong = 0;
  for (int i = 1; i <= 500; ++i)
    if (got[i] != 1 && wrong++ < 10) ADD_FAILURE() << "line " << i << " arrived " << got[i] << " times";
  EXPECT_EQ(got.size(), 500u);
}

// Files the path rule refuses, followed by one daemon beside a file it
// reads (one daemon for them all: each case waits for the follower's
// minute passes):
// - a root-only file in root's folder that an ACL lets a user write;
// - a hard link to it in a sticky folder everyone writes;
// - a user's links (in the user's own folder, and at a name missing in the
//   sticky folder) to a file every user may read behind root's private
//   folder;
// - a hard link in the sticky folder to root's file whose own name root then
//   removes (as a rotation does) while writing on through its descriptor;
// - root's files in folders writable by a group that only process
//   credentials held: one process holds it inside a user namespace of its
//   own (unshare -U -r: every capability there, none over the host's
//   files), another held it and has ended since the daemon saw it.
// Their lines never reach the collector; the readable file's lines do.
TEST_F(DaemonTest, RefusedPathsSendNothingToTheCollector) {
  if (geteuid() != 0) GTEST_SKIP() << "making folders of root with an ACL and giving groups needs root";
  constexpr uid_t kUser = 1501;
  const std::string open_log = tmp_ / "app.log", acl_dir = tmp_ / "acl", sticky = tmp_ / "sticky";
  const std::string secret = acl_dir + "/secret.log", linked = sticky + "/app.log";
  const std::string mine = tmp_ / "mine", private_dir = tmp_ / "private", behind = private_dir + "/behind.log";
  const std::string rotated = acl_dir + "/rotated.log", outliving = sticky + "/outliving.log";
  const std::string in_namespace = tmp_ / "ns", ended = tmp_ / "ended";
  auto start_holder = [](gid_t group, bool own_namespace) {
    std::vector<std::string> argv = {"setpriv", "--reuid=1501", "--regid=1501", "--groups=" + std::to_string(group)};
    if (own_namespace) argv.insert(argv.end(), {"unshare", "-U", "-r"});
    argv.insert(argv.end(), {"sleep", "600"});
    return tavrix_test::start_until_running(argv, "sleep");
  };
  struct holder_guard {
    pid_t pid;
    ~holder_guard() {
      if (pid > 0 && kill(pid, SIGKILL) == 0) waitpid(pid, nullptr, 0);
    }
  };
  holder_guard in_ns{start_holder(4136, true)};
  // Without user namespaces the namespace holder's case alone is left out.
  const bool with_namespace = in_ns.pid > 0;
  if (!with_namespace) std::cerr << "unshare -U -r does not run here: the user-namespace holder is left out\n";
  holder_guard gone{start_holder(4137, false)};
  ASSERT_GT(gone.pid, 0);
  // Every user may enter the test's folder, as /var is: only the private
  // folder keeps them out.
  ASSERT_EQ(chmod(tmp_.path().c_str(), 0755), 0);
  ASSERT_EQ(mkdir(acl_dir.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(sticky.c_str(), 01777), 0);
  ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
  ASSERT_EQ(mkdir(mine.c_str(), 0755), 0);
  ASSERT_EQ(chown(mine.c_str(), kUser, kUser), 0);
  ASSERT_EQ(mkdir(private_dir.c_str(), 0700), 0);
  std::string why;
  ASSERT_TRUE(tavrix_test::set_acl_with_user(acl_dir, kUser, 7, 7, &why)) << why;
  ASSERT_TRUE(write_file(secret, "", 0600));
  ASSERT_EQ(link(secret.c_str(), linked.c_str()), 0);
  ASSERT_TRUE(write_file(behind, "", 0644));
  ASSERT_EQ(chmod(behind.c_str(), 0644), 0);
  for (const std::string &l : {mine + "/app.log", sticky + "/missing.log"}) {
    ASSERT_EQ(symlink(behind.c_str(), l.c_str()), 0);
    ASSERT_EQ(lchown(l.c_str(), kUser, kUser), 0);
  }
  ASSERT_TRUE(write_file(rotated, "", 0600));
  ASSERT_EQ(link(rotated.c_str(), outliving.c_str()), 0);
  std::vector<std::string> held = {ended + "/app.log"};
  if (with_namespace) held.push_back(in_namespace + "/app.log");
  for (const auto &[dir, group] : {std::pair{in_namespace, 4136}, std::pair{ended, 4137}}) {
    ASSERT_EQ(mkdir(dir.c_str(), 0775), 0);
    ASSERT_EQ(chown(dir.c_str(), 0, group), 0);
    ASSERT_EQ(chmod(dir.c_str(), 0775), 0);
    ASSERT_TRUE(write_file(dir + "/app.log", "", 0600));
  }
  ASSERT_TRUE(write_file(open_log, ""));
  std::vector<std::string> sources = {open_log, secret, linked, mine + "/app.log", sticky + "/missing.log", outliving};
  sources.insert(sources.end(), held.begin(), held.end());
  script_config(log_config_rule(sources));
  const size_t refused = sources.size() - 1;
  pid_t d = start();
  ASSERT_TRUE(wait_until([&] { return path_exists(tmp_ / "data/.logpositions"); }, 60)) << output(d);
  auto append = [](const std::string &path, const char *text) {
    FILE *out = fopen(path.c_str(), "a");
    ASSERT_NE(out, nullptr) << path;
    fputs(text, out);
    fclose(out);
  };
  append(secret, "SECRET root only\n");
  append(behind, "SECRET root only\n");
  EXPECT_TRUE(
      wait_until([&] { return count_in_output(d, "could place a folder or link: not followed") == refused; }, 120))
      << output(d);
  // The ended holder is gone before its folder's file is written.
  ASSERT_EQ(kill(gone.pid, SIGKILL), 0);
  ASSERT_EQ(waitpid(gone.pid, nullptr, 0), gone.pid);
  gone.pid = -1;
  for (const std::string &f : held) append(f, "SECRET root only\n");
  // Root's own name goes; the link alone is left, with one link.
  FILE *writer = fopen(rotated.c_str(), "a");
  ASSERT_NE(writer, nullptr);
  ASSERT_EQ(unlink(rotated.c_str()), 0);
  fputs("SECRET root only, after its name went\n", writer);
  fclose(writer);
  // The pass that reads this line looks at the other sources after it
  // (the readable file comes first), so after the name was removed and the
  // holder ended; passes run a minute apart.
  append(open_log, "n line 000001\n");
  EXPECT_TRUE(wait_until([&] { return uploaded_lines(collector_->dir())[1] == 1; }, 150)) << output(d);
  ASSERT_EQ(kill(d, SIGTERM), 0);
  ASSERT_EQ(wait_exit(d, kStopSeconds), 0) << output(d);
  EXPECT_EQ(uploaded_text(collector_->dir()).find("SECRET"), std::string::npos);
  EXPECT_EQ(count_in_output(d, "could place a folder or link: not followed"), refused) << output(d);
}

// Links named by paths, each to the head of a chain (make_link_chain).
void links_to(const std::string &head, const std::vector<std::string> &paths) {
  for (const std::string &p : paths) ASSERT_EQ(symlink(head.c_str(), p.c_str()), 0) << p << ": " << strerror(errno);
}

// A followed folder someone fills with thousands of names linked into such
// chains: a directory source and the rotated siblings of a followed file
// that went away. Every such name is skipped and logged once, the lines of
// another source go on arriving, and a stop that meets the daemon at work
// on a fresh crowd of them ends within seconds, however slow the machine.
TEST_F(DaemonTest, ChainedLinksHoldUpNeitherOtherSourcesNorTheStop) {
  const std::string user = tmp_ / "user", crowd = user + "/crowd", other = tmp_ / "other.log";
  const std::string app = user + "/app.log";
  ASSERT_EQ(mkdir(user.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(crowd.c_str(), 0755), 0);
  ASSERT_TRUE(write_file(app, ""));
  ASSERT_TRUE(write_file(other, ""));
  script_config(log_config_rule({app, crowd, other}));
  pid_t d = start();
  ASSERT_TRUE(wait_until([&] { return path_exists(tmp_ / "data/.logpositions"); }, 60)) << output(d);

  // The rotated siblings: names that look like rotations (dated) and names
  // that do not (numbered beyond .0 and .1), the file itself gone.
  const std::string head = tavrix_test::make_link_chain(tmp_ / "chain", "END of the chain\n");
  ASSERT_FALSE(head.empty());
  std::vector<std::string> siblings, names;
  for (int i = 0; i < 1000; ++i) {
    siblings.push_back(app + "-" + std::to_string(20260000 + i));
    siblings.push_back(app + "." + std::to_string(i + 2));
  }
  links_to(head, siblings);
  for (int i = 0; i < 2000; ++i) names.push_back(crowd + "/a" + std::to_string(i) + ".log");
  links_to(head, names);
  ASSERT_EQ(unlink(app.c_str()), 0);
  ASSERT_TRUE(write_file(other, "n line 000001\n"));
  EXPECT_TRUE(wait_until([&] { return uploaded_lines(collector_->dir())[1] == 1; }, 150)) << output(d);
  EXPECT_TRUE(logged(d, "LogData : [" + user + "/app.log-20260000] takes more than 40 links or 256 components", 150))
      << output(d);
  EXPECT_TRUE(logged(d, "LogData : [" + crowd + "/a0.log] takes more than 40 links or 256 components", 150))
      << output(d);
  EXPECT_EQ(count_in_output(d, "LogData : [" + user + "/app.log.2]"), 0u) << "a name no rotation has was checked";

  // The stop comes once the daemon is at work on a fresh crowd.
  std::vector<std::string> more;
  for (int i = 0; i < 4000; ++i) more.push_back(crowd + "/b" + std::to_string(i) + ".log");
  links_to(head, more);
  ASSERT_TRUE(logged(d, "/crowd/b", 150)) << output(d);
  auto sent = Clock::now();
  ASSERT_EQ(kill(d, SIGTERM), 0);
  EXPECT_EQ(wait_exit(d, kStopSeconds), 0) << output(d);
  EXPECT_LT(Clock::now() - sent, std::chrono::seconds(10));
  EXPECT_EQ(uploaded_text(collector_->dir()).find("END of the chain"), std::string::npos);
}

}  // namespace

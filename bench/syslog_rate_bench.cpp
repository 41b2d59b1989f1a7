// Syslog intake next to rsyslog's imudp, at sustained rates: numbered
// datagrams are sent over loopback at each rate of a ladder (steps at most
// 1.2x apart, each held for the same number of seconds, 10 by default) to
// the agent's receiver (StreamLogs on, no event limit, the default
// MaxUploadSize) and to `rsyslogd -n` (a temporary configuration with only
// imudp on a loopback port and omfile into a temporary directory, its own
// pid file and work directory; never the system service or /dev/log). The
// two receivers take turns step by step, the first of each step changing
// from run to run, and each climbs until its first loss. Every step prints
// the load average; the end prints, per run, the highest rate each took
// without loss, their medians and in how many runs the agent reached
// rsyslog's step or a higher one.
//
//   syslog_rate_bench [runs [seconds per step [first rate [last rate]]]]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qv_config.h"
#include "qv_json_tree.h"
#include "qv_log.h"
#include "qv_log_threads.h"
#include "test_common.h"

extern char **environ;

namespace {

namespace fs = std::filesystem;

uint64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000 + static_cast<uint64_t>(ts.tv_nsec);
}

using tavrix_test::free_udp_port;

// Receive-queue bytes of the UDP socket on `port`; -1 when there is none.
long long rx_queue(int port) {
  tavrix_test::UdpSocket u = tavrix_test::udp_socket(port);
  return u.found ? static_cast<long long>(u.rx_queue) : -1;
}

bool wait_until(const std::function<bool()> &cond, int seconds) {
  for (int i = 0; i < seconds * 100; i++) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

// Sends syslog datagrams "<13>bench: <tag> <n>" for n from `first` to
// first + count - 1 to the port at `rate` per second.
void send_share(int port, const std::string &tag, int first, int count, double rate) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  constexpr int kBatch = 16;
  char bufs[kBatch][64];
  iovec iov[kBatch];
  mmsghdr msgs[kBatch];
  uint64_t start = now_ns();
  for (int sent = 0; sent < count;) {
    int n = std::min(kBatch, count - sent);
    for (int i = 0; i < n; i++) {
      int len = snprintf(bufs[i], sizeof bufs[i], "<13>bench: %s %d", tag.c_str(), first + sent + i);
      iov[i] = {bufs[i], static_cast<size_t>(len)};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_name = &to;
      msgs[i].msg_hdr.msg_namelen = sizeof to;
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    int done = sendmmsg(fd, msgs, static_cast<unsigned>(n), 0);
    if (done <= 0) continue;
    sent += done;
    // Ahead of time: sleep rather than spin, so the senders leave the
    // receivers their share of the processors.
    uint64_t due = start + static_cast<uint64_t>(sent * 1e9 / rate);
    for (uint64_t now = now_ns(); now < due; now = now_ns()) {
      timespec ts{0, static_cast<long>(due - now)};
      nanosleep(&ts, nullptr);
    }
  }
  close(fd);
}

// `count` datagrams at `rate` per second from kSenders threads; the rate
// reached.
constexpr int kSenders = 4;
double send_paced(int port, const std::string &tag, int count, int rate) {
  uint64_t start = now_ns();
  std::vector<std::thread> senders;
  int share = count / kSenders;
  for (int i = 0; i < kSenders; i++) {
    int n = i == kSenders - 1 ? count - share * i : share;
    senders.emplace_back(send_share, port, tag, share * i, n, static_cast<double>(rate) / kSenders);
  }
  for (auto &t : senders) t.join();
  return count / ((now_ns() - start) / 1e9);
}

// Numbers 0 to count - 1 seen in "<tag> <n>" lines.
struct Seen {
  std::vector<bool> bits;
  size_t distinct = 0;
  explicit Seen(int count) : bits(static_cast<size_t>(count)) {}
  void scan(const std::string &text, const std::string &tag) {
    std::string key = tag + " ";
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
      long n = atol(text.c_str() + at + key.size());
      if (n >= 0 && static_cast<size_t>(n) < bits.size() && !bits[static_cast<size_t>(n)]) {
        bits[static_cast<size_t>(n)] = true;
        ++distinct;
      }
    }
  }
};

std::string read_from(const fs::path &path, uintmax_t offset) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// The agent's receiver, in this process.
struct Agent {
  fs::path data;
  int port = free_udp_port();
  log_data source{};
  std::thread thread;

  explicit Agent(const fs::path &dir) : data(dir / "agent") {
    fs::create_directories(data);
    qv_config_modify([&](collect_config &c) {
      snprintf(c.DataDir, sizeof c.DataDir, "%s", data.c_str());
      c.StreamLogs = true;
    });
    setLogOutputFormat(QV_LOG_OUTPUT_JSON);
    source.id = 1;
    source.type = QV_LOG_SOURCE_SYSLOG;
    snprintf(source.source, sizeof source.source, "%d", port);
    strcpy(source.filter, ".");
  }
  void start() {
    qv_log_set_thread_stop(false);
    thread = std::thread([this] { qv_log_syslog_thread(&source); });
    wait_until([&] { return rx_queue(port) >= 0; }, 10);
  }
  // Stops the receiver once the kernel holds nothing more for it and
  // counts the numbers in its files.
  size_t finish(const std::string &tag, int count) {
    wait_until([&] { return rx_queue(port) == 0; }, 30);
    qv_log_set_thread_stop(true);
    thread.join();
    Seen seen(count);
    for (const auto &e : fs::directory_iterator(data)) {
      seen.scan(read_from(e.path(), 0), tag);
      fs::remove(e.path());
    }
    return seen.distinct;
  }
};

// rsyslogd in the foreground with only imudp and omfile.
struct Rsyslog {
  fs::path dir, out;
  int port = free_udp_port();
  pid_t pid = -1;
  uintmax_t counted = 0;  // bytes of out read by earlier steps

  explicit Rsyslog(const fs::path &d) : dir(d / "rsyslog"), out(dir / "out.log") {
    fs::create_directories(dir / "work");
    std::ofstream conf(dir / "rsyslog.conf");
    conf << "global(workDirectory=\"" << (dir / "work").string() << "\")\n"
         << "module(load=\"imudp\")\n"
         << "input(type=\"imudp\" address=\"127.0.0.1\" port=\"" << port << "\" rcvbufSize=\"16m\")\n"
         << "template(name=\"msgonly\" type=\"string\" string=\"%msg%\\n\")\n"
         << "*.* action(type=\"omfile\" file=\"" << out.string() << "\" template=\"msgonly\")\n";
  }
  bool start() {
    std::string conf = (dir / "rsyslog.conf").string(), pidfile = (dir / "rsyslogd.pid").string();
    std::vector<std::string> argv = {"rsyslogd", "-n", "-f", conf, "-i", pidfile};
    std::vector<char *> a;
    for (auto &s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    if (posix_spawnp(&pid, "rsyslogd", nullptr, nullptr, a.data(), environ) != 0) return false;
    return wait_until([&] { return rx_queue(port) >= 0; }, 30);
  }
  // Waits until rsyslog took everything the kernel held and its file
  // stopped growing, then counts the numbers in it.
  size_t count(const std::string &tag, int count) {
    wait_until([&] { return rx_queue(port) == 0; }, 30);
    uintmax_t last = UINTMAX_MAX;
    for (int still = 0; still < 5;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      std::error_code ec;
      uintmax_t size = fs::file_size(out, ec);
      if (ec) size = 0;
      still = size == last ? still + 1 : 0;
      last = size;
    }
    std::string text = read_from(out, counted);
    counted += text.size();
    Seen seen(count);
    seen.scan(text, tag);
    return seen.distinct;
  }
  ~Rsyslog() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

// The highest rate taken without loss, and whether the climb ended.
struct Climb {
  int best = 0;
  bool lost = false;
};

// One step of one receiver: the datagrams lost, the rate the senders reached.
template <typename Count>
void step(Climb *climb, int port, const std::string &tag, int count, int rate, Count counted, long long *lost,
          double *reached) {
  *reached = send_paced(port, tag, count, rate);
  *lost = count - static_cast<long long>(counted());
  if (*lost == 0 && *reached >= 0.95 * rate) climb->best = rate;
  else if (*lost != 0) climb->lost = true;
}

int median(std::vector<int> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char **argv) {
  int runs = argc > 1 ? atoi(argv[1]) : 5;
  double seconds = argc > 2 ? atof(argv[2]) : 10.0;
  int first = argc > 3 ? atoi(argv[3]) : 200000;
  int last = argc > 4 ? atoi(argv[4]) : 2000000;
  if (runs < 1 || seconds <= 0 || first < 1 || last < first) {
    fprintf(stderr, "usage: syslog_rate_bench [runs [seconds per step [first rate [last rate]]]]\n");
    return 2;
  }
  std::vector<int> ladder;
  for (double r = first; r <= last * 1.0001; r *= 1.2) ladder.push_back(static_cast<int>(r / 1000 + 0.5) * 1000);
  qv_log_set_test_syslog([](int, const std::string &text) { fprintf(stderr, "agent: %s\n", text.c_str()); });
  fs::path dir = fs::temp_directory_path() / ("syslog_rate_bench." + std::to_string(getpid()));
  fs::create_directories(dir);
  std::vector<int> best_agent, best_rsyslog;
  {
    Agent agent(dir);
    Rsyslog rsyslog(dir);
    if (!rsyslog.start()) {
      fprintf(stderr, "rsyslogd did not start (is the rsyslog package installed?)\n");
      return 1;
    }
    printf("%d runs, %.0f s per step, steps of 1.2x from %d/s to %d/s; a receiver stops at its first loss\n", runs,
           seconds, ladder.front(), ladder.back());
    for (int run = 0; run < runs; ++run) {
      printf("run %d\n%10s %10s %14s %12s %14s %12s  %s\n", run + 1, "rate/s", "sent", "tavrix sent/s", "tavrix lost",
             "rsyslog sent/s", "rsyslog lost", "load average");
      Climb a, r;
      for (size_t i = 0; i < ladder.size() && (!a.lost || !r.lost); ++i) {
        int rate = ladder[i];
        int count = static_cast<int>(rate * seconds);
        std::string tag = "r" + std::to_string(run) + "s" + std::to_string(rate);
        long long agent_lost = -1, rsyslog_lost = -1;
        double agent_rate = 0, rsyslog_rate = 0;
        auto run_agent = [&] {
          if (a.lost) return;
          agent.start();
          step(
              &a, agent.port, tag, count, rate, [&] { return agent.finish(tag, count); }, &agent_lost, &agent_rate);
        };
        auto run_rsyslog = [&] {
          if (r.lost) return;
          step(
              &r, rsyslog.port, tag, count, rate, [&] { return rsyslog.count(tag, count); }, &rsyslog_lost,
              &rsyslog_rate);
        };
        // Who goes first changes every step and every run.
        if ((run + i) % 2 == 0) {
          run_agent();
          run_rsyslog();
        } else {
          run_rsyslog();
          run_agent();
        }
        auto show = [](long long v) { return v < 0 ? std::string("-") : std::to_string(v); };
        printf("%10d %10d %14.0f %12s %14.0f %12s  %s\n", rate, count, agent_rate, show(agent_lost).c_str(),
               rsyslog_rate, show(rsyslog_lost).c_str(), load_average().c_str());
        fflush(stdout);
        // A step the senders did not reach for a receiver that lost nothing
        // measures the senders: higher steps would too.
        bool agent_short = agent_lost == 0 && agent_rate < 0.95 * rate;
        bool rsyslog_short = rsyslog_lost == 0 && rsyslog_rate < 0.95 * rate;
        if (agent_short || rsyslog_short) {
          printf("the senders reach no more than %.0f/s here\n", std::max(agent_rate, rsyslog_rate));
          break;
        }
      }
      printf("run %d: highest rate without loss: tavrix %d/s, rsyslog imudp %d/s\n", run + 1, a.best, r.best);
      best_agent.push_back(a.best);
      best_rsyslog.push_back(r.best);
    }
  }
  int at_least = 0;
  for (size_t i = 0; i < best_agent.size(); ++i) at_least += best_agent[i] >= best_rsyslog[i] ? 1 : 0;
  printf("median highest rate without loss: tavrix %d/s, rsyslog imudp %d/s (ratio %.2f)\n", median(best_agent),
         median(best_rsyslog),
         median(best_rsyslog) ? static_cast<double>(median(best_agent)) / median(best_rsyslog) : 0.0);
  printf("tavrix at rsyslog's step or higher in %d of %d runs (target: at least 3 of 5)\n", at_least, runs);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}

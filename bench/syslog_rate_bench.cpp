// Syslog intake next to rsyslog's imudp: numbered datagrams are sent over
// loopback at increasing rates to the agent's receiver (StreamLogs on, no
// event limit) and to `rsyslogd -n` (a temporary configuration with only
// imudp on a loopback port and omfile into a temporary directory, its own
// pid file and work directory; never the system service or /dev/log). Each
// step counts what arrived, and the highest rate each took without loss is
// printed.
//
//   syslog_rate_bench [seconds per step]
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

extern char **environ;

namespace {

namespace fs = std::filesystem;

uint64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000 + static_cast<uint64_t>(ts.tv_nsec);
}

int free_udp_port() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// Receive-queue bytes of the UDP socket on `port`; -1 when there is none.
long long rx_queue(int port) {
  std::ifstream in("/proc/net/udp");
  std::string l;
  std::getline(in, l);
  char want[8];
  snprintf(want, sizeof want, ":%04X", port);
  while (std::getline(in, l)) {
    std::istringstream s(l);
    std::string sl, local, remote, st, queues;
    s >> sl >> local >> remote >> st >> queues;
    if (local.size() >= 5 && local.substr(local.size() - 5) == want)
      return std::stoll(queues.substr(queues.find(':') + 1), nullptr, 16);
  }
  return -1;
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

// Distinct numbers of "<tag> <n>" lines in a text.
void count_tagged(const std::string &text, const std::string &tag, std::set<int> *seen) {
  std::string key = tag + " ";
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1))
    seen->insert(atoi(text.c_str() + at + key.size()));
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
  size_t finish(const std::string &tag) {
    wait_until([&] { return rx_queue(port) == 0; }, 30);
    qv_log_set_thread_stop(true);
    thread.join();
    std::set<int> seen;
    for (const auto &e : fs::directory_iterator(data)) {
      std::ifstream in(e.path());
      std::stringstream ss;
      ss << in.rdbuf();
      count_tagged(ss.str(), tag, &seen);
      fs::remove(e.path());
    }
    return seen.size();
  }
};

// rsyslogd in the foreground with only imudp and omfile.
struct Rsyslog {
  fs::path dir, out;
  int port = free_udp_port();
  pid_t pid = -1;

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
  size_t count(const std::string &tag) {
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
    std::ifstream in(out);
    std::stringstream ss;
    ss << in.rdbuf();
    std::set<int> seen;
    count_tagged(ss.str(), tag, &seen);
    return seen.size();
  }
  ~Rsyslog() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

}  // namespace

int main(int argc, char **argv) {
  double seconds = argc > 1 ? atof(argv[1]) : 1.0;
  qv_log_set_test_syslog([](int, const std::string &text) { fprintf(stderr, "agent: %s\n", text.c_str()); });
  fs::path dir = fs::temp_directory_path() / ("syslog_rate_bench." + std::to_string(getpid()));
  fs::create_directories(dir);
  int best_agent = 0, best_rsyslog = 0;
  {
    Agent agent(dir);
    Rsyslog rsyslog(dir);
    if (!rsyslog.start()) {
      fprintf(stderr, "rsyslogd did not start (is the rsyslog package installed?)\n");
      return 1;
    }
    printf("%10s %10s %12s %12s %12s %12s\n", "rate/s", "sent", "tavrix sent/s", "tavrix lost", "rsyslog sent/s",
           "rsyslog lost");
    bool agent_ok = true, rsyslog_ok = true;
    for (int rate = 25000; rate <= 3200000 && (agent_ok || rsyslog_ok); rate = rate * 3 / 2) {
      int count = static_cast<int>(rate * seconds);
      std::string tag = std::string("r").append(std::to_string(rate));
      long long agent_lost = -1, rsyslog_lost = -1;
      double agent_rate = 0, rsyslog_rate = 0;
      if (agent_ok) {
        agent.start();
        agent_rate = send_paced(agent.port, tag, count, rate);
        agent_lost = count - static_cast<long long>(agent.finish(tag));
        if (agent_lost == 0) best_agent = static_cast<int>(std::min<double>(rate, agent_rate));
        else agent_ok = false;
      }
      if (rsyslog_ok) {
        rsyslog_rate = send_paced(rsyslog.port, tag, count, rate);
        rsyslog_lost = count - static_cast<long long>(rsyslog.count(tag));
        if (rsyslog_lost == 0) best_rsyslog = static_cast<int>(std::min<double>(rate, rsyslog_rate));
        else rsyslog_ok = false;
      }
      auto show = [](long long v) { return v < 0 ? std::string("-") : std::to_string(v); };
      printf("%10d %10d %12.0f %12s %12.0f %12s\n", rate, count, agent_rate, show(agent_lost).c_str(), rsyslog_rate,
             show(rsyslog_lost).c_str());
      // Beyond what the senders reach the step measures the senders.
      bool agent_short = agent_lost < 0 || agent_rate < 0.9 * rate;
      bool rsyslog_short = rsyslog_lost < 0 || rsyslog_rate < 0.9 * rate;
      if (agent_short && rsyslog_short && (agent_ok || rsyslog_ok)) {
        printf("the senders reach no more than %.0f/s here\n", std::max(agent_rate, rsyslog_rate));
        break;
      }
      fflush(stdout);
    }
  }
  printf("highest rate without loss: tavrix %d/s, rsyslog imudp %d/s (ratio %.2f)\n", best_agent, best_rsyslog,
         best_rsyslog ? static_cast<double>(best_agent) / best_rsyslog : 0.0);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}

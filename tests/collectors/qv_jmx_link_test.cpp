// The JMX link with real peers on loopback: scripted daemons (in this
// process, or the Python one run as another user) and, in the end-to-end
// test, a real JVM with an MBean read by the stand-in JMX daemon that the
// link launched itself.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent_setup.h"
#include "agent_utils.h"
#include "qv_collection_path.h"
#include "qv_config.h"
#include "qv_jmx_frame.h"
#include "qv_jmx_link.h"
#include "qv_log.h"
#include "qv_paths.h"
#include "qv_pd_results.h"
#include "qv_polled_data.h"
#include "qv_spawn.h"
#include "standin_collector.h"
#include "test_support.h"

namespace {

using tavrix_test::TempDir;
using namespace std::chrono_literals;

using tavrix_test::wait_until;

// One JMX command of a polled-data configuration.
std::string command(const std::string &name, const std::string &user, int group = 0) {
  return "{\"name\":\"" + name + "\",\"interval\":\"1\",\"username\":\"" + user + "\",\"groupid\":\"" +
         std::to_string(group) +
         "\",\"jmx\":{\"process\":\"CounterApp\",\"object\":\"tavrix.test:type=Counter\","
         "\"attribute\":\"Count\"}}";
}

// Hands the commands to the polled-data configuration, from which the link
// takes its JMX list.
void configure(const std::vector<std::string> &commands) {
  std::string text = "{\"commands\":[";
  for (size_t i = 0; i < commands.size(); i++) text += (i ? "," : "") + commands[i];
  pd_config_process((text + "]}").c_str());
}

// A scripted daemon inside the test process (its uid is the test's).
class Client {
 public:
  explicit Client(const port_thread_info_type &info, bool must_connect = true) {
    auto try_connect = [&] {
      if (fd_ >= 0) close(fd_);
      fd_ = socket(info.sock_addr.in.sin_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
      return connect(fd_, reinterpret_cast<const sockaddr *>(&info.sock_addr), info.sock_addr_len) == 0;
    };
    bool ok = must_connect ? tavrix_test::wait_until(try_connect, 30) : try_connect();
    connected_ = ok;
    if (must_connect) { EXPECT_TRUE(ok) << "connect: " << strerror(errno); }
  }
  bool connected() const { return connected_; }
  ~Client() { close(fd_); }
  void send_json(uint32_t id, const std::string &json) { raw_frame(id, json + std::string(1, '\0')); }
  void raw_frame(uint32_t id, const std::string &payload) {
    ASSERT_EQ(mesg_send(fd_, id, payload.data(), static_cast<uint32_t>(payload.size())), 1);
  }
  void raw(const void *data, size_t n) { ASSERT_EQ(send(fd_, data, n, MSG_NOSIGNAL), static_cast<ssize_t>(n)); }
  void hello(const std::string &user) { ASSERT_TRUE(try_hello(user)); }
  // The hello frame; false when the link dropped the connection first.
  bool try_hello(const std::string &user) {
    std::string payload =
        "{\"clientname\":\"JMX Client\",\"user\":\"" + user + "\",\"pid\":\"77\"}" + std::string(1, '\0');
    return mesg_send(fd_, QV_JMX_MSG_HELLO, payload.data(), static_cast<uint32_t>(payload.size())) == 1;
  }
  // The next frame: its id and payload text; id 0 when the link closed the
  // connection, -1u when nothing came within the limit.
  std::pair<uint32_t, std::string> next(std::chrono::seconds limit = 30s) {
    pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
    if (poll(&p, 1, static_cast<int>(std::chrono::milliseconds(limit).count())) <= 0) return {~0u, ""};
    char c;
    if (recv(fd_, &c, 1, MSG_PEEK) <= 0) return {0, ""};
    MessageType *m = mesg_recv(fd_);
    if (!m) return {0, ""};
    std::pair<uint32_t, std::string> out{m->id, m->payload ? std::string(m->payload) : ""};
    mesg_free(&m);
    return out;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

class JmxLink : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tavrix_test::jmx_root_set_up(dir_);
    // A Java that answers -version but, started as a daemon, ends at once:
    // scripted clients stand in for the daemons.
    std::string fake = dir_ / "fake/java";
    mkdir((dir_ / "fake").c_str(), 0755);
    tavrix_test::write_file(fake, "#!/bin/sh\n[ \"$1\" = -version ] && echo 'openjdk version \"17.0.1\"' >&2\nexit 0\n",
                            0755);
    symlink(fake.c_str(), g_collection_path.java_path_file.c_str());
    qv_jmx_set_timeouts_for_tests(60, 60);
    info_ = ipv4_info(tavrix_test::free_loopback_port());
    // The link's log lines go with the test's output, to explain a failure,
    // and are kept for the test to look at.
    qv_log_set_test_sink([this](int level, const std::string &text) {
      fprintf(stderr, "log %d: %s\n", level, text.c_str());
      std::lock_guard<std::mutex> lock(log_mutex_);
      log_lines_.push_back(text);
    });
  }
  void TearDown() override {
    qv_jmx_thread_stop();
    pd_stop();
    qv_log_set_test_sink({});
    pd_results_free(pd_results_get());
    tavrix_test::jmx_root_tear_down();
  }

  port_thread_info_type ipv4_info(int port) {
    port_thread_info_type p{};
    snprintf(p.tempcfgfile, sizeof p.tempcfgfile, "%s/.jmxconfig", dir_.path().c_str());
    snprintf(p.tempbeanlistfile, sizeof p.tempbeanlistfile, "%s/.jmxbeanlist", dir_.path().c_str());
    snprintf(p.cachedbeanlistfile, sizeof p.cachedbeanlistfile, "%s/jmx_bean_list", dir_.path().c_str());
    snprintf(p.jmxdir, sizeof p.jmxdir, "%s/jmx", tavrix_test::binary_dir().c_str());
    p.sock_addr.in.sin_family = AF_INET;
    p.sock_addr.in.sin_port = htons(static_cast<uint16_t>(port));
    p.sock_addr.in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    p.sock_addr_len = sizeof(sockaddr_in);
    return p;
  }

  void start() {
    ASSERT_EQ(qv_jmx_thread_restart_if_needed(&info_), 1);
    qv_config_modify([&](collect_config &c) { c.port_thread_info = info_; });
  }

  // Runs the Python scripted daemon as `user`; its one line of output.
  std::string python_client(const std::string &user, const std::string &claim) {
    agent_utils::qv_run_as as;
    std::string err;
    EXPECT_TRUE(agent_utils::qv_lookup_user(user.c_str(), &as, &err)) << err;
    std::string script = tavrix_test::source_dir() + "/tests/collectors/jmx_client.py";
    std::string port = std::to_string(ntohs(info_.sock_addr.in.sin_port));
    const char *argv[] = {"python3", script.c_str(), port.c_str(), claim.c_str(), nullptr};
    agent_utils::qv_spawn_options opts;
    opts.run_as = &as;
    opts.output = agent_utils::qv_spawn_output::capture;
    opts.timeout_ms = 60000;
    opts.cwd = "/";
    agent_utils::qv_spawn_result r;
    EXPECT_TRUE(agent_utils::qv_spawn_wait(argv, opts, &r)) << r.error_text;
    return r.output;
  }

  // Results of the link gathered until `cond` holds for one of them.
  pd_results_t *wait_result(const std::function<bool(const pd_results_t *)> &cond, std::chrono::seconds limit) {
    pd_results_t *found = nullptr;
    wait_until(
        [&] {
          pd_results_t *list = pd_results_get();
          while (list) {
            pd_results_t *r = list;
            list = list->next;
            r->next = nullptr;
            if (!found && cond(r)) found = r;
            else pd_results_free(r);
          }
          return found != nullptr;
        },
        limit);
    return found;
  }

  bool logged(const std::string &line) {
    std::lock_guard<std::mutex> lock(log_mutex_);
    return std::find(log_lines_.begin(), log_lines_.end(), line) != log_lines_.end();
  }

  TempDir dir_;
  std::string root_;
  port_thread_info_type info_{};
  std::mutex log_mutex_;
  std::vector<std::string> log_lines_;
};

TEST_F(JmxLink, EachUserGetsOnlyItsOwnCommandsAndClaimsAreChecked) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run clients as other users";
  std::string why;
  ASSERT_TRUE(tavrix_test::add_private_user(dir_, "tvxjmx2", 42124, &why)) << why;
  configure({command("n1", "nobody"), command("t1", "tvxjmx2", 7), command("n2", "nobody")});
  start();

  std::string out = python_client("nobody", "nobody");
  ASSERT_EQ(out.substr(0, 7), "config ") << out;
  EXPECT_NE(out.find("\"n1\""), std::string::npos) << out;
  EXPECT_NE(out.find("\"n2\""), std::string::npos) << out;
  EXPECT_EQ(out.find("\"t1\""), std::string::npos) << out;
  EXPECT_NE(out.find("\"interval\" : \"1\""), std::string::npos) << "numbers as quoted decimals: " << out;

  out = python_client("tvxjmx2", "tvxjmx2");
  ASSERT_EQ(out.substr(0, 7), "config ") << out;
  EXPECT_NE(out.find("\"t1\""), std::string::npos) << out;
  EXPECT_NE(out.find("\"groupid\" : \"7\""), std::string::npos) << out;
  EXPECT_EQ(out.find("\"n1\""), std::string::npos) << out;

  EXPECT_EQ(python_client("tvxjmx2", "nobody"), "closed\n");
  EXPECT_EQ(python_client("nobody", "root"), "closed\n");
  Client root_as_nobody(info_);
  root_as_nobody.hello("nobody");
  EXPECT_EQ(root_as_nobody.next().first, 0u);
}

// A snapshot claims the bean list by renaming it before it copies it: a
// list the link renames into place during the copy stays for the next
// snapshot, and no claimed copy is left behind.
TEST_F(JmxLink, BeanListRenamedInDuringTheCopyWaitsForTheNextSnapshot) {
  qv_config_modify([&](collect_config &c) { c.port_thread_info = info_; });
  const std::string list = info_.tempbeanlistfile, first = "[{\"process\":\"first\",\"objects\":[]}]",
                    second = "[{\"process\":\"second\",\"objects\":[]}]";
  ASSERT_TRUE(tavrix_test::write_file(list, first));
  // As the link writes a list: beside the name, then renamed over it.
  qv_jmx_set_bean_list_claimed_hook_for_tests([&] {
    ASSERT_TRUE(tavrix_test::write_file(list + ".new", second));
    ASSERT_EQ(rename((list + ".new").c_str(), list.c_str()), 0);
  });
  const std::string snap1 = dir_ / "snap1/", snap2 = dir_ / "snap2/";
  ASSERT_EQ(mkdir(snap1.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(snap2.c_str(), 0755), 0);
  qv_jmx_bean_list_get(snap1.c_str());
  qv_jmx_set_bean_list_claimed_hook_for_tests({});
  EXPECT_EQ(tavrix_test::read_file(snap1 + "jmx_bean_list"), first);
  EXPECT_EQ(tavrix_test::read_file(info_.cachedbeanlistfile), first);
  EXPECT_EQ(tavrix_test::read_file(list), second) << "the list renamed in was removed";
  qv_jmx_bean_list_get(snap2.c_str());
  EXPECT_EQ(tavrix_test::read_file(snap2 + "jmx_bean_list"), second);
  EXPECT_EQ(tavrix_test::read_file(info_.cachedbeanlistfile), second);
  EXPECT_FALSE(tavrix_test::path_exists(list));
  for (const auto &e : std::filesystem::directory_iterator(dir_.path()))
    EXPECT_EQ(e.path().filename().string().find(".jmxbeanlist"), std::string::npos) << e.path();
}

TEST_F(JmxLink, MalformedFramesCloseOnlyTheirSender) {
  configure({command("r1", "default", 0)});
  start();
  Client good(info_);
  good.hello("root");
  auto cfg = good.next();
  ASSERT_EQ(cfg.first, QV_JMX_MSG_CONFIG);
  EXPECT_NE(cfg.second.find("\"r1\""), std::string::npos);

  Client huge(info_);
  uint32_t h[2] = {0xFFFFFFFFu, htonl(QV_JMX_MSG_VALUES)};
  huge.raw(h, sizeof h);
  EXPECT_EQ(huge.next().first, 0u) << "a length of 0xFFFFFFFF closes the connection";

  Client silent(info_);
  silent.hello("root");
  ASSERT_EQ(silent.next().first, QV_JMX_MSG_CONFIG);
  uint32_t half[2] = {htonl(100), htonl(QV_JMX_MSG_VALUES)};
  silent.raw(half, sizeof half);  // and nothing more

  Client odd(info_);
  odd.hello("root");
  ASSERT_EQ(odd.next().first, QV_JMX_MSG_CONFIG);
  odd.raw_frame(QV_JMX_MSG_VALUES, "[]");  // no terminating zero
  odd.send_json(QV_JMX_MSG_VALUES, "[{\"name\": ");
  odd.send_json(QV_JMX_MSG_BEAN_LIST, "not json");

  // A frame of an unknown id closes the connection. The link handles a
  // client's frames, and a frame's elements, in order, so once that close
  // is seen every frame the client sent before it has been dealt with.
  const std::string kUnknownId = "an unknown id closes the connection";
  Client stranger(info_);
  stranger.send_json(0x22222222, "{}");
  EXPECT_EQ(stranger.next().first, 0u) << kUnknownId;

  const std::string value =
      "{\"name\":\"r1\",\"groupid\":0,\"output\":\"42\",\"errorCode\":1,\"millisSince1970\":1700000000123,"
      "\"pid\":4242,\"virtualMachineName\":\"CounterApp x\"}";
  good.send_json(QV_JMX_MSG_VALUES,
                 "[{\"name\":\"r1\",\"groupid\":0,\"output\":\"lost\",\"errorCode\":0,\"millisSince1970\":1,"
                 "\"pid\":1},"
                 "{\"name\":\"zz\",\"groupid\":0,\"output\":\"other\",\"errorCode\":0,\"millisSince1970\":1,"
                 "\"pid\":1,\"virtualMachineName\":\"v\"}," +
                     value + "]");
  good.send_json(0x22222222, "{}");
  EXPECT_EQ(good.next().first, 0u) << kUnknownId;
  pd_results_t *r = pd_results_get();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->next, nullptr) << "the element without virtualMachineName and the unknown command are dropped";
  EXPECT_STREQ(r->name, "r1");
  EXPECT_STREQ(r->output, "42");
  EXPECT_STREQ(r->vm_name, "CounterApp x");
  EXPECT_EQ(r->pid, 4242u);
  EXPECT_EQ(r->error_code, 1);
  EXPECT_EQ(r->time.tv_sec, 1700000000);
  EXPECT_EQ(r->time.tv_usec, 123000);
  EXPECT_TRUE(r->jmx);
  pd_results_free(r);

  // The odd client is still served; values of an unidentified client count
  // for nothing.
  odd.send_json(QV_JMX_MSG_VALUES, "[" + value + "]");
  r = wait_result([](const pd_results_t *) { return true; }, 30s);
  EXPECT_NE(r, nullptr);
  pd_results_free(r);
  Client anonymous(info_);
  anonymous.send_json(QV_JMX_MSG_VALUES, "[" + value + "]");
  anonymous.send_json(0x22222222, "{}");
  EXPECT_EQ(anonymous.next().first, 0u) << kUnknownId;
  r = pd_results_get();
  EXPECT_EQ(r, nullptr);
  pd_results_free(r);
}

TEST_F(JmxLink, ChangedPortRestartsTheLink) {
  configure({command("r1", "root")});
  start();
  Client old_client(info_);
  old_client.hello("root");
  ASSERT_EQ(old_client.next().first, QV_JMX_MSG_CONFIG);

  port_thread_info_type same = info_;
  EXPECT_EQ(qv_jmx_thread_restart_if_needed(&same), 1);
  EXPECT_EQ(old_client.next(1s).first, ~0u) << "unchanged settings leave the link alone";

  info_ = ipv4_info(tavrix_test::free_loopback_port());
  start();
  EXPECT_EQ(old_client.next().first, QV_JMX_MSG_STOP);
  EXPECT_EQ(old_client.next().first, 0u);
  Client fresh(info_);
  fresh.hello("root");
  EXPECT_EQ(fresh.next().first, QV_JMX_MSG_CONFIG);
}

// The port held by another program: the log names the address, and the
// link binds it once it is free.
TEST_F(JmxLink, PortTakenAtStartIsBoundLater) {
  configure({command("r1", "default")});
  int other = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(bind(other, reinterpret_cast<const sockaddr *>(&info_.sock_addr), sizeof(sockaddr_in)), 0);
  ASSERT_EQ(listen(other, 1), 0);
  start();
  std::string want = "bind, 98 (JMX link on 127.0.0.1:" + std::to_string(ntohs(info_.sock_addr.in.sin_port)) +
                     ": Address already in use)";
  EXPECT_TRUE(wait_until([&] { return logged(want); }, 10s)) << want;
  close(other);
  bool served = wait_until(
      [&] {
        // A connection dropped before the hello went out is one more
        // try, not a failure.
        Client c(info_, false);
        if (!c.connected() || !c.try_hello("root")) return false;
        return c.next(2s).first == QV_JMX_MSG_CONFIG;
      },
      60s);
  EXPECT_TRUE(served);
}

TEST_F(JmxLink, SilentDaemonIsForgottenAndLaunchedAgain) {
  // A "daemon" that never connects: it notes its pid and sleeps.
  std::string pids = dir_ / "pids";
  std::string sleeper = dir_ / "sleeper/java";
  mkdir((dir_ / "sleeper").c_str(), 0755);
  tavrix_test::write_file(sleeper,
                          "#!/bin/sh\n[ \"$1\" = -version ] && { echo 'openjdk version \"17\"' >&2; exit 0; }\n"
                          "echo $$ >> " +
                              pids + "\nexec sleep 300\n",
                          0755);
  unlink(g_collection_path.java_path_file.c_str());
  ASSERT_EQ(symlink(sleeper.c_str(), g_collection_path.java_path_file.c_str()), 0);
  qv_jmx_set_timeouts_for_tests(2, 60);
  configure({command("r1", "default")});
  start();
  auto launched = [&] {
    std::vector<pid_t> out;
    std::string text = tavrix_test::read_file(pids);
    for (size_t pos = 0; pos < text.size();) {
      size_t end = text.find('\n', pos);
      if (end == std::string::npos) break;
      out.push_back(atoi(text.substr(pos, end - pos).c_str()));
      pos = end + 1;
    }
    return out;
  };
  ASSERT_TRUE(wait_until([&] { return launched().size() >= 2; }, 60s)) << "launched again after 2 s of silence";
  pid_t first = launched()[0];
  EXPECT_TRUE(wait_until([&] { return kill(first, 0) != 0; }, 30s)) << "the silent daemon is killed";
  qv_jmx_thread_stop();
  for (pid_t p : launched()) kill(p, SIGKILL);
}

TEST_F(JmxLink, UnixDomainPeerIsCheckedToo) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to claim another user";
  configure({command("r1", "root")});
  port_thread_info_type p = info_;
  memset(&p.sock_addr, 0, sizeof p.sock_addr);
  p.sock_addr.un.sun_family = AF_UNIX;
  snprintf(p.sock_addr.un.sun_path, sizeof p.sock_addr.un.sun_path, "%s/port", dir_.path().c_str());
  p.sock_addr_len = sizeof(sockaddr_un);
  info_ = p;
  start();
  Client liar(info_);
  liar.hello("nobody");
  EXPECT_EQ(liar.next().first, 0u);
  Client honest(info_);
  honest.hello("root");
  EXPECT_EQ(honest.next().first, QV_JMX_MSG_CONFIG);
  qv_jmx_thread_stop();
  EXPECT_FALSE(tavrix_test::path_exists(p.sock_addr.un.sun_path)) << "the socket file goes with the link";
}

}  // namespace

namespace {

// Pids of running stand-in JMX daemons connected to `port`.
// The JMX daemons of this link run as `nobody`. Other tests may run Java as
// root on the same machine; the link rightly launches a daemon for that user
// too, which is not the one this test follows.
std::vector<pid_t> jmx_daemons(int port, uid_t uid = 65534) {
  std::vector<pid_t> out;
  std::string want = "-port=" + std::to_string(port);
  DIR *d = opendir("/proc");
  while (dirent *e = d ? readdir(d) : nullptr) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    std::string cmd = tavrix_test::read_file(std::string("/proc/") + e->d_name + "/cmdline");
    for (char &c : cmd)
      if (c == '\0') c = ' ';
    struct stat st;
    if (cmd.find("com.tolvane.quelvar.jmx.demon.Application " + want) != std::string::npos &&
        stat((std::string("/proc/") + e->d_name).c_str(), &st) == 0 && st.st_uid == uid)
      out.push_back(atoi(e->d_name));
  }
  if (d) closedir(d);
  return out;
}

// A real JVM run as nobody with the test MBean registered.
class CounterJvm {
 public:
  CounterJvm() {
    std::string err;
    EXPECT_TRUE(agent_utils::qv_lookup_user("nobody", &as_, &err)) << err;
    const char *argv[] = {"/usr/lib/jvm/default-java/bin/java", "-cp", JMX_COUNTER_JAR, "CounterApp", "demo", nullptr};
    agent_utils::qv_spawn_options opts;
    opts.run_as = &as_;
    opts.output = agent_utils::qv_spawn_output::capture;
    opts.cwd = "/";
    agent_utils::qv_spawn_result r;
    started_ = agent_utils::qv_spawn_start(argv, opts, &child_, &r);
    EXPECT_TRUE(started_) << r.error_text;
    std::string out;
    wait_until(
        [&] {
          char buf[256];
          ssize_t n = started_ ? read(child_.output_fd, buf, sizeof buf) : 0;
          if (n > 0) out.append(buf, static_cast<size_t>(n));
          return out.find("ready") != std::string::npos;
        },
        60s);
    EXPECT_NE(out.find("ready"), std::string::npos) << out;
  }
  ~CounterJvm() {
    if (!started_) return;
    kill(-child_.pid, SIGKILL);
    waitpid(child_.pid, nullptr, 0);
    close(child_.output_fd);
  }
  pid_t pid() const { return child_.pid; }

 private:
  agent_utils::qv_run_as as_;
  agent_utils::qv_spawn_child child_;
  bool started_ = false;
};

TEST_F(JmxLink, RealJvmValuesBeanListAndRelaunch) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the JVM and the daemon as nobody";
  // The Java of the running JVM is found by the link itself.
  unlink(g_collection_path.java_path_file.c_str());
  CounterJvm jvm;
  // The bean-list event of the polled-data configuration asks the link for
  // a collection once the dispatcher runs it.
  configure({command("count", "nobody", 0),
             "{\"name\":\"beans\",\"interval\":\"0\",\"username\":\"default\",\"event\":\"jmx_bean_list\","
             "\"script\":\"true\"}"});
  start();
  ASSERT_TRUE(pd_start());
  int port = ntohs(info_.sock_addr.in.sin_port);

  auto is_count = [&](const pd_results_t *r) {
    return r->jmx && strcmp(r->name, "count") == 0 && r->pid == static_cast<uint64_t>(jvm.pid());
  };
  pd_results_t *r = wait_result(is_count, 120s);
  ASSERT_NE(r, nullptr) << "log: " << tavrix_test::read_file(root_ + "/var/log/jmx-collector/log");
  EXPECT_EQ(r->group_id, 0u);
  EXPECT_EQ(r->error_code, 0);
  EXPECT_GT(atol(r->output), 0) << r->output;
  EXPECT_NE(std::string(r->vm_name).find("CounterApp"), std::string::npos) << r->vm_name;
  pd_results_free(r);

  ASSERT_TRUE(wait_until([&] { return tavrix_test::path_exists(info_.tempbeanlistfile); }, 120s));
  std::string snap = dir_ / "snap/";
  mkdir(snap.c_str(), 0755);
  qv_jmx_bean_list_get(snap.c_str());
  std::string beans = tavrix_test::read_file(snap + "jmx_bean_list");
  EXPECT_NE(beans.find("\"tavrix.test:type=Counter\""), std::string::npos) << beans.substr(0, 2000);
  EXPECT_NE(beans.find("\"Count\""), std::string::npos);
  EXPECT_NE(beans.find("\"pid\" : \"" + std::to_string(jvm.pid()) + "\""), std::string::npos);
  EXPECT_NE(beans.find("\"user\" : \"nobody\""), std::string::npos);
  EXPECT_EQ(tavrix_test::read_file(info_.cachedbeanlistfile), beans);
  EXPECT_FALSE(tavrix_test::path_exists(info_.tempbeanlistfile));

  std::vector<pid_t> before = jmx_daemons(port);
  ASSERT_EQ(before.size(), 1u);
  ASSERT_EQ(kill(before[0], SIGKILL), 0);
  ASSERT_TRUE(wait_until(
      [&] {
        std::vector<pid_t> now = jmx_daemons(port);
        return now.size() == 1 && now[0] != before[0];
      },
      120s))
      << "the killed daemon is launched again";
  pd_results_free(pd_results_get());
  r = wait_result(is_count, 120s);
  EXPECT_NE(r, nullptr) << "values flow again";
  pd_results_free(r);
}

}  // namespace

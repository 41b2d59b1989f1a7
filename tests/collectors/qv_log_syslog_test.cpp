// The syslog receiver with real senders on loopback: logger(1) and a Python
// sender of binary, empty, oversized and NUL datagrams; the event and size
// limits with and without StreamLogs; the bind address; publishing at second
// 0 of the minute; the pause while too many upload files wait; the pause
// while no upload file can be made (DataDir read-only, removed, replaced by
// a file, full); and a burst of 100,000 numbered datagrams of which every
// one the kernel did not drop (by the socket's own drop counter) arrives
// exactly once.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "log_fixture.h"
#include "qv_log_threads.h"
#include "qv_time.h"

namespace {

using tavrix_test::free_udp_port;
using tavrix_test::udp_socket;
using tavrix_test::UdpSocket;

const char *kSender = R"(
import socket, sys
port, what = int(sys.argv[1]), sys.argv[2]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
def send(b): s.sendto(b, ("127.0.0.1", port))
if what == "burst":
    for i in range(int(sys.argv[3])):
        send(b"seq %d" % i)
elif what == "count":
    for i in range(int(sys.argv[3])):
        send(b"msg %d" % i)
elif what == "from":
    pad = b" " + b"x" * int(sys.argv[5])
    for i in range(int(sys.argv[3]), int(sys.argv[3]) + int(sys.argv[4])):
        send(b"msg %d" % i + pad)
else:
    send(b"\x00\x01\x02\xff\xfe binary \x1b[0m")
    send(b"")
    send(b"a" * 2000)
    send(b"abc\x00def")
    send(b"last")
)";

class Syslog : public LogFixture {
 protected:
  void SetUp() override {
    LogFixture::SetUp();
    port_ = free_udp_port();
    source_ = log_data{};
    source_.id = 11;
    source_.type = QV_LOG_SOURCE_SYSLOG;
    snprintf(source_.source, sizeof source_.source, "%d", port_);
    strcpy(source_.filter, ".");
    // Half a second into a minute on a clock that stands still: no minute
    // ends during a test unless the test moves the clock.
    qv_time_set_test_clock({1700000040, 500000000}, {1000, 0}, QV_TEST_SLEEP_WAIT);
  }
  void TearDown() override {
    stop();
    qv_time_clear_test_clock();
    LogFixture::TearDown();
  }
  void start() {
    thread_ = std::thread([this] { qv_log_syslog_thread(&source_); });
    ASSERT_TRUE(wait_for([&] { return udp_socket(port_).found; })) << all_logs();
  }
  void stop() {
    qv_log_set_thread_stop(true);
    if (thread_.joinable()) thread_.join();
    qv_log_set_thread_stop(false);
  }
  bool wait_for(const std::function<bool()> &cond, int seconds = 30) { return tavrix_test::wait_until(cond, seconds); }
  // Waits until the kernel holds nothing more for the receiver.
  bool drained() {
    return wait_for([&] {
      UdpSocket u = udp_socket(port_);
      return u.found && u.rx_queue == 0;
    });
  }
  // Waits until the receiving and the writing thread have each made a whole
  // pass begun after this call: whatever they were to see by now, they have
  // looked at.
  bool looked_again() {
    const uint64_t rx = qv_log_syslog_receiver_passes() + 2, wr = qv_log_syslog_writer_passes() + 2;
    return wait_for([&] { return qv_log_syslog_receiver_passes() >= rx && qv_log_syslog_writer_passes() >= wr; });
  }
  tavrix_test::RunResult send(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {"python3", "-c", kSender, std::to_string(port_)};
    argv.insert(argv.end(), args.begin(), args.end());
    return tavrix_test::run(argv, {}, 300);
  }

  int port_ = 0;
  log_data source_;
  std::thread thread_;
};

TEST(SyslogPort, WholeDecimalTextOrTheDefault) {
  const std::pair<const char *, int> cases[] = {
      {"514", 514}, {"5140", 5140},   {"51x4", 5140},  {"abc", 5140},  {"", 5140},
      {"0", 5140},  {"65535", 65535}, {"65536", 5140}, {"-514", 5140}, {"99999999999999999999", 5140},
  };
  for (const auto &c : cases) EXPECT_EQ(qv_syslog_port(c.first), c.second) << c.first;
  EXPECT_EQ(qv_syslog_port(nullptr), 5140);
}

TEST_F(Syslog, LoggerAndPythonSendersOnLoopback) {
  start();
  UdpSocket u = udp_socket(port_);
  EXPECT_EQ(
      u.local, "0100007F:" +
                   [&] {
                     char p[8];
                     snprintf(p, sizeof p, "%04X", port_);
                     return std::string(p);
                   }())
      << "bound to loopback only";
  auto r = tavrix_test::run(
      {"logger", "-n", "127.0.0.1", "-P", std::to_string(port_), "-d", "-t", "tavrixtest", "hello from logger"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto p = send({"mixed"});
  ASSERT_EQ(p.status, 0) << p.err;
  ASSERT_TRUE(drained());
  stop();
  ASSERT_EQ(exposed().size(), 1u);
  LogFile lf = read_exposed(exposed()[0]);
  ASSERT_TRUE(lf.valid);
  ASSERT_EQ(lf.sections.size(), 1u);
  EXPECT_EQ(lf.sections[0].log, "11");
  const auto &ev = lf.sections[0].events;
  ASSERT_EQ(ev.size(), 5u) << "the empty datagram is no event";
  EXPECT_NE(ev[0].text.find("tavrixtest"), std::string::npos) << ev[0].text;
  EXPECT_NE(ev[0].text.find("hello from logger"), std::string::npos) << ev[0].text;
  EXPECT_EQ(ev[0].name, "syslog");
  EXPECT_EQ(ev[1].text, "");  // starts with a NUL
  EXPECT_EQ(ev[2].text, std::string(1023, 'a'));
  EXPECT_EQ(ev[3].text, "abc");
  EXPECT_EQ(ev[4].text, "last");
  EXPECT_TRUE(qv_json_validate(tavrix_test::read_file(dir_ / exposed()[0]).c_str()));
}

// Without StreamLogs one file a minute is the quota, bound by the source's
// event limit or by MaxUploadSize: what comes after it filled is dropped
// and counted in one line when the file is published, naming the bound and
// StreamLogs; nothing below the quota is said. With StreamLogs the file
// that fills is published and the datagram starts the next one.
TEST_F(Syslog, QuotaWithAndWithoutStreamLogs) {
  struct Case {
    const char *name;
    bool stream;
    int limit;            // events per section; 0: none
    int max_upload;       // MaxUploadSize; 0: the default
    int sent;             // datagrams "msg 0".. of about 110 bytes when max_upload is set
    size_t files;         // published
    const char *dropped;  // the drop line's count and bound; null: no drop line
  };
  const Case cases[] = {
      {"at the event limit", false, 10, 0, 10, 1, nullptr},
      {"past the event limit", false, 10, 0, 13, 1,
       "3 datagrams dropped: this minute's upload file was full (the "
       "source's limit of 10 events)"},
      {"past MaxUploadSize", false, 0, 2000, 40, 1,
       "datagrams dropped: this minute's upload file was full "
       "(MaxUploadSize of 2000 bytes)"},
      {"past the event limit with StreamLogs", true, 10, 0, 11, 2, nullptr},
  };
  const int default_max = qv_config.get()->MaxUploadSize;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    configure([&](collect_config &cfg) {
      cfg.StreamLogs = c.stream;
      cfg.MaxUploadSize = c.max_upload ? c.max_upload : default_max;
    });
    source_.limit = c.limit;
    {
      std::lock_guard<std::mutex> hold(log_mutex_);
      logs_.clear();
    }
    start();
    auto sent =
        c.max_upload ? send({"from", "0", std::to_string(c.sent), "100"}) : send({"count", std::to_string(c.sent)});
    ASSERT_EQ(sent.status, 0) << sent.err;
    ASSERT_TRUE(drained());
    stop();
    EXPECT_EQ(exposed().size(), c.files);
    std::vector<std::string> texts = all_event_texts();
    const size_t kept = c.limit && !c.stream ? static_cast<size_t>(c.limit) : texts.size();
    if (c.max_upload) {
      ASSERT_GT(texts.size(), 0u);
      ASSERT_LT(texts.size(), static_cast<size_t>(c.sent));
    } else {
      ASSERT_EQ(texts.size(), std::min<size_t>(kept, static_cast<size_t>(c.sent)));
    }
    EXPECT_EQ(texts.back().rfind("msg " + std::to_string(texts.size() - 1), 0), 0u) << texts.back();
    if (c.limit) { EXPECT_EQ(read_exposed(exposed()[0]).sections[0].event_limit, c.sent > c.limit); }
    const std::string logs = all_logs();
    if (!c.dropped) {
      EXPECT_EQ(logs.find("datagrams dropped"), std::string::npos) << logs;
    } else {
      // Every datagram is either an event or counted as dropped.
      const std::string count = std::to_string(static_cast<size_t>(c.sent) - texts.size()) + " datagrams dropped";
      EXPECT_TRUE(logged(c.dropped)) << logs;
      EXPECT_TRUE(logged(count)) << logs;
      EXPECT_TRUE(logged("with StreamLogs on, a full file is published at once and none is dropped")) << logs;
    }
    for (const auto &n : exposed()) unlink((dir_ / n).c_str());
  }
}

TEST_F(Syslog, FilterAndBindAddress) {
  ASSERT_EQ(parse_filter(&source_.compiled, "[13579]$"), 1);
  source_.filter_present = 1;
  configure([](collect_config &c) { strcpy(c.SyslogAddress, "127.0.0.2"); });
  thread_ = std::thread([this] { qv_log_syslog_thread(&source_); });
  ASSERT_TRUE(wait_for([&] { return udp_socket(port_).found; }));
  EXPECT_EQ(udp_socket(port_).local.substr(0, 8), "0200007F");
  // The sender aims at 127.0.0.1, where nothing listens now.
  ASSERT_EQ(send({"count", "5"}).status, 0);
  stop();
  EXPECT_TRUE(all_event_texts().empty());
  for (const auto &n : exposed()) unlink((dir_ / n).c_str());

  configure([](collect_config &c) { strcpy(c.SyslogAddress, "127.0.0.1"); });
  start();
  ASSERT_EQ(send({"count", "5"}).status, 0);
  ASSERT_TRUE(drained());
  stop();
  regfree(&source_.compiled);
  source_.filter_present = 0;
  EXPECT_EQ(all_event_texts(), (std::vector<std::string>{"msg 1", "msg 3"}));

  configure([](collect_config &c) { strcpy(c.SyslogAddress, "everywhere"); });
  qv_log_syslog_thread(&source_);  // returns at once
  EXPECT_TRUE(logged("failed to bind syslog socket"));
  qv_log_syslog_thread(nullptr);
  EXPECT_TRUE(logged("invalid param"));
}

// With no traffic the file is published at second 0 of the minute: a fake
// wall clock half a second before it, moved past it by the test.
TEST_F(Syslog, PublishesAtTheMinuteWithoutTraffic) {
  qv_time_set_test_clock({1700000039, 500000000}, {1000, 0}, QV_TEST_SLEEP_WAIT);  // xx:xx:59.5
  start();
  ASSERT_TRUE(wait_for([&] { return !hidden().empty(); }));
  EXPECT_TRUE(exposed().empty());
  qv_time_advance_test_clock(1000000000);
  ASSERT_TRUE(wait_for([&] { return exposed().size() == 1; }));
  LogFile lf = read_exposed(exposed()[0]);
  ASSERT_EQ(lf.sections.size(), 1u);
  EXPECT_TRUE(lf.sections[0].events.empty());
  EXPECT_EQ(lf.sections[0].log, "11");
}

// While too many log upload files wait, the receiver takes nothing off the
// socket and the minute publishes nothing: the datagrams wait in the
// kernel's buffer. Once uploads bring the count below the cap they are
// taken, each once and in order, and the minute publishes again.
TEST_F(Syslog, PauseLeavesDatagramsInTheSocketUntilUploadsGoOn) {
  qv_time_set_test_clock({1700000039, 500000000}, {1000, 0}, QV_TEST_SLEEP_WAIT);  // xx:xx:59.5
  std::vector<std::string> waiting = fill_waiting_uploads();
  ASSERT_FALSE(HasFailure());
  start();
  ASSERT_EQ(send({"count", "20"}).status, 0);
  ASSERT_TRUE(wait_for([&] { return udp_socket(port_).rx_queue > 0; })) << "datagrams taken during the pause";
  uint64_t queued = udp_socket(port_).rx_queue;
  qv_time_advance_test_clock(1000000000);  // past second 0
  ASSERT_TRUE(looked_again()) << "the receiver looked at the pause and the writer at the clock";
  EXPECT_GE(udp_socket(port_).rx_queue, queued) << "datagrams taken during the pause";
  EXPECT_EQ(exposed().size(), waiting.size()) << "a file published during the pause";

  // One file uploaded.
  unlink(waiting.back().c_str());
  waiting.pop_back();
  agent_utils::qv_log_uploads_recount();
  ASSERT_TRUE(drained()) << all_logs();
  // The minute that passed during the pause is published at the writer's
  // next look at the clock.
  qv_time_advance_test_clock(1000000000);
  EXPECT_TRUE(wait_for([&] { return exposed().size() == waiting.size() + 1; }));
  stop();
  for (const auto &w : waiting) unlink(w.c_str());
  std::vector<std::string> want;
  for (int i = 0; i < 20; ++i) want.push_back("msg " + std::to_string(i));
  EXPECT_EQ(all_event_texts(), want);
}

// While no upload file can be made the receiver takes nothing off the
// socket: the datagrams it had read are kept, those sent meanwhile wait in
// the kernel's buffer, and once DataDir is back every one is uploaded once,
// in order.
struct DataDirFault {
  const char *name;
  bool mounts;  // needs a private mount namespace
  // Before the receiver starts; then the fault; then its end.
  void (*prepare)(const std::string &dir);
  void (*apply)(const std::string &dir);
  void (*restore)(const std::string &dir);
  // Datagrams of 300 bytes sent after the fault that make it show (a full
  // disk shows when a write fails); otherwise the minute's publication does.
  int filling;
};

void PrintTo(const DataDirFault &f, std::ostream *os) { *os << f.name; }

std::string aside(const std::string &dir) { return dir + ".aside"; }

const DataDirFault kDataDirFaults[] = {
    {"ReadOnly", true, nullptr,
     [](const std::string &d) {
       ASSERT_EQ(mount(d.c_str(), d.c_str(), nullptr, MS_BIND, nullptr), 0) << strerror(errno);
       ASSERT_EQ(mount(nullptr, d.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0) << strerror(errno);
     },
     [](const std::string &d) { ASSERT_EQ(umount2(d.c_str(), 0), 0) << strerror(errno); }, 0},
    {"Removed", false, nullptr,
     [](const std::string &d) {
       ASSERT_EQ(rename(d.c_str(), aside(d).c_str()), 0);
       std::filesystem::remove_all(aside(d));
     },
     [](const std::string &d) { ASSERT_EQ(mkdir(d.c_str(), 0700), 0); }, 0},
    {"ReplacedByAFile", false, nullptr,
     [](const std::string &d) {
       ASSERT_EQ(rename(d.c_str(), aside(d).c_str()), 0);
       std::filesystem::remove_all(aside(d));
       ASSERT_TRUE(tavrix_test::write_file(d, "not a directory\n"));
     },
     [](const std::string &d) {
       ASSERT_EQ(unlink(d.c_str()), 0);
       ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
     },
     0},
    {"Full", true,
     [](const std::string &d) { ASSERT_EQ(mount("tmpfs", d.c_str(), "tmpfs", 0, "size=4m"), 0) << strerror(errno); },
     [](const std::string &d) {
       // Every block taken by a file of its own.
       int fd = open((d + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
       ASSERT_GE(fd, 0);
       std::string block(65536, 'f');
       while (write(fd, block.data(), block.size()) > 0) {}
       while (write(fd, block.data(), 1) > 0) {}
       close(fd);
     },
     [](const std::string &d) { ASSERT_EQ(unlink((d + "/filler").c_str()), 0); }, 600},
};

class SyslogDataDirFault : public Syslog, public ::testing::WithParamInterface<DataDirFault> {
 protected:
  void TearDown() override {
    Syslog::TearDown();
    if (mounted_) umount2(dir_.path().c_str(), MNT_DETACH);
  }
  bool mounted_ = false;
};

TEST_P(SyslogDataDirFault, DatagramsWaitInTheSocketAndAllAreUploadedOnce) {
  const DataDirFault &fault = GetParam();
  const std::string dir = dir_.path();
  if (fault.mounts) {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      GTEST_SKIP() << "no private mount namespace: " << strerror(errno);
  }
  if (fault.prepare) {
    fault.prepare(dir);
    ASSERT_FALSE(HasFailure());
    mounted_ = true;
  }
  const char *kWaiting = "datagrams wait in the socket until one can be made";
  start();
  // Read into the open file before the fault.
  ASSERT_EQ(send({"from", "0", "20", "0"}).status, 0);
  ASSERT_TRUE(drained());
  fault.apply(dir);
  ASSERT_FALSE(HasFailure());
  int sent = 20;
  if (fault.filling) {
    ASSERT_EQ(send({"from", "20", std::to_string(fault.filling), "300"}).status, 0);
    sent += fault.filling;
  } else {
    qv_time_advance_test_clock(60000000000);  // the minute's publication fails
  }
  ASSERT_TRUE(tavrix_test::wait_until([&] { return logged(kWaiting); }, 60)) << all_logs();
  // Sent while no file can be made: none is taken off the socket.
  ASSERT_EQ(send({"from", std::to_string(sent), "20", "0"}).status, 0);
  sent += 20;
  ASSERT_TRUE(tavrix_test::wait_until([&] { return udp_socket(port_).rx_queue > 0; }, 30));
  uint64_t queued = udp_socket(port_).rx_queue;
  ASSERT_TRUE(looked_again()) << "the receiver looked at the pause";
  UdpSocket held = udp_socket(port_);
  EXPECT_GE(held.rx_queue, queued) << "datagrams taken while no file can be made";
  EXPECT_EQ(held.drops, 0u);

  // The receiver is paused: it finds the socket empty only after the
  // restore, once it has queued every datagram waiting there.
  const uint64_t rx_idle = qv_log_syslog_receiver_idle_passes();
  fault.restore(dir);
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(tavrix_test::wait_until([&] {
    UdpSocket u = udp_socket(port_);
    return u.found && u.rx_queue == 0 && qv_log_syslog_receiver_idle_passes() > rx_idle;
  })) << all_logs();
  // Queued is not yet written: the minute's publication comes once the
  // writer has then found its queue empty (a publication first would leave
  // the rest to a minute this test's clock never reaches).
  const uint64_t wr_idle = qv_log_syslog_writer_idle_passes();
  ASSERT_TRUE(wait_for([&] { return qv_log_syslog_writer_idle_passes() > wr_idle; })) << all_logs();
  qv_time_advance_test_clock(60000000000);
  std::vector<std::string> want;
  for (int i = 0; i < sent; ++i) want.push_back("msg " + std::to_string(i));
  auto numbers = [&] {
    std::vector<std::string> got;
    for (const std::string &t : all_event_texts()) got.push_back(t.substr(0, t.find(' ', 4)));
    return got;
  };
  EXPECT_TRUE(tavrix_test::wait_until([&] { return numbers().size() >= want.size(); }, 30)) << all_logs();
  stop();
  EXPECT_EQ(numbers(), want) << all_logs();
  EXPECT_TRUE(logged("upload files can be made again")) << all_logs();
}

INSTANTIATE_TEST_SUITE_P(Faults, SyslogDataDirFault, ::testing::ValuesIn(kDataDirFaults),
                         [](const ::testing::TestParamInfo<DataDirFault> &info) {
                           return std::string(info.param.name);
                         });

TEST_F(Syslog, HundredThousandDatagramsNoneLostBeyondTheKernelsDrops) {
  configure([](collect_config &c) { c.StreamLogs = true; });
  source_.limit = 0;
  constexpr int kCount = 100000;
  start();
  auto r = send({"burst", std::to_string(kCount)});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(drained());
  uint64_t drops = udp_socket(port_).drops;
  stop();
  std::vector<int> seen(kCount, 0);
  size_t events = 0;
  for (const auto &n : exposed()) {
    std::string text = tavrix_test::read_file(dir_ / n);
    EXPECT_LE(text.size(), static_cast<size_t>(qv_config.get()->MaxUploadSize)) << n;
    LogFile lf = parse(text);
    ASSERT_TRUE(lf.valid) << n;
    for (const auto &s : lf.sections)
      for (const auto &e : s.events) {
        int seq = -1;
        ASSERT_EQ(sscanf(e.text.c_str(), "seq %d", &seq), 1) << e.text;
        ASSERT_GE(seq, 0);
        ASSERT_LT(seq, kCount);
        seen[seq]++;
        events++;
      }
  }
  size_t missing = 0;
  for (int i = 0; i < kCount; i++) {
    EXPECT_LE(seen[i], 1) << "datagram " << i << " twice";
    if (!seen[i]) missing++;
  }
  EXPECT_EQ(missing, drops) << events << " events in " << exposed().size() << " files";
  RecordProperty("kernel_drops", static_cast<int>(drops));
  RecordProperty("files", static_cast<int>(exposed().size()));
}

}  // namespace

// System collection: the interval stamped in segment 'X' (fake monotonic
// clock, private IPC namespace), the figures of the live machine, the rows
// of polled-data and JMX results, and a real preloaded UDP sender whose
// budget of new peer slots a collection renews.
#include "qv_system_snapshot.h"

#include <arpa/inet.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_setup.h"
#include "ip_addresses.h"
#include "qv_config.h"
#include "qv_json_tree.h"
#include "qv_log.h"
#include "qv_pd_results.h"
#include "qv_shm_utils.h"
#include "qv_socket.h"
#include "qv_time.h"
#include "qv_tlv.h"
#include "test_support.h"

namespace {

constexpr uint64_t kMonoStartSec = 5000;

class SystemCollect : public ::testing::Test {
 protected:
  void SetUp() override { tavrix_test::agent_defaults_set_up(); }
  void TearDown() override {
    qv_time_clear_test_clock();
    pd_results_cleanup();
    tavrix_test::agent_defaults_tear_down();
  }
  static uint64_t now_us() { return qvi_time_monotonic_100ns() / 10; }
};

TEST_F(SystemCollect, IntervalSinceThePreviousCollection) {
  ASSERT_TRUE(qv_shm_init(1));
  uint64_t *word = qv_lastAgentShmHarvestTimeAddr();
  ASSERT_NE(word, nullptr);
  qv_time_set_test_clock({1700000000, 0}, {(time_t)kMonoStartSec, 0});

  // The first collection after the segment was made: nothing to measure.
  SystemSnapshot first;
  qv_system_snapshot_collect(first);
  EXPECT_EQ(first.CollectionDurationInUs, 0u);
  EXPECT_EQ(*word, kMonoStartSec * 1000000);
  EXPECT_EQ(first.time, "1700000000");

  // 20 s later; a collector thread started afresh continues from the stamp.
  qv_time_advance_test_clock(20000000000ULL);
  SystemSnapshot second;
  qv_system_snapshot_collect(second);
  EXPECT_EQ(second.CollectionDurationInUs, 20000000u);
  EXPECT_EQ(second.time, "1700000020");

  // Any local user can write the word: one from the future gives 0, never a
  // wrapped interval, and the stamp is taken again.
  *word = now_us() + 3600000000ULL;
  qv_time_advance_test_clock(1000000000ULL);
  SystemSnapshot third;
  qv_system_snapshot_collect(third);
  EXPECT_EQ(third.CollectionDurationInUs, 0u);
  EXPECT_EQ(*word, now_us());
}

TEST_F(SystemCollect, WithoutTheSegmentNothingIsStamped) {
  // An earlier case of this program may have attached the segment.
  qv_shm::_tlv_detach_handle();
  ASSERT_EQ(qv_lastAgentShmHarvestTimeAddr(), nullptr);
  SystemSnapshot s;
  qv_system_snapshot_collect(s);
  EXPECT_EQ(s.CollectionDurationInUs, 0u);
  EXPECT_EQ(s.Name, "SYSTEM");
}

TEST_F(SystemCollect, FiguresOfThisMachine) {
  qv_config_modify([](collect_config &c) {
    snprintf(c.CollectorID, sizeof c.CollectorID, "%s", "c-77");
    snprintf(c.hostname, sizeof c.hostname, "%s", "host-a");
  });
  // The interfaces as `ip` shows them just before and after the collection;
  // collected again, for a while, while the machine changes them (or its
  // processes) in between.
  SystemSnapshot s;
  std::map<std::string, std::set<std::string>> addressed;
  double up_before = 0, up_after = 0;
  time_t wall_before = 0, wall_after = 0;
  tavrix_test::wait_until(
      [&] {
        s = SystemSnapshot();
        addressed = ip_up_addresses();
        up_before = strtod(tavrix_test::read_file("/proc/uptime").c_str(), nullptr);
        wall_before = ::time(nullptr);
        qv_system_snapshot_collect(s);
        wall_after = ::time(nullptr);
        up_after = strtod(tavrix_test::read_file("/proc/uptime").c_str(), nullptr);
        // A process that ends between the listing and the read of its stat
        // line counts as a process without threads: collect again while the
        // machine's processes come and go.
        return ip_up_addresses() == addressed && s.ThreadCount >= s.ProcessCount;
      },
      30);
  EXPECT_EQ(s.CollectorID, "c-77");
  EXPECT_EQ(s.HostName, "host-a");
  EXPECT_EQ(s.OS, "Linux");
  EXPECT_EQ(s.OSType, "Linux");
  EXPECT_EQ(s.Version, "0.182.0");
  EXPECT_EQ(s.Build, "98a03621");
  EXPECT_EQ(s.Name, "SYSTEM");
  EXPECT_EQ(s.ReadBytes, 0u);
  EXPECT_EQ(s.WriteBytes, 0u);

  long online = sysconf(_SC_NPROCESSORS_ONLN);
  EXPECT_EQ((long)s.processors.size(), online);
  uint64_t kernel = 0;
  for (const ProcessorSnapshot &p : s.processors) kernel += p.KernelTime;
  EXPECT_EQ(s.KernelTime, kernel);
  EXPECT_GT(s.ProcessCount, 0u);
  EXPECT_GE(s.ThreadCount, s.ProcessCount);
  EXPECT_FALSE(s.LoadAverage.empty());
  EXPECT_GT(s.Memory, 0u);
  EXPECT_GE(s.SwapAndPhysicalUsed, s.Memory);
  EXPECT_GE((double)s.Uptime, (double)(uint64_t)up_before);
  EXPECT_LE((double)s.Uptime, up_after);
  EXPECT_GE(strtoll(s.time.c_str(), nullptr, 10), (long long)wall_before);
  EXPECT_LE(strtoll(s.time.c_str(), nullptr, 10), (long long)wall_after);

  // One network device per interface that is up and has an address.
  std::set<std::string> expected;
  for (const auto &entry : addressed) expected.insert(entry.first);
  std::set<std::string> got;
  for (const NetworkDeviceSnapshot &n : s.network_devices) {
    got.insert(n.Name);
    EXPECT_EQ(n.state, 1u) << n.Name;
  }
  EXPECT_EQ(got, expected);
}

// ---- Polled-data and JMX rows -------------------------------------------------

TEST_F(SystemCollect, PolledAndJmxRows) {
  struct Case {
    const char *name;
    bool jmx;
    timeval time;
    int32_t ec;
    uint64_t pid;
    const char *vm;
  } cases[] = {
      {"disk_free", false, {5, 42}, 0, 0, nullptr},
      {"failing", false, {951782400, 999999}, -3, 0, nullptr},  // 2000-02-29
      {"heap", true, {5, 999999}, 0, 4242, "app.jar"},
      {"threads", true, {1700000000, 1000}, -1, 17, "kafka"},
  };
  for (const Case &c : cases)
    ASSERT_TRUE(
        pd_results_process(c.name, 0, (std::string("out of ") + c.name).c_str(), c.ec, &c.time, c.pid, c.vm, c.jmx));
  std::vector<PolledDataSnapshot> polled;
  std::vector<JmxSnapshot> jmx;
  qv_pd_and_jmx_collect(polled, jmx);
  ASSERT_EQ(polled.size(), 2u);
  ASSERT_EQ(jmx.size(), 2u);

  std::map<std::string, PolledDataSnapshot> p;
  for (const PolledDataSnapshot &r : polled) p[r.name] = r;
  EXPECT_EQ(p["disk_free"].collect_time, "1970:01:01:00:00:05:000042");
  EXPECT_EQ(p["disk_free"].value, "out of disk_free");
  EXPECT_EQ(p["disk_free"].ec, 0);
  EXPECT_EQ(p["failing"].collect_time, "2000:02:29:00:00:00:999999");
  EXPECT_EQ(p["failing"].ec, -3);

  std::map<std::string, JmxSnapshot> j;
  for (const JmxSnapshot &r : jmx) j[r.name] = r;
  EXPECT_EQ(j["heap"].time, 5999u);
  EXPECT_EQ(j["heap"].pid, 4242u);
  EXPECT_EQ(j["heap"].vm_name, "app.jar");
  EXPECT_EQ(j["heap"].value, "out of heap");
  EXPECT_EQ(j["heap"].error_code, 0);
  EXPECT_EQ(j["threads"].time, 1700000000001u);
  EXPECT_EQ(j["threads"].error_code, -1);

  // The chain was taken: nothing is handed over twice.
  polled.clear();
  jmx.clear();
  qv_pd_and_jmx_collect(polled, jmx);
  EXPECT_TRUE(polled.empty());
  EXPECT_TRUE(jmx.empty());
}

// ---- A real UDP sender ----------------------------------------------------------

// python3 with the library preloaded: each input line "first count" sends one
// datagram to each of `count` loopback ports from `first` on one socket, then
// answers "sent".
class UdpSender {
 public:
  UdpSender(const std::string &preload) {
    const char *script =
        "import socket, sys\n"
        "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
        "for line in sys.stdin:\n"
        "    first, count = map(int, line.split())\n"
        "    for port in range(first, first + count):\n"
        "        s.sendto(b'x', ('127.0.0.1', port))\n"
        "    print('sent', flush=True)\n";
    tavrix_test::PipedChild c = tavrix_test::spawn_piped({"python3", "-c", script}, {"LD_PRELOAD=" + preload});
    EXPECT_GT(c.pid, 0);
    pid_ = c.pid;
    to_ = fdopen(c.to, "w");
    from_ = fdopen(c.from, "r");
  }
  ~UdpSender() {
    fclose(to_);
    fclose(from_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  bool send(int first, int count) {
    fprintf(to_, "%d %d\n", first, count);
    fflush(to_);
    char line[64] = "";
    return fgets(line, sizeof line, from_) && strncmp(line, "sent", 4) == 0;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  FILE *to_ = nullptr;
  FILE *from_ = nullptr;
};

// Peers in [first, first + count) that have a slot of their own in the
// process's socket tables.
int peers_with_slots(pid_t pid, int first, int count) {
  std::set<int> ports;
  for (VX_TLV_TYPE *r = qv_tlv_next(nullptr); r; r = qv_tlv_next(r)) {
    if (r->type != VX_TLV_SOCKETS || qv_tlv_owner_pid(r->owner.id) != pid) continue;
    const TrackSocketExtended *t = reinterpret_cast<const TrackSocketExtended *>(qv_tlv_payload(r));
    uint64_t slots = qv_sock_table_count(r);
    for (uint64_t i = 0; i < slots; i++) {
      const TrackSocket &s = t->sockets[i];
      if (s.sd == QV_SD_FREE || s.pa.addr.in4.sin_family != AF_INET) continue;
      int port = ntohs(s.pa.addr.in4.sin_port);
      if (port >= first && port < first + count) ports.insert(port);
    }
  }
  return (int)ports.size();
}

TEST_F(SystemCollect, CollectionRenewsTheUdpPeerBudget) {
  TAVRIX_SKIP_IF_HOST_CONFIGURED();
  tavrix_test::TempDir dir;
  std::string lib = tavrix_test::install_libraries(dir.path());
  ASSERT_FALSE(lib.empty());
  ASSERT_TRUE(qv_shm_init(1));
  UdpSender sender(lib);

  // Forty peers: the budget stops new slots after 32.
  ASSERT_TRUE(sender.send(41000, 40));
  int first = peers_with_slots(sender.pid(), 41000, 40);
  EXPECT_GE(first, QV_SOCK_UDP_PEER_SLOTS - 1);
  EXPECT_LE(first, QV_SOCK_UDP_PEER_SLOTS);
  // Still spent before a collection.
  ASSERT_TRUE(sender.send(42000, 10));
  EXPECT_EQ(peers_with_slots(sender.pid(), 42000, 10), 0);

  SystemSnapshot s;
  qv_system_snapshot_collect(s);
  ASSERT_TRUE(sender.send(43000, 10));
  EXPECT_EQ(peers_with_slots(sender.pid(), 43000, 10), 10);
}

}  // namespace

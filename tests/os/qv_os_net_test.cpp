// Interface records: the type table, and a veth pair in a network namespace
// of the test's own, compared with what `ip` reports.
#include "qv_os_net.h"

#include <arpa/inet.h>
#include <errno.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netpacket/packet.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qv_os_roots.h"
#include "test_support.h"

using qv_os::ifList;
using tavrix_test::run;

namespace {

TEST(IfType, FromLinkTypeThenNamePrefix) {
  struct Case {
    const char *name;
    int arphrd;
    int type;
  } cases[] = {
      {"lo", -1, 24},
      {"dmfe0", -1, 6},
      {"xyz0", -1, 1},
      {"ath0", -1, 71},
      {"ip.tun0", -1, 131},
      {"la0", -1, 37},
      {"eth0", ARPHRD_ETHER, 6},
      {"lo", ARPHRD_LOOPBACK, 24},
      {"ib0", ARPHRD_INFINIBAND, 199},
      {"gre1", ARPHRD_IPGRE, 131},
      // A link type without an IANA number falls back to the name.
      {"wg0", ARPHRD_NONE, 1},
      {"ath1", ARPHRD_NONE, 71},
      {"", -1, 1},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(qv_os::qv_os_if_type(c.name, c.arphrd), c.type) << c.name << " " << c.arphrd;
  }
}

// Number of "ifname" entries in `ip -j link`.
int ip_link_count() {
  std::string out = run({"ip", "-j", "link"}).out;
  int n = 0;
  for (size_t p = out.find("\"ifname\""); p != std::string::npos; p = out.find("\"ifname\"", p + 1)) ++n;
  return n;
}

TEST(IfInfo, CountMatchesIpOnTheHost) {
  int count = qv_os::qv_get_if_info(nullptr, 0);
  EXPECT_GT(count, 0);
  EXPECT_EQ(count, ip_link_count());
  // A short array is filled only as far as it goes.
  std::vector<ifList> recs(2);
  memset(recs.data(), 0, recs.size() * sizeof(ifList));
  ifList guard;
  memset(&guard, 0x5a, sizeof guard);
  recs.push_back(guard);
  EXPECT_EQ(qv_os::qv_get_if_info(recs.data(), 1), count);
  EXPECT_NE(recs[0].name[0], '\0');
  EXPECT_EQ(recs[1].name[0], '\0');
  EXPECT_EQ(0, memcmp(&recs[2], &guard, sizeof guard));
}

// One unsigned number after `key` within the entry of `ifname` in the output
// of `ip -j -s link`, below the given section ("rx" or "tx").
uint64_t ip_stat(const std::string &json, const std::string &ifname, const std::string &section,
                 const std::string &key) {
  size_t at = json.find("\"ifname\":\"" + ifname + "\"");
  if (at == std::string::npos) return UINT64_MAX;
  at = json.find("\"" + section + "\":{", json.find("\"stats64\"", at));
  if (at == std::string::npos) return UINT64_MAX;
  at = json.find("\"" + key + "\":", at);
  if (at == std::string::npos) return UINT64_MAX;
  return std::stoull(json.substr(at + key.size() + 3));
}

std::string ip_address_of(const std::string &ifname) {
  std::string out = run({"ip", "-j", "link", "show", ifname}).out;
  size_t at = out.find("\"address\":\"");
  if (at == std::string::npos) return "";
  std::string mac = out.substr(at + 11, 17);
  for (char &c : mac) c = (char)toupper((unsigned char)c);
  return mac;
}

const ifList *find(const std::vector<ifList> &recs, const char *name) {
  for (const ifList &r : recs) {
    if (strcmp(r.name, name) == 0) return &r;
  }
  return nullptr;
}

std::vector<ifList> read_all() {
  int count = qv_os::qv_get_if_info(nullptr, 0);
  std::vector<ifList> recs((size_t)count);
  memset(recs.data(), 0, recs.size() * sizeof(ifList));
  int again = qv_os::qv_get_if_info(recs.data(), count);
  EXPECT_EQ(again, count);
  return recs;
}

void ip(std::vector<std::string> args) {
  args.insert(args.begin(), "ip");
  tavrix_test::RunResult r = run(args);
  ASSERT_EQ(r.status, 0) << args[1] << " " << args[2] << ": " << r.err;
}

// Sends `frames` Ethernet frames of `size` bytes from `ifname` to `mac`.
void send_frames(const char *ifname, const unsigned char mac[6], int frames, size_t size) {
  int s = socket(AF_PACKET, SOCK_RAW, 0);
  ASSERT_GE(s, 0) << strerror(errno);
  struct sockaddr_ll to;
  memset(&to, 0, sizeof to);
  to.sll_family = AF_PACKET;
  to.sll_ifindex = (int)if_nametoindex(ifname);
  to.sll_halen = 6;
  memcpy(to.sll_addr, mac, 6);
  std::vector<unsigned char> frame(size, 0x33);
  memcpy(frame.data(), mac, 6);
  memset(frame.data() + 6, 0x02, 6);
  frame[12] = 0x88;  // local experimental ethertype
  frame[13] = 0xb5;
  for (int i = 0; i < frames; ++i) {
    ASSERT_EQ(sendto(s, frame.data(), frame.size(), 0, (struct sockaddr *)&to, sizeof to), (ssize_t)frame.size())
        << strerror(errno);
  }
  close(s);
}

bool parse_mac_text(const std::string &text, unsigned char mac[6]) {
  unsigned v[6];
  if (sscanf(text.c_str(), "%x:%x:%x:%x:%x:%x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) != 6) return false;
  for (int i = 0; i < 6; ++i) mac[i] = (unsigned char)v[i];
  return true;
}

// The kernel passes a link change on to the operational state from a work
// queue, which a loaded machine runs late: wait for it.
bool oper_is(const char *name, const char *status) {
  return tavrix_test::wait_until([&] {
    std::vector<ifList> recs = read_all();
    const ifList *r = find(recs, name);
    return r && strcmp(r->oper_status, status) == 0;
  });
}

// The body runs on a thread of its own that moves into fresh network and
// mount namespaces, so the host's interfaces and mounts stay untouched; /sys
// is mounted anew below the temporary directory to show that namespace.
void veth_body(const tavrix_test::TempDir &tmp, bool *skipped) {
  if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
    *skipped = true;
    return;
  }
  ASSERT_EQ(mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << strerror(errno);
  std::string sys = tmp / "sys";
  ASSERT_EQ(mkdir(sys.c_str(), 0755), 0);
  ASSERT_EQ(mount("sysfs", sys.c_str(), "sysfs", 0, nullptr), 0) << strerror(errno);
  qv_os::qv_os_set_roots(nullptr, sys.c_str());
  struct Restore {
    std::string sys;
    ~Restore() {
      qv_os::qv_os_set_roots(nullptr, nullptr);
      umount2(sys.c_str(), MNT_DETACH);
    }
  } restore{sys};

  ip({"link", "set", "lo", "up"});
  ip({"link", "add", "va", "type", "veth", "peer", "name", "vb"});
  // No link-local addresses, so nothing but the test's frames moves.
  ip({"link", "set", "va", "addrgenmode", "none"});
  ip({"link", "set", "vb", "addrgenmode", "none"});
  for (int i = 1; i <= 20; ++i) ip({"addr", "add", "10.9.0." + std::to_string(i) + "/24", "dev", "va"});
  ip({"addr", "add", "10.9.1.1/24", "dev", "vb"});
  ip({"addr", "add", "10.9.1.2/24", "dev", "vb", "label", "vb:x"});
  ip({"addr", "add", "fd00:1::2/64", "dev", "vb", "nodad"});
  ip({"link", "set", "va", "up"});
  ip({"link", "set", "vb", "up"});
  ASSERT_TRUE(oper_is("va", "up"));
  ASSERT_TRUE(oper_is("vb", "up"));

  std::vector<ifList> before = read_all();
  ASSERT_EQ(before.size(), 3u);  // lo, va, vb: labels make no records
  const ifList *va = find(before, "va");
  const ifList *vb = find(before, "vb");
  const ifList *lo = find(before, "lo");
  ASSERT_TRUE(va && vb && lo);

  EXPECT_EQ(va->type, 6);
  EXPECT_EQ(va->admin_state, 1);
  EXPECT_EQ(va->connector_present, 1);
  EXPECT_EQ(std::string(va->physical_address), ip_address_of("va"));
  EXPECT_GT(va->speed, 0);
  EXPECT_EQ(va->address_count, 16);
  EXPECT_EQ(va->addresses[0].in.sin_family, AF_INET);
  EXPECT_EQ(std::string(inet_ntoa(va->addresses[0].in.sin_addr)), "10.9.0.1");
  EXPECT_EQ(std::string(inet_ntoa(va->addresses[15].in.sin_addr)), "10.9.0.16");

  // The labelled address counts on its interface; IPv6 fills a whole slot.
  EXPECT_EQ(vb->address_count, 3);
  int v4 = 0, v6 = 0;
  for (int i = 0; i < vb->address_count; ++i) {
    if (vb->addresses[i].sa.sa_family == AF_INET) ++v4;
    if (vb->addresses[i].sa.sa_family == AF_INET6) {
      ++v6;
      char text[64];
      inet_ntop(AF_INET6, &vb->addresses[i].in6.sin6_addr, text, sizeof text);
      EXPECT_STREQ(text, "fd00:1::2");
    }
  }
  EXPECT_EQ(v4, 2);
  EXPECT_EQ(v6, 1);

  EXPECT_EQ(lo->type, 24);
  EXPECT_EQ(lo->speed, 127);
  EXPECT_STREQ(lo->physical_address, "");
  EXPECT_STREQ(lo->oper_status, "up");

  // Known traffic from va to vb.
  unsigned char vb_mac[6];
  ASSERT_TRUE(parse_mac_text(vb->physical_address, vb_mac));
  const int frames = 10;
  const size_t size = 1000;
  send_frames("va", vb_mac, frames, size);
  // The receiving side counts from a soft interrupt, which a loaded machine
  // runs late: wait until the frames are counted, then check the figures.
  const uint64_t sent = frames * size;
  std::vector<ifList> after;
  const ifList *va2 = nullptr, *vb2 = nullptr;
  tavrix_test::wait_until([&] {
    after = read_all();
    va2 = find(after, "va");
    vb2 = find(after, "vb");
    return va2 && vb2 && vb2->rx_bytes - vb->rx_bytes >= sent && vb2->rx_ucast - vb->rx_ucast >= (uint64_t)frames;
  });
  ASSERT_TRUE(va2 && vb2);
  EXPECT_GE(va2->tx_bytes - va->tx_bytes, sent);
  EXPECT_LT(va2->tx_bytes - va->tx_bytes, sent + 2048);
  EXPECT_GE(vb2->rx_bytes - vb->rx_bytes, sent);
  EXPECT_LT(vb2->rx_bytes - vb->rx_bytes, sent + 2048);
  EXPECT_GE(va2->tx_ucast - va->tx_ucast, (uint64_t)frames);
  EXPECT_GE(vb2->rx_ucast - vb->rx_ucast, (uint64_t)frames);

  // One side down: its state and addresses go, and its peer loses the link.
  ip({"link", "set", "vb", "down"});
  EXPECT_TRUE(oper_is("va", "down"));
  std::string json = run({"ip", "-j", "-s", "link"}).out;
  std::vector<ifList> down = read_all();
  const ifList *va3 = find(down, "va");
  const ifList *vb3 = find(down, "vb");
  ASSERT_TRUE(va3 && vb3);
  EXPECT_EQ(vb3->admin_state, 0);
  EXPECT_STREQ(vb3->oper_status, "down");
  EXPECT_EQ(vb3->connector_present, 0);
  EXPECT_EQ(vb3->address_count, 0);
  EXPECT_EQ(va3->admin_state, 1);
  EXPECT_STREQ(va3->oper_status, "down");
  EXPECT_EQ(va3->address_count, 16);

  // Counters agree with ip once nothing moves.
  for (const ifList *r : {va3, vb3}) {
    EXPECT_EQ(r->rx_bytes, ip_stat(json, r->name, "rx", "bytes")) << r->name;
    EXPECT_EQ(r->tx_bytes, ip_stat(json, r->name, "tx", "bytes")) << r->name;
    EXPECT_EQ(r->rx_errors, ip_stat(json, r->name, "rx", "errors")) << r->name;
    EXPECT_EQ(r->tx_discards, ip_stat(json, r->name, "tx", "dropped")) << r->name;
    EXPECT_EQ(r->rx_mcast, ip_stat(json, r->name, "rx", "multicast")) << r->name;
    EXPECT_EQ(r->tx_ucast, ip_stat(json, r->name, "tx", "packets")) << r->name;
  }
}

TEST(IfInfo, VethPairInOwnNamespace) {
  tavrix_test::TempDir tmp;
  bool skipped = false;
  std::thread t([&] { veth_body(tmp, &skipped); });
  t.join();
  if (skipped) GTEST_SKIP() << "no permission to create a network namespace";
}

}  // namespace

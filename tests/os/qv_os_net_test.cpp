// Interface records: the type table, and a veth pair in a network namespace
// of the test's own, compared with what `ip` reports. The TCP tables: a table
// of lines, fixture tables read across buffer ends, and real loopback
// connections.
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
using tavrix_test::write_file;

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

// Entry lines as the kernel prints them (tcp, then tcp6), and lines that
// are not entries.
const char kTcpLine[] =
    "   3: 0100007F:9C40 0200007F:1F90 01 00000000:00000000 00:00000000 00000000  1000        0 4711 1 "
    "0000000000000000 20 4 30 10 -1";
const char kTcp6Line[] =
    "   0: 0000000000000000FFFF00000100007F:9C41 0000000000000000FFFF00000200007F:1F90 01 00000000:00000000 "
    "00:00000000 00000000    33        0 4712 1 0000000000000000 20 4 30 10 -1";

sockaddr_in v4(const char *address, unsigned port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  EXPECT_EQ(inet_pton(AF_INET, address, &a.sin_addr), 1) << address;
  return a;
}

// Hands the parser the line at the end of an allocation of its own with no
// terminator, so a read past its length is caught under AddressSanitizer.
int parse(const std::string &line, qv_os::qv_tcp_entry *e) {
  std::vector<char> bytes(line.begin(), line.end());
  memset(e, 0x5a, sizeof *e);
  return qv_os::qv_os_tcp_parse_line(bytes.data(), bytes.size(), e);
}

TEST(TcpTable, OnlyLinesOfTheKernelsShapeAreEntries) {
  struct Entry {
    const char *name;
    std::string line;
    int address_bytes;
    const char *local;  // as inet_ntop prints it
    unsigned local_port;
    unsigned uid;
  } entries[] = {
      {"tcp", kTcpLine, 4, "127.0.0.1", 0x9C40, 1000},
      {"tcp6", kTcp6Line, 16, "::ffff:127.0.0.1", 0x9C41, 33},
      {"lower-case digits, tabs, nothing after the uid", "0:\t0100007f:9c40 0200007F:1f90 0a 0:0 0:0 0 0", 4,
       "127.0.0.1", 0x9C40, 0},
  };
  for (const Entry &c : entries) {
    SCOPED_TRACE(c.name);
    qv_os::qv_tcp_entry e;
    ASSERT_EQ(parse(c.line, &e), 1);
    char text[INET6_ADDRSTRLEN];
    ASSERT_TRUE(inet_ntop(e.address_bytes == 4 ? AF_INET : AF_INET6, e.local, text, sizeof text));
    EXPECT_EQ(e.address_bytes, c.address_bytes);
    EXPECT_STREQ(text, c.local);
    EXPECT_EQ(e.local_port, c.local_port);
    EXPECT_EQ(e.remote_port, 0x1F90u);
    EXPECT_EQ(e.uid, c.uid);
  }
  struct NoEntry {
    const char *name;
    std::string line;
  } no_entries[] = {
      {"header", "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode"},
      {"empty", ""},
      {"blanks", "      "},
      {"cut before the uid", "   3: 0100007F:9C40 0200007F:1F90 01 00000000:00000000 00:00000000 00000000"},
      {"cut inside an address", "   3: 0100007F:9C40 0200"},
      {"address of 9 digits", "0: 10100007F:9C40 0200007F:1F90 01 0:0 0:0 0 5"},
      {"address of 16 digits", "0: 000000000100007F:9C40 000000000200007F:1F90 01 0:0 0:0 0 5"},
      {"address of 33 digits", "0: 00000000000000000FFFF00000100007F:9C40 0200007F:1F90 01 0:0 0:0 0 5"},
      {"ends of two lengths", "0: 0100007F:9C40 0000000000000000FFFF00000200007F:1F90 01 0:0 0:0 0 5"},
      {"port of 5 digits", "0: 0100007F:19C40 0200007F:1F90 01 0:0 0:0 0 5"},
      {"port of 3 digits", "0: 0100007F:C40 0200007F:1F90 01 0:0 0:0 0 5"},
      {"no port", "0: 0100007F 0200007F:1F90 01 0:0 0:0 0 5"},
      {"state of 3 digits", "0: 0100007F:9C40 0200007F:1F90 001 0:0 0:0 0 5"},
      {"queue of 17 digits", "0: 0100007F:9C40 0200007F:1F90 01 00000000000000000:0 0:0 0 5"},
      {"queue without its pair", "0: 0100007F:9C40 0200007F:1F90 01 0 0:0 0 5"},
      {"uid in hexadecimal", "0: 0100007F:9C40 0200007F:1F90 01 0:0 0:0 0 3E8"},
      {"uid -1", "0: 0100007F:9C40 0200007F:1F90 01 0:0 0:0 0 4294967295"},
      {"uid of 11 digits", "0: 0100007F:9C40 0200007F:1F90 01 0:0 0:0 0 10000000000"},
      {"negative uid", "0: 0100007F:9C40 0200007F:1F90 01 0:0 0:0 0 -5"},
      {"slot without its colon", "0 0100007F:9C40 0200007F:1F90 01 0:0 0:0 0 5"},
      {"slot of 11 digits", "12345678901: 0100007F:9C40 0200007F:1F90 01 0:0 0:0 0 5"},
      {"text glued to the uid", "0: 0100007F:9C40 0200007F:1F90 01 0:0 0:0 0 5x"},
      {"a long run of digits", "0: " + std::string(5000, '0')},
  };
  for (const NoEntry &c : no_entries) {
    qv_os::qv_tcp_entry e;
    EXPECT_EQ(parse(c.line, &e), 0) << c.name;
  }
}

// Fixture tables under a /proc root of the test's own: an entry whose line
// straddles the read buffer's end, an overlong line whose tail looks like an
// entry, a last line without its newline, and the IPv4-mapped form in tcp6.
TEST(TcpTable, OwnerIsFoundAcrossBufferEndsAndNeverInAnOverlongLine) {
  tavrix_test::TempDir tmp;
  ASSERT_EQ(mkdir((tmp / "net").c_str(), 0755), 0);
  auto entry = [](unsigned sl, unsigned lport, unsigned uid) {
    char line[200];
    snprintf(line, sizeof line,
             "%4u: 0100007F:%04X 0200007F:1F90 01 00000000:00000000 00:00000000 00000000 %5u        0 %u 1 "
             "0000000000000000 20 4 30 10 -1",
             sl, lport, uid, 1000 + sl);
    return std::string(line);
  };
  std::string header = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid\n";
  std::string table = header;
  unsigned sl = 0;
  size_t line_bytes = entry(0, 0, 0).size() + 1;
  for (; table.size() + line_bytes <= 8192 - 10; ++sl) table += entry(sl, 20000 + sl, 7) + "\n";
  ASSERT_GT(table.size() + line_bytes, 8192u);
  table += entry(sl++, 30001, 101) + "\n";  // across the first buffer's end
  table += std::string(20000, ' ') + entry(sl++, 30002, 102) + "\n";
  table += entry(sl++, 30003, 103);  // no newline
  ASSERT_TRUE(write_file(tmp / "net/tcp", table));
  ASSERT_TRUE(write_file(tmp / "net/tcp6", header + kTcp6Line + "\n"));
  std::string root = tmp.path();
  qv_os::qv_os_set_roots(root.c_str(), nullptr);
  struct Case {
    unsigned local_port;
    const char *remote;
    int found;
    unsigned uid;
  } cases[] = {
      {20000, "127.0.0.2", 1, 7},   {30001, "127.0.0.2", 1, 101}, {30002, "127.0.0.2", 0, 0},
      {30003, "127.0.0.2", 1, 103}, {30003, "127.0.0.3", 0, 0},   {0x9C41, "127.0.0.2", 1, 33},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.local_port);
    uid_t uid = 0;  // left alone when nothing matches
    EXPECT_EQ(qv_os::qv_os_tcp_owner(v4("127.0.0.1", c.local_port), v4(c.remote, 0x1F90), &uid), c.found);
    EXPECT_EQ(uid, c.uid);
  }
  // Without IPv6 there is no tcp6 table, which is no error; without tcp
  // there is nothing to search.
  ASSERT_EQ(unlink((tmp / "net/tcp6").c_str()), 0);
  uid_t uid;
  EXPECT_EQ(qv_os::qv_os_tcp_owner(v4("127.0.0.1", 0x9C41), v4("127.0.0.2", 0x1F90), &uid), 0);
  ASSERT_EQ(unlink((tmp / "net/tcp").c_str()), 0);
  errno = 0;
  EXPECT_EQ(qv_os::qv_os_tcp_owner(v4("127.0.0.1", 30001), v4("127.0.0.2", 0x1F90), &uid), -1);
  EXPECT_EQ(errno, ENOENT);
  qv_os::qv_os_set_roots(nullptr, nullptr);
}

// Real connections on loopback, from an IPv4 socket and from an IPv6 one to
// the IPv4-mapped address: the owner is this process's user.
TEST(TcpTable, OwnerOfRealLoopbackConnections) {
  int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(server, 0);
  sockaddr_in at = v4("127.0.0.1", 0);
  socklen_t len = sizeof at;
  ASSERT_EQ(bind(server, reinterpret_cast<sockaddr *>(&at), sizeof at), 0);
  ASSERT_EQ(listen(server, 4), 0);
  ASSERT_EQ(getsockname(server, reinterpret_cast<sockaddr *>(&at), &len), 0);
  for (int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family);
    int client = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    if (family == AF_INET) {
      ASSERT_EQ(connect(client, reinterpret_cast<sockaddr *>(&at), sizeof at), 0) << strerror(errno);
    } else {
      sockaddr_in6 to{};
      to.sin6_family = AF_INET6;
      to.sin6_port = at.sin_port;
      ASSERT_EQ(inet_pton(AF_INET6, "::ffff:127.0.0.1", &to.sin6_addr), 1);
      if (connect(client, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
        int err = errno;
        close(client);
        close(server);
        if (err == EAFNOSUPPORT || err == EADDRNOTAVAIL) GTEST_SKIP() << "no IPv6 here: " << strerror(err);
        FAIL() << strerror(err);
      }
    }
    int accepted = accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(accepted, 0);
    // The client's local end is the accepted socket's peer.
    sockaddr_in peer{};
    len = sizeof peer;
    ASSERT_EQ(getpeername(accepted, reinterpret_cast<sockaddr *>(&peer), &len), 0);
    uid_t uid = 99999;
    EXPECT_EQ(qv_os::qv_os_tcp_owner(peer, at, &uid), 1);
    EXPECT_EQ(uid, geteuid());
    close(accepted);
    close(client);
  }
  close(server);
}

}  // namespace

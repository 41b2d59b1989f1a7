// Socket tables driven from this process on real loopback sockets, with a
// stand-in for the daemon's harvest where the writer-word protocol matters.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "qv_socket.h"
#include "socket_support.h"

using namespace socket_test;

namespace {

TEST(SocketWriterWord, IncrementAndDecrementBounds) {
  struct Case {
    uint32_t start;
    int step;
    int result;
    uint32_t after;
  } cases[] = {
      {QV_SOCK_WRITER_BASE + 4095, 1, 0, QV_SOCK_WRITER_BASE + 4095},  // no 4096th writer
      {QV_SOCK_WRITER_BASE, -1, 0, QV_SOCK_WRITER_BASE},               // no writer to remove
      {QV_SOCK_WRITER_BASE + 1, -1, 1, QV_SOCK_WRITER_BASE},
      {QV_SOCK_WRITER_BASE + 5, 1, 1, QV_SOCK_WRITER_BASE + 6},
      {QV_SOCK_WRITER_BASE, 1, 1, QV_SOCK_WRITER_BASE + 1},
      {QV_SOCK_WRITER_CLAIMED, 1, 0, QV_SOCK_WRITER_CLAIMED},  // the daemon holds it
      {QV_SOCK_WRITER_CLAIMED, -1, 0, QV_SOCK_WRITER_CLAIMED},
      {0, 1, 0, 0},  // never a table
  };
  for (const auto &c : cases) {
    uint32_t w = c.start;
    EXPECT_EQ(qv_sock_writer_add(&w, c.step), c.result) << std::hex << c.start << " " << c.step;
    EXPECT_EQ(w, c.after) << std::hex << c.start << " " << c.step;
  }
  uint32_t w = QV_SOCK_WRITER_BASE + 1;
  EXPECT_EQ(qv_sock_writer_inc(&w), 1);
  EXPECT_EQ(qv_sock_writer_dec(&w), 1);
  EXPECT_EQ(w, QV_SOCK_WRITER_BASE + 1);
}

TEST(SocketBitmap, RangeIsBounded) {
  static uint64_t map[QV_SOCKLIST_WORDS];
  for (int sd : {0, 63, 64, 1023, 1500, 262143}) {
    qv_set_bit(sd, map);
    EXPECT_EQ(qv_test_bit(sd, map), 1) << sd;
    qv_clear_bit(sd, map);
    EXPECT_EQ(qv_test_bit(sd, map), 0) << sd;
  }
  for (int sd : {-1, 262144, 300000}) {
    qv_set_bit(sd, map);
    EXPECT_EQ(qv_test_bit(sd, map), 0) << sd;
  }
  for (uint64_t w : map) EXPECT_EQ(w, 0u);
}

class SocketTables : public ::testing::Test {
 protected:
  void SetUp() override {
    proc_ = make_process();
    ASSERT_NE(proc_, nullptr);
  }
  void TearDown() override {
    for (int fd : fds_) close(fd);
    stlv_cache_clean(1);
    qvi_sd_caches_clear();
  }
  int keep(int fd) {
    fds_.push_back(fd);
    return fd;
  }
  TrackProcess *proc_ = nullptr;
  std::vector<int> fds_;
};

// A server answers one request in three chunks 20 ms apart: one exchange,
// timed up to the third chunk; the roles come from the first traffic.
TEST_F(SocketTables, TcpRequestWithThreeResponseChunks) {
  int client, server, listener;
  ASSERT_TRUE(tcp_pair(&client, &server, &listener));
  keep(client), keep(server), keep(listener);

  TrackSocket *ls = add_sock(proc_, listener, VX_SOCK_NONE);
  ASSERT_NE(ls, nullptr);
  EXPECT_EQ(type(ls), (uint32_t)VX_SOCK_TCP);
  EXPECT_EQ(role(ls), (uint32_t)VX_SOCK_SERVER);
  EXPECT_TRUE(ls->flag & QV_SOCKF_LISTEN);

  char buf[256] = "GET / HTTP/1.0\r\n\r\n";
  ssize_t req = send(client, buf, 18, 0);
  ASSERT_EQ(req, 18);
  TrackSocket *cs = qv_socket_tx(proc_, client, req, nullptr);
  ssize_t got = recv(server, buf, sizeof buf, 0);
  ASSERT_EQ(got, 18);
  TrackSocket *ss = qv_socket_rx(proc_, server, got, nullptr);
  ASSERT_NE(cs, nullptr);
  ASSERT_NE(ss, nullptr);
  for (int chunk = 0; chunk < 3; chunk++) {
    if (chunk) usleep(20000);
    ASSERT_EQ(send(server, "0123456789", 10, 0), 10);
    qv_socket_tx(proc_, server, 10, nullptr);
  }
  int64_t total = 0;
  while (total < 30) {
    ssize_t n = recv(client, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    qv_socket_rx(proc_, client, n, nullptr);
    total += n;
  }

  EXPECT_EQ(role(ss), (uint32_t)VX_SOCK_SERVER);
  EXPECT_EQ(role(cs), (uint32_t)VX_SOCK_CLIENT);
  EXPECT_EQ(ss->num_resps, 1u);
  EXPECT_GE(ss->total_resp_time, 40000u);
  EXPECT_LE(ss->total_resp_time, 70000u);
  EXPECT_EQ(ss->sio.bytesRd, 18u);
  EXPECT_EQ(ss->sio.bytesWr, 30u);
  EXPECT_EQ(cs->sio.bytesWr, 18u);
  EXPECT_EQ(cs->sio.bytesRd, 30u);
  EXPECT_EQ(cs->num_resps, 1u);
  EXPECT_EQ(proc_->transactions.count, 1u);  // only server exchanges count
  EXPECT_EQ(proc_->transactions.tio.bytesWr, 48u);
  EXPECT_EQ(proc_->transactions.tio.bytesRd, 48u);
  EXPECT_EQ(proc_->transactions.send_num, 4u);
  EXPECT_TRUE(proc_->flags & QV_PROCF_HAS_SOCK);
  // Addresses of both ends, each the mirror of the other.
  EXPECT_EQ(ntohs(ss->sa.addr.in4.sin_port), port_of(listener));
  EXPECT_EQ(ss->pa.addr.in4.sin_port, cs->sa.addr.in4.sin_port);
  EXPECT_EQ(cs->pa.addr.in4.sin_port, ss->sa.addr.in4.sin_port);
  EXPECT_EQ(field(ss, QV_SOCKF_SAVER_MASK, QV_SOCKF_SAVER_SHIFT), (uint32_t)VX_SOCK_IPV4);
  EXPECT_EQ(field(ss, QV_SOCKF_PAVER_MASK, QV_SOCKF_PAVER_SHIFT), (uint32_t)VX_SOCK_IPV4);
  EXPECT_EQ(find_sock(proc_, server), ss);
  EXPECT_TRUE(qv_test_bit(server, g_socklist));

  closeSock(proc_, ss, server, 1);
  EXPECT_EQ(status(ss), (uint32_t)VX_SOCK_CLOSED);
  EXPECT_NE(ss->end_time.allbits[0], 0u);
  EXPECT_EQ(find_sock(proc_, server), nullptr);
}

// SO_TYPE with the Linux flag bits: nonblocking and close-on-exec sockets of
// both kinds and both families are told apart right.
TEST_F(SocketTables, KindAndFamilyOfEverySocket) {
  struct Case {
    int family, type;
    uint32_t want;
  } cases[] = {
      {AF_INET, SOCK_STREAM, VX_SOCK_TCP},
      {AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, VX_SOCK_UDP},
      {AF_INET6, SOCK_STREAM | SOCK_NONBLOCK, VX_SOCK_TCP},
      {AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, VX_SOCK_UDP},
  };
  for (const auto &c : cases) {
    int fd = keep(socket(c.family, c.type, 0));
    ASSERT_GE(fd, 0);
    if (c.family == AF_INET6) {
      struct sockaddr_in6 a = {};
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_loopback;
      if (bind(fd, (struct sockaddr *)&a, sizeof a) != 0) GTEST_SKIP() << "no IPv6 loopback";
    } else {
      struct sockaddr_in a = loopback();
      ASSERT_EQ(bind(fd, (struct sockaddr *)&a, sizeof a), 0);
    }
    TrackSocket *s = add_sock(proc_, fd, VX_SOCK_NONE);
    ASSERT_NE(s, nullptr) << c.family << "/" << c.type;
    EXPECT_EQ(type(s), c.want) << c.family << "/" << c.type;
    EXPECT_EQ(field(s, QV_SOCKF_SAVER_MASK, QV_SOCKF_SAVER_SHIFT),
              (uint32_t)(c.family == AF_INET6 ? VX_SOCK_IPV6 : VX_SOCK_IPV4));
    EXPECT_EQ(s->sa.addr.sa.sa_family, c.family);
  }
  int raw = keep(socket(AF_INET, SOCK_SEQPACKET, IPPROTO_SCTP));
  if (raw >= 0) {
    EXPECT_EQ(add_sock(proc_, raw, VX_SOCK_NONE), nullptr);
  }
  int file = keep(open("/dev/null", O_RDONLY));
  EXPECT_EQ(add_sock(proc_, file, VX_SOCK_NONE), nullptr);
}

// Sending to peer A, then B, then A again gives one master slot (bit 31)
// and three per-peer slots, the first two closed.
TEST_F(SocketTables, UdpPeersAThenBThenA) {
  int fd = keep(udp_socket()), a = keep(udp_socket()), b = keep(udp_socket());
  ASSERT_NE(add_sock(proc_, fd, VX_SOCK_NONE), nullptr);
  struct sockaddr_in pa = loopback(port_of(a)), pb = loopback(port_of(b));
  const struct sockaddr_in *peers[] = {&pa, &pb, &pa};
  std::vector<TrackSocket *> used;
  for (int i = 0; i < 3; i++) {
    ASSERT_EQ(sendto(fd, "ping!!", 4 + i, 0, (const struct sockaddr *)peers[i], sizeof pa), 4 + i);
    used.push_back(qv_socket_tx(proc_, fd, 4 + i, (const struct sockaddr *)peers[i]));
    ASSERT_NE(used.back(), nullptr);
  }
  auto tables = tables_of(proc_);
  ASSERT_EQ(tables.size(), 1u);
  int masters = 0, open_slots = 0, closed_slots = 0;
  for (auto &s : table(tables[0])->sockets) {
    if (s.sd == QV_SD_FREE) continue;
    if ((uint32_t)s.sd == ((uint32_t)fd | QV_SD_UDP_MASTER)) {
      masters++;
      EXPECT_EQ(role(&s), (uint32_t)VX_SOCK_CLIENT);
      EXPECT_EQ(s.sio.bytesWr, 0u);
      continue;
    }
    ASSERT_EQ(s.sd, fd);
    (status(&s) == VX_SOCK_OPEN ? open_slots : closed_slots)++;
  }
  EXPECT_EQ(masters, 1);
  EXPECT_EQ(open_slots, 1);
  EXPECT_EQ(closed_slots, 2);
  EXPECT_NE(used[0], used[1]);
  EXPECT_NE(used[1], used[2]);
  EXPECT_NE(used[0], used[2]);
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(used[i]->sio.bytesWr, (uint64_t)(4 + i)) << i;
    EXPECT_EQ(used[i]->pa.addr.in4.sin_port, peers[i]->sin_port) << i;
    EXPECT_EQ(role(used[i]), (uint32_t)VX_SOCK_CLIENT) << i;
  }
  EXPECT_EQ(find_sock(proc_, fd), used[2]);
  // The same peer again stays on its slot; a receive from it too.
  EXPECT_EQ(qv_socket_tx(proc_, fd, 1, (const struct sockaddr *)&pa), used[2]);
  EXPECT_EQ(qv_socket_rx(proc_, fd, 3, (const struct sockaddr *)&pa), used[2]);
  // Closing the descriptor closes its master too.
  closeSock(proc_, used[2], fd, 1);
  for (auto &s : table(tables[0])->sockets)
    if (s.sd != QV_SD_FREE) {
      EXPECT_EQ(status(&s), (uint32_t)VX_SOCK_CLOSED);
    }
}

// A socket talking to a new peer each time takes at most its budget of
// slots between two harvests; the traffic is still counted.
TEST_F(SocketTables, UdpPeerChurnIsBoundedBetweenHarvests) {
  int fd = keep(udp_socket());
  ASSERT_NE(add_sock(proc_, fd, VX_SOCK_NONE), nullptr);
  auto used_slots = [&] {
    int n = 0;
    for (VX_TLV_TYPE *r : tables_of(proc_))
      for (auto &s : table(r)->sockets) n += s.sd != QV_SD_FREE;
    return n;
  };
  uint64_t sent = 0;
  for (int i = 0; i < 500; i++) {
    struct sockaddr_in peer = loopback(20000 + i);
    ASSERT_NE(qv_socket_tx(proc_, fd, 10, (const struct sockaddr *)&peer), nullptr);
    sent += 10;
  }
  // Master, then one slot per budgeted peer.
  EXPECT_EQ(used_slots(), 1 + QV_SOCK_UDP_PEER_SLOTS);
  Harvest h;
  harvest_process(proc_, &h);
  uint64_t remaining = 0;
  for (VX_TLV_TYPE *r : tables_of(proc_))
    for (auto &s : table(r)->sockets) remaining += s.sio.bytesWr;
  EXPECT_EQ(h.bytes_wr + remaining, sent);
  EXPECT_EQ(proc_->transactions.tio.bytesWr, sent);
  // After the harvest the socket may take new peers again.
  struct sockaddr_in fresh = loopback(30000);
  TrackSocket *s = qv_socket_tx(proc_, fd, 1, (const struct sockaddr *)&fresh);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->pa.addr.in4.sin_port, fresh.sin_port);
}

// The 101st socket goes into a second table, and the first table's hold is
// released at that moment.
TEST_F(SocketTables, OneHundredFiftySocketsGiveASecondTable) {
  std::vector<TrackSocket *> slots;
  for (int i = 0; i < 150; i++) {
    int fd = keep(udp_socket());
    ASSERT_GE(fd, 0);
    slots.push_back(add_sock(proc_, fd, VX_SOCK_NONE));
    ASSERT_NE(slots.back(), nullptr) << i;
    if (i == 99) {
      auto t = tables_of(proc_);
      ASSERT_EQ(t.size(), 1u);
      EXPECT_EQ(writer_of(t[0]), QV_SOCK_WRITER_BASE + 1);  // still held
    }
  }
  auto t = tables_of(proc_);
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(writer_of(t[0]), QV_SOCK_WRITER_BASE);      // released
  EXPECT_EQ(writer_of(t[1]), QV_SOCK_WRITER_BASE + 1);  // the library's hold
  EXPECT_EQ(stlv_cache, t[1]);
  for (VX_TLV_TYPE *r : t) {
    EXPECT_TRUE(qv_atomic_load(&r->f) & QV_TLVF_ACTIVE);
    EXPECT_EQ(table(r)->count, (uint64_t)QV_SOCK_SLOTS);
  }
  for (int i = 0; i < 150; i++) EXPECT_EQ(find_sock(proc_, fds_[i]), slots[i]);
}

// A process cannot take more than its share of segment 'X' between two
// harvests; a harvest that frees its closed slots lets it go on.
TEST_F(SocketTables, TablesPerProcessAreBounded) {
  int fd = keep(udp_socket());
  int claimed = 0;
  while (claimed < QV_SOCK_MAX_TABLES * QV_SOCK_SLOTS + 50) {
    TrackSocket *s = add_sock(proc_, fd, VX_SOCK_NONE);
    if (!s) break;
    closeSock(proc_, s, fd, 0);
    claimed++;
  }
  EXPECT_EQ(claimed, QV_SOCK_MAX_TABLES * QV_SOCK_SLOTS);
  EXPECT_EQ(tables_of(proc_).size(), (size_t)QV_SOCK_MAX_TABLES);
  Harvest h;
  harvest_process(proc_, &h);
  // The last table was released when it filled, so every table goes.
  EXPECT_EQ(h.deleted, QV_SOCK_MAX_TABLES);
  EXPECT_NE(add_sock(proc_, fd, VX_SOCK_NONE), nullptr);
}

// Descriptors above the cache are found by searching the tables; those
// beyond the bitmap are never marked.
TEST_F(SocketTables, HighDescriptors) {
  int fd = keep(udp_socket());
  int high = dup2(fd, 1500);
  if (high != 1500) GTEST_SKIP() << "descriptor limit below 1501";
  keep(high);
  TrackSocket *s = add_sock(proc_, high, VX_SOCK_NONE);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(find_sock(proc_, 1500), s);
  EXPECT_TRUE(qv_test_bit(1500, g_socklist));
  EXPECT_EQ(qv_test_bit(300000, g_socklist), 0);
  closeSock(proc_, s, 1500, 1);
  EXPECT_EQ(find_sock(proc_, 1500), nullptr);
}

// The cached table pointer outlives the table: after the daemon deleted it
// and another process's table took its place, the next claim goes to a new
// table of this process, and the other table is left alone.
TEST_F(SocketTables, CachedTableSurvivesItsDeletion) {
  int fd = keep(udp_socket());
  TrackSocket *s = add_sock(proc_, fd, VX_SOCK_NONE);
  ASSERT_NE(s, nullptr);
  VX_TLV_TYPE *old = stlv_cache;
  ASSERT_NE(old, nullptr);
  closeSock(proc_, s, fd, 1);
  // The daemon: the hold was given up (as by a process that forked and
  // whose parent released it), the table claimed, harvested and deleted.
  ASSERT_EQ(qv_sock_writer_dec(&table(old)->flags.writer), 1);
  Harvest h;
  harvest_process(proc_, &h);
  EXPECT_EQ(h.deleted, 1);
  EXPECT_EQ(qv_atomic_load(&old->type), (uint64_t)VX_TLV_EMPTY);
  EXPECT_EQ(stlv_cache, old);  // the library does not know yet

  // Another process's table in the same place, open for writers.
  VX_TLV_TYPE *other = qvi_tlv_create(VX_TLV_SOCKETS, sizeof(TrackSocketExtended), nullptr, getpid() + 100000,
                                      1, 12345);
  ASSERT_EQ(other, old);
  table(other)->count = QV_SOCK_SLOTS;
  for (auto &slot : table(other)->sockets) slot.sd = QV_SD_FREE;
  table(other)->flags.writer = QV_SOCK_WRITER_BASE + 1;

  TrackSocket *n = add_sock(proc_, fd, VX_SOCK_NONE);
  ASSERT_NE(n, nullptr);
  for (auto &slot : table(other)->sockets) EXPECT_EQ(slot.sd, QV_SD_FREE);
  EXPECT_EQ(table(other)->flags.writer, QV_SOCK_WRITER_BASE + 1);
  auto mine = tables_of(proc_);
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_NE(mine[0], other);
  EXPECT_EQ(stlv_cache, mine[0]);
  EXPECT_EQ(find_sock(proc_, fd), n);
}

// Sockets and FIFOs already open when recording starts are registered with
// their kind, role and addresses.
TEST_F(SocketTables, SocketsOpenAtStartUp) {
  int client, server, listener;
  ASSERT_TRUE(tcp_pair(&client, &server, &listener));
  keep(client), keep(server), keep(listener);
  int udp = keep(udp_socket());
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  keep(pipefd[0]), keep(pipefd[1]);
  int unix_pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, unix_pair), 0);
  keep(unix_pair[0]), keep(unix_pair[1]);

  ASSERT_EQ(qv_os_add_socks_from_kernel(proc_, add_sock), 1);

  TrackSocket *l = find_sock(proc_, listener);
  ASSERT_NE(l, nullptr);
  EXPECT_TRUE(l->flag & QV_SOCKF_LISTEN);
  EXPECT_EQ(role(l), (uint32_t)VX_SOCK_SERVER);
  TrackSocket *c = find_sock(proc_, client);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(type(c), (uint32_t)VX_SOCK_TCP);
  EXPECT_EQ(ntohs(c->pa.addr.in4.sin_port), port_of(listener));
  TrackSocket *u = find_sock(proc_, udp);
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(type(u), (uint32_t)VX_SOCK_UDP);
  for (int fd : {pipefd[0], pipefd[1], unix_pair[0]}) {
    TrackSocket *p = find_sock(proc_, fd);
    ASSERT_NE(p, nullptr) << fd;
    EXPECT_TRUE(p->flag & QV_SOCKF_LOCAL) << fd;
    struct stat st;
    fstat(fd, &st);
    EXPECT_EQ(std::string(p->sa.saddr), std::to_string(st.st_ino)) << fd;
  }
  int file = keep(open("/dev/null", O_RDONLY));
  EXPECT_EQ(find_sock(proc_, file), nullptr);
  EXPECT_FALSE(qv_test_bit(file, g_socklist));
}

// A stand-in harvester claims, harvests, hands back and deletes tables
// while traffic runs and other threads open and close sockets. Nothing may
// crash, and for the one sending socket every byte is either harvested or
// still in its slot.
TEST_F(SocketTables, HarvestWhileTrafficRunsConservesCounts) {
  int client, server, listener;
  ASSERT_TRUE(tcp_pair(&client, &server, &listener));
  keep(client), keep(server), keep(listener);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> sent{0};
  Harvest h;

  std::thread drain([&] {
    char buf[65536];
    while (!stop.load()) {
      ssize_t n = recv(server, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) usleep(100);
    }
  });
  std::thread writer([&] {
    char buf[512] = {};
    for (int i = 0; i < 20000; i++) {
      ssize_t n = send(client, buf, 1 + i % 500, MSG_DONTWAIT);
      if (n <= 0) {
        usleep(50);
        continue;
      }
      if (qv_socket_tx(proc_, client, n, nullptr)) sent += (uint64_t)n;
    }
  });
  std::vector<std::thread> churn;
  for (int t = 0; t < 3; t++) {
    churn.emplace_back([&] {
      while (!stop.load()) {
        int fd = udp_socket();
        TrackSocket *s = add_sock(proc_, fd, VX_SOCK_NONE);
        if (s) closeSock(proc_, s, fd, 1);
        close(fd);
      }
    });
  }
  std::thread harvester([&] {
    while (!stop.load()) {
      harvest_process(proc_, &h);
      usleep(200);
    }
  });

  writer.join();
  stop = true;
  for (auto &t : churn) t.join();
  harvester.join();
  drain.join();
  harvest_process(proc_, &h);

  TrackSocket *s = find_sock(proc_, client);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(h.bytes_wr + s->sio.bytesWr, sent.load());
  EXPECT_GT(h.deleted, 0);   // tables did come and go
  EXPECT_GT(h.freed, 100);   // closed slots were freed
}

}  // namespace

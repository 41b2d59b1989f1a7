// Socket tables driven from this process on real loopback sockets, with a
// stand-in for the daemon's harvest where the writer-word protocol matters.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "qv_socket.h"
#include "qv_timer.h"
#include "socket_support.h"
#include "test_support.h"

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
  // The library's own clicks before the request and after the third chunk
  // bound the response time it may report.
  ticks rx_before, last_after = 0;
  qv_timer_click(&rx_before);
  TrackSocket *ss = qv_socket_rx(proc_, server, got, nullptr);
  ASSERT_NE(cs, nullptr);
  ASSERT_NE(ss, nullptr);
  for (int chunk = 0; chunk < 3; chunk++) {
    if (chunk) usleep(20000);
    ASSERT_EQ(send(server, "0123456789", 10, 0), 10);
    qv_socket_tx(proc_, server, 10, nullptr);
    qv_timer_click(&last_after);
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
  // Timed up to the third chunk: both 20 ms pauses, and no more than the
  // request-to-third-chunk span measured here. Unloaded, that span is under
  // 70 ms; a loaded machine may oversleep the pauses, and the exchange then
  // really lasts longer.
  EXPECT_GE(ss->total_resp_time, 40000u);
  EXPECT_LE(ss->total_resp_time, qv_timer_diff(rx_before, last_after));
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
  // Each build writes the start time in its own timeval form.
  if (sizeof(long) == 8) {
    EXPECT_GT(ss->start_time.w64.tv_sec, 1600000000);
    EXPECT_LT(ss->start_time.w64.tv_usec, 1000000);
  } else {
    EXPECT_GT(ss->start_time.w32.tv_sec, 1600000000);
    EXPECT_LT(ss->start_time.w32.tv_usec, 1000000);
    EXPECT_EQ(ss->start_time.w32.pad297, 0u);
    EXPECT_EQ(ss->start_time.w32.pad299, 0u);
  }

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
  if (raw >= 0) { EXPECT_EQ(add_sock(proc_, raw, VX_SOCK_NONE), nullptr); }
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
  int masters = 0, open_slots = 0, closed_slots = 0;
  for (TrackSocket *sp : slots_of(proc_)) {
    TrackSocket &s = *sp;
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
  for (TrackSocket *s : slots_of(proc_))
    if (s->sd != QV_SD_FREE) { EXPECT_EQ(status(s), (uint32_t)VX_SOCK_CLOSED); }
}

// A socket talking to a new peer each time takes at most its budget of
// slots between two harvests; the traffic is still counted.
TEST_F(SocketTables, UdpPeerChurnIsBoundedBetweenHarvests) {
  int fd = keep(udp_socket());
  ASSERT_NE(add_sock(proc_, fd, VX_SOCK_NONE), nullptr);
  auto used_slots = [&] {
    int n = 0;
    for (VX_TLV_TYPE *r : tables_of(proc_))
      for (auto &s : slots_of(r)) n += s.sd != QV_SD_FREE;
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
    for (auto &s : slots_of(r)) remaining += s.sio.bytesWr;
  EXPECT_EQ(h.bytes_wr + remaining, sent);
  EXPECT_EQ(proc_->transactions.tio.bytesWr, sent);
  // After the harvest the socket may take new peers again.
  struct sockaddr_in fresh = loopback(30000);
  TrackSocket *s = qv_socket_tx(proc_, fd, 1, (const struct sockaddr *)&fresh);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->pa.addr.in4.sin_port, fresh.sin_port);
}

// A process's first table has one slot; each further one holds three times
// the slots the process holds, up to the largest table, so 150 sockets take
// five tables. Each full table's hold is released when the next one comes.
TEST_F(SocketTables, TablesGrowWithTheSlotsHeld) {
  const uint64_t sizes[] = {1, 3, 12, 48, QV_SOCK_SLOTS_MAX};
  std::vector<TrackSocket *> slots;
  for (int i = 0; i < 150; i++) {
    int fd = keep(udp_socket());
    ASSERT_GE(fd, 0);
    slots.push_back(add_sock(proc_, fd, VX_SOCK_NONE));
    ASSERT_NE(slots.back(), nullptr) << i;
    if (i == 0) {
      auto t = tables_of(proc_);
      ASSERT_EQ(t.size(), 1u);
      EXPECT_EQ(writer_of(t[0]), QV_SOCK_WRITER_BASE + 1);  // still held
      EXPECT_EQ(t[0]->length, qv_sock_table_bytes(1));
    }
  }
  auto t = tables_of(proc_);
  ASSERT_EQ(t.size(), 5u);
  for (size_t k = 0; k < t.size(); k++) {
    EXPECT_TRUE(qv_atomic_load(&t[k]->f) & QV_TLVF_ACTIVE);
    EXPECT_EQ(table(t[k])->count, sizes[k]) << k;
    EXPECT_EQ(t[k]->length, qv_sock_table_bytes(sizes[k])) << k;
    // Released when full; the last is the library's hold.
    EXPECT_EQ(writer_of(t[k]), QV_SOCK_WRITER_BASE + (k + 1 == t.size() ? 1 : 0)) << k;
  }
  EXPECT_EQ(stlv_cache, t[4]);
  for (int i = 0; i < 150; i++) EXPECT_EQ(find_sock(proc_, fds_[i]), slots[i]);
}

// A process cannot take more than its share of segment 'X' between two
// harvests; a harvest that frees its closed slots lets it go on.
TEST_F(SocketTables, TablesPerProcessAreBounded) {
  int fd = keep(udp_socket());
  int bound = 0;
  for (int k = 0; k < QV_SOCK_MAX_TABLES; k++) bound += (int)qv_sock_next_slots((uint64_t)bound);
  EXPECT_EQ(bound, 1600);
  int claimed = 0;
  while (claimed < bound + 50) {
    TrackSocket *s = add_sock(proc_, fd, VX_SOCK_NONE);
    if (!s) break;
    closeSock(proc_, s, fd, 0);
    claimed++;
  }
  EXPECT_EQ(claimed, bound);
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
  VX_TLV_TYPE *other = qvi_tlv_create(VX_TLV_SOCKETS, qv_sock_table_bytes(1), nullptr, getpid() + 100000, 1, 12345);
  ASSERT_EQ(other, old);
  table(other)->count = 1;
  for (auto &slot : slots_of(other)) slot.sd = QV_SD_FREE;
  table(other)->flags.writer = QV_SOCK_WRITER_BASE + 1;

  TrackSocket *n = add_sock(proc_, fd, VX_SOCK_NONE);
  ASSERT_NE(n, nullptr);
  for (auto &slot : slots_of(other)) EXPECT_EQ(slot.sd, QV_SD_FREE);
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
  // One table made for all of them at once, not one slot and then more.
  auto t = tables_of(proc_);
  ASSERT_EQ(t.size(), 1u);
  EXPECT_GE(table(t[0])->count, 8u);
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
  // The traffic starts once every churn thread has closed a socket and the
  // harvester has made a pass, so all of them overlap it even when the
  // scheduler is slow to start them.
  std::atomic<int> churned{0}, harvests{0};
  std::thread writer([&] {
    tavrix_test::wait_until([&] { return churned.load() >= 3 && harvests.load() >= 1; }, 20);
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
      bool counted = false;
      while (!stop.load()) {
        int fd = udp_socket();
        TrackSocket *s = add_sock(proc_, fd, VX_SOCK_NONE);
        if (s) closeSock(proc_, s, fd, 1);
        close(fd);
        if (s && !counted) churned++, counted = true;
      }
    });
  }
  std::thread harvester([&] {
    while (!stop.load()) {
      harvest_process(proc_, &h);
      harvests++;
      usleep(200);
    }
  });

  writer.join();
  stop = true;
  for (auto &t : churn) t.join();
  harvester.join();
  drain.join();
  harvest_process(proc_, &h);
  EXPECT_EQ(churned.load(), 3) << "a churn thread never opened a socket";

  TrackSocket *s = find_sock(proc_, client);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(h.bytes_wr + s->sio.bytesWr, sent.load());
  // Closed slots were freed while the writer ran. Whether a whole table also
  // fell free during the run depends on scheduling (a loaded machine may
  // never need a second table), so deletion is checked by the tests that
  // force a second table.
  EXPECT_GT(h.freed, 0);
}

// ---------------------------------------------------------------------------
// The wrappers' socket steps, in the order a program makes its calls.

uint32_t method(const TrackSocket *s) { return field(s, QV_SOCKF_METHOD_MASK, QV_SOCKF_METHOD_SHIFT); }

// A connected client (blocking or in progress) is a client with its peer;
// its first receive is a response without a time and without an exchange.
TEST_F(SocketTables, ConnectMakesAClientWhoseFirstReceiveHasNoTime) {
  int listener = keep(socket(AF_INET, SOCK_STREAM, 0));
  struct sockaddr_in a = loopback();
  ASSERT_EQ(bind(listener, (struct sockaddr *)&a, sizeof a), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  qvi_rec_listen(proc_, listener);
  a = loopback(port_of(listener));
  for (bool nonblocking : {false, true}) {
    int fd = keep(socket(AF_INET, SOCK_STREAM | (nonblocking ? SOCK_NONBLOCK : 0), 0));
    qvi_rec_socket(proc_, fd, AF_INET, SOCK_STREAM | (nonblocking ? SOCK_NONBLOCK : 0));
    int r = connect(fd, (struct sockaddr *)&a, sizeof a);
    ASSERT_TRUE(r == 0 || errno == EINPROGRESS);
    qvi_rec_connect(proc_, fd, (struct sockaddr *)&a);
    TrackSocket *c = find_sock(proc_, fd);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(role(c), (uint32_t)VX_SOCK_CLIENT) << nonblocking;
    EXPECT_EQ(method(c), (uint32_t)VX_SOCK_CONNECT) << nonblocking;
    EXPECT_EQ(c->pa.addr.in4.sin_port, a.sin_port) << nonblocking;

    struct sockaddr_in peer;
    socklen_t plen = sizeof peer;
    int srv = keep(accept(listener, (struct sockaddr *)&peer, &plen));
    ASSERT_GE(srv, 0);
    qvi_rec_accept(proc_, srv, (struct sockaddr *)&peer);
    TrackSocket *s = find_sock(proc_, srv);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(role(s), (uint32_t)VX_SOCK_SERVER);
    EXPECT_EQ(method(s), (uint32_t)VX_SOCK_BIND_ACCEPT);
    EXPECT_EQ(s->pa.addr.in4.sin_port, peer.sin_port);
    EXPECT_TRUE(qv_sock_addr_defined(&c->sa)) << "local end known after connect";

    ASSERT_EQ(send(srv, "hello", 5, 0), 5);
    qvi_rec_sock_tx(proc_, srv, 5, nullptr);
    char buf[8];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && nonblocking) {
      pollfd ready = {fd, POLLIN, 0};
      ASSERT_EQ(poll(&ready, 1, 60000), 1);
      n = recv(fd, buf, sizeof buf, 0);
    }
    ASSERT_EQ(n, 5);
    qvi_rec_sock_rx(proc_, fd, n, nullptr);
    EXPECT_EQ(c->num_resps, 0u);
    EXPECT_EQ(c->total_resp_time, 0u);
    EXPECT_EQ(c->sio.bytesRd, 5u);
    EXPECT_NE(c->start_resp, 0u);
  }
  TrackSocket *l = find_sock(proc_, listener);
  ASSERT_NE(l, nullptr);
  EXPECT_TRUE(l->flag & QV_SOCKF_LISTEN);
  EXPECT_EQ(role(l), (uint32_t)VX_SOCK_SERVER);
}

TEST_F(SocketTables, BindMakesAUdpServerWithItsAddress) {
  struct Case {
    int port;  // 0: the kernel chooses
  } cases[] = {{0}, {-1}};
  for (const auto &c : cases) {
    int fd = keep(socket(AF_INET, SOCK_DGRAM, 0));
    qvi_rec_socket(proc_, fd, AF_INET, SOCK_DGRAM);
    struct sockaddr_in a = loopback();
    if (c.port < 0) {
      // A fixed port: take a free one first.
      int probe = udp_socket();
      a = loopback(port_of(probe));
      close(probe);
    }
    ASSERT_EQ(bind(fd, (struct sockaddr *)&a, sizeof a), 0);
    qvi_rec_bind(proc_, fd, (struct sockaddr *)&a);
    TrackSocket *s = find_sock(proc_, fd);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(type(s), (uint32_t)VX_SOCK_UDP);
    EXPECT_EQ(role(s), (uint32_t)VX_SOCK_SERVER);
    EXPECT_EQ(method(s), (uint32_t)VX_SOCK_BIND_ACCEPT);
    EXPECT_EQ(ntohs(s->sa.addr.in4.sin_port), port_of(fd));
    // A receive from a client makes a per-peer server slot; the master is a
    // server too (bound).
    int client = keep(udp_socket());
    struct sockaddr_in from = loopback(port_of(client));
    TrackSocket *p = qv_socket_rx(proc_, fd, 8, (struct sockaddr *)&from);
    ASSERT_NE(p, nullptr);
    EXPECT_NE(p, s);
    EXPECT_EQ(role(p), (uint32_t)VX_SOCK_SERVER);
    EXPECT_EQ(role(s), (uint32_t)VX_SOCK_SERVER);
    EXPECT_EQ((uint32_t)s->sd, (uint32_t)fd | QV_SD_UDP_MASTER);
  }
}

// A descriptor closed behind the library's back and handed out again by
// socket(): the old slot is closed by the library.
TEST_F(SocketTables, ReusedDescriptorClosesTheOldSlot) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  qvi_rec_socket(proc_, fd, AF_INET, SOCK_DGRAM);
  TrackSocket *old = find_sock(proc_, fd);
  ASSERT_NE(old, nullptr);
  close(fd);
  int again = keep(socket(AF_INET, SOCK_STREAM, 0));
  ASSERT_EQ(again, fd);
  qvi_rec_socket(proc_, again, AF_INET, SOCK_STREAM);
  EXPECT_EQ(status(old), (uint32_t)VX_SOCK_CLOSED);
  EXPECT_TRUE(old->flag & QV_SOCKF_IMPLICITCLOSE);
  TrackSocket *now = find_sock(proc_, again);
  ASSERT_NE(now, nullptr);
  EXPECT_NE(now, old);
  EXPECT_EQ(type(now), (uint32_t)VX_SOCK_TCP);

  int u[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, u), 0);
  keep(u[0]), keep(u[1]);
  qvi_rec_socket(proc_, u[0], AF_UNIX, SOCK_DGRAM);
  TrackSocket *local = find_sock(proc_, u[0]);
  ASSERT_NE(local, nullptr);
  EXPECT_TRUE(local->flag & QV_SOCKF_LOCAL);
  EXPECT_NE(local->sa.saddr[0], 0);
}

// dup2 of a UDP socket with a master gives the new descriptor a slot of its
// own and a master of its own; closing each closes only its own slots.
TEST_F(SocketTables, DupOfAUdpSocketAndClose) {
  int fd = keep(udp_socket()), peer = keep(udp_socket());
  qvi_rec_socket(proc_, fd, AF_INET, SOCK_DGRAM);
  struct sockaddr_in to = loopback(port_of(peer));
  TrackSocket *per_peer = qv_socket_tx(proc_, fd, 3, (struct sockaddr *)&to);
  ASSERT_NE(per_peer, nullptr);
  TrackSocket *master = qv_sock_udp_master(proc_, fd, 0);
  ASSERT_NE(master, nullptr);

  int nfd = dup2(fd, 200);
  ASSERT_EQ(nfd, 200);
  keep(nfd);
  qvi_rec_sock_dup(proc_, fd, nfd);
  TrackSocket *dup_slot = find_sock(proc_, nfd);
  TrackSocket *dup_master = qv_sock_udp_master(proc_, nfd, 0);
  ASSERT_NE(dup_slot, nullptr);
  ASSERT_NE(dup_master, nullptr);
  EXPECT_EQ(type(dup_slot), (uint32_t)VX_SOCK_UDP);
  EXPECT_EQ(dup_slot->pa.addr.in4.sin_port, to.sin_port);
  EXPECT_EQ((uint32_t)dup_master->sd, 200u | QV_SD_UDP_MASTER);
  EXPECT_TRUE(qvi_rec_is_socket(nfd));

  // dup2 onto a tracked socket closes what it held first.
  int other = keep(udp_socket());
  qvi_rec_socket(proc_, other, AF_INET, SOCK_DGRAM);
  TrackSocket *other_slot = find_sock(proc_, other);
  ASSERT_EQ(dup2(fd, other), other);
  qvi_rec_sock_dup(proc_, fd, other);
  EXPECT_EQ(status(other_slot), (uint32_t)VX_SOCK_CLOSED);
  EXPECT_NE(find_sock(proc_, other), other_slot);

  qvi_rec_sock_close(proc_, nfd);
  EXPECT_FALSE(qvi_rec_is_socket(nfd));
  EXPECT_EQ(status(dup_slot), (uint32_t)VX_SOCK_CLOSED);
  EXPECT_EQ(status(dup_master), (uint32_t)VX_SOCK_CLOSED);
  EXPECT_EQ(status(per_peer), (uint32_t)VX_SOCK_OPEN);
  EXPECT_EQ(status(master), (uint32_t)VX_SOCK_OPEN);
  qvi_rec_sock_close(proc_, fd);
  EXPECT_EQ(status(per_peer), (uint32_t)VX_SOCK_CLOSED);
  EXPECT_EQ(status(master), (uint32_t)VX_SOCK_CLOSED);

  // A file descriptor is not a socket: duplicating it gives no slot.
  int file = keep(open("/dev/null", O_RDONLY));
  ASSERT_EQ(dup2(file, 201), 201);
  keep(201);
  qvi_rec_sock_dup(proc_, file, 201);
  EXPECT_EQ(find_sock(proc_, 201), nullptr);
}

// Clearing the caches (a forked child's step, the exit's) skips the UDP
// cache until something was stored there: each step that stores a master
// must say so, or a child would keep its parent's masters.
TEST_F(SocketTables, CacheClearingReachesEveryCachedUdpMaster) {
  int fd = keep(udp_socket()), peer = keep(udp_socket());
  qvi_rec_socket(proc_, fd, AF_INET, SOCK_DGRAM);
  struct sockaddr_in to = loopback(port_of(peer));
  // As in a process that has cached none yet.
  qvi_sd_caches_clear();
  qv_sd_udp_cache_used = 0;
  ASSERT_NE(qv_socket_tx(proc_, fd, 3, (struct sockaddr *)&to), nullptr);
  ASSERT_NE(qv_sd_udp_cache[fd], nullptr);
  qvi_sd_caches_clear();
  EXPECT_EQ(qv_sd_udp_cache[fd], nullptr);

  // A master cached by a dup of a socket.
  int other = keep(udp_socket());
  qvi_rec_socket(proc_, other, AF_INET, SOCK_DGRAM);
  ASSERT_NE(qv_socket_tx(proc_, other, 3, (struct sockaddr *)&to), nullptr);
  qv_sd_udp_cache_used = 0;
  int nfd = dup2(other, 202);
  ASSERT_EQ(nfd, 202);
  keep(nfd);
  qvi_rec_sock_dup(proc_, other, nfd);
  ASSERT_NE(qv_sd_udp_cache[nfd], nullptr);
  qvi_sd_caches_clear();
  EXPECT_EQ(qv_sd_udp_cache[nfd], nullptr);
}

// Recording switched off: every open slot of the process is closed and
// marked as closed by the library.
TEST_F(SocketTables, SwitchOffClosesEverySlot) {
  int client, server, listener;
  ASSERT_TRUE(tcp_pair(&client, &server, &listener));
  keep(client), keep(server), keep(listener);
  ASSERT_EQ(qv_os_add_socks_from_kernel(proc_, add_sock), 1);
  qvi_close_process_sockets(proc_);
  int open_slots = 0, closed = 0;
  for (VX_TLV_TYPE *r : tables_of(proc_))
    for (auto &s : slots_of(r)) {
      if (s.sd == QV_SD_FREE) continue;
      open_slots += status(&s) == VX_SOCK_OPEN;
      closed += status(&s) == VX_SOCK_CLOSED && (s.flag & QV_SOCKF_IMPLICITCLOSE);
    }
  EXPECT_EQ(open_slots, 0);
  EXPECT_GE(closed, 3);
}

// A step that interrupted another on the same thread (a signal handler)
// creates no table, since the allocator may write to the log; it still uses
// the table the process already has.
TEST_F(SocketTables, NestedStepCreatesNoTable) {
  int fd = keep(udp_socket());
  {
    qvi_sock_step outer;
    qvi_sock_step inner;
    EXPECT_TRUE(qvi_sock_step_nested());
    EXPECT_EQ(add_sock(proc_, fd, VX_SOCK_NONE), nullptr);
    EXPECT_TRUE(tables_of(proc_).empty());
  }
  EXPECT_FALSE(qvi_sock_step_nested());
  // The one-slot first table, then a second one with room to spare.
  ASSERT_NE(add_sock(proc_, fd, VX_SOCK_NONE), nullptr);
  ASSERT_NE(add_sock(proc_, keep(udp_socket()), VX_SOCK_NONE), nullptr);
  ASSERT_EQ(tables_of(proc_).size(), 2u);
  int other = keep(udp_socket());
  qvi_sock_step outer;
  qvi_sock_step inner;
  EXPECT_NE(add_sock(proc_, other, VX_SOCK_NONE), nullptr);
  EXPECT_EQ(tables_of(proc_).size(), 2u);
}

}  // namespace

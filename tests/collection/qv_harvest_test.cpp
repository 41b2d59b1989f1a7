// Harvest of socket and file-name tables, on records built on the heap.
#include "qv_harvest.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "harvest_support.h"
#include "qv_config.h"
#include "qv_log.h"
#include "qv_socket_filter.h"

using namespace agent_utils;

using namespace harvest_test;

namespace {

// Sends every log line into lines for as long as the object lives. The destructor clears the sink
// so that later logging does not write into a destroyed vector. has() matches a substring anywhere
// in any captured line.
struct LogCapture {
  std::vector<std::string> lines;
  LogCapture() {
    qv_log_set_test_sink([this](int, const std::string &t) { lines.push_back(t); });
  }
  ~LogCapture() { qv_log_set_test_sink(nullptr); }
  bool has(const std::string &part) const {
    for (const auto &l : lines)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
};

// pid 4242 is the pid the file-geometry messages expect ("for pid 4242"). is32 sets
// QV_PROCF_IS_32ON64, which makes the harvest read slot times in their 32-bit layout.
TrackProcess make_proc(bool is32 = false) {
  TrackProcess p{};
  p.id.pid = 4242;
  p.flags = is32 ? QV_PROCF_IS_32ON64 : 0;
  return p;
}

// ---------------------------------------------------------------------------
// Socket slots.

enum AddrKind { ADDR_IPV4, ADDR_ZERO_PORTS, ADDR_LOCAL };

// One socket slot state. The fields from rows on are expectations: rows is the number of
// transactions produced, open/type/role describe the first row, freed covers both the return value
// and the slot's sd, and counters_reset says whether the I/O and response counters must read zero
// afterwards.
struct SlotCase {
  const char *name;
  int32_t sd;
  SockFlags flag;
  AddrKind addr;
  bool process_ended;
  // expected
  int rows;
  uint8_t open;
  uint32_t type;
  uint32_t role;
  bool freed;
  bool counters_reset;
};

// sd values OR'ed with kMaster mark UDP master slots. The client one gives no row and is freed.
// The server one gives a row with role 1 and is kept, and its reported SD has the flag bits masked
// off by QV_SD_BITS.
const uint32_t kMaster = QV_SD_UDP_MASTER;
const SlotCase kSlotCases[] = {
    {"free", QV_SD_FREE, 0, ADDR_IPV4, false, 0, 0, 0, 0, true, false},
    {"udp_master_client", (int32_t)(5 | kMaster), flags_of(VX_SOCK_UDP, VX_SOCK_OPEN, VX_SOCK_CLIENT), ADDR_IPV4, false,
     0, 0, 0, 0, true, true},
    {"udp_master_server", (int32_t)(6 | kMaster),
     flags_of(VX_SOCK_UDP, VX_SOCK_OPEN, VX_SOCK_CLISER_UNKNOWN, VX_SOCK_BIND_ACCEPT), ADDR_IPV4, false, 1, 1, 0, 1,
     false, true},
    {"tcp_open_client", 7, flags_of(VX_SOCK_TCP, VX_SOCK_OPEN, VX_SOCK_CLIENT), ADDR_IPV4, false, 1, 1, 1, 0, false,
     true},
    {"tcp_closed_server", 8, flags_of(VX_SOCK_TCP, VX_SOCK_CLOSED, VX_SOCK_SERVER), ADDR_IPV4, false, 1, 0, 1, 1, true,
     true},
    {"udp_role_unknown", 9, flags_of(VX_SOCK_UDP, VX_SOCK_OPEN, VX_SOCK_CLISER_UNKNOWN, VX_SOCK_CONNECT), ADDR_IPV4,
     false, 1, 1, 0, 2, false, true},
    {"both_ports_0_open", 10, flags_of(VX_SOCK_TCP, VX_SOCK_OPEN, VX_SOCK_CLIENT), ADDR_ZERO_PORTS, false, 0, 0, 0, 0,
     false, true},
    {"both_ports_0_closed", 11, flags_of(VX_SOCK_TCP, VX_SOCK_CLOSED, VX_SOCK_CLIENT), ADDR_ZERO_PORTS, false, 0, 0, 0,
     0, true, true},
    {"unix_open", 12, flags_of(VX_SOCK_TCP, VX_SOCK_OPEN, VX_SOCK_CLIENT, 0, QV_SOCKF_LOCAL), ADDR_LOCAL, false, 1, 1,
     1, 0, false, true},
    {"fifo_closed", 13, flags_of(VX_SOCK_NONE, VX_SOCK_CLOSED, VX_SOCK_CLIENT, 0, QV_SOCKF_LOCAL), ADDR_LOCAL, false, 1,
     0, 3, 0, true, true},
    {"open_of_ended_process", 14, flags_of(VX_SOCK_TCP, VX_SOCK_OPEN, VX_SOCK_SERVER), ADDR_IPV4, true, 1, 0, 1, 1,
     true, true},
    {"status_unset", 15, flags_of(VX_SOCK_TCP, 0, VX_SOCK_CLIENT), ADDR_IPV4, false, 0, 0, 0, 0, false, false},
};

// Lets gtest print a failing parameter by its name instead of dumping the struct's bytes.
void PrintTo(const SlotCase &c, std::ostream *os) { *os << c.name; }

class SlotStates : public testing::TestWithParam<SlotCase> {};

TEST_P(SlotStates, RowAndSlotAfterHarvest) {
  const SlotCase &c = GetParam();
  // Only slot 3 is filled. The case expects all_free to equal this slot's freed state, so the
  // other slots must be free as make_sock_record leaves them.
  record_ptr rec = make_sock_record();
  TrackSocket *s = &sock_table(rec.get())->sockets[3];
  s->sd = c.sd;
  s->flag = c.flag;
  // ADDR_ZERO_PORTS writes no address at all, so both ports stay zero. Those cases expect no row,
  // and the closed one is freed anyway.
  if (c.addr == ADDR_IPV4) {
    set_ipv4(&s->sa, "192.0.2.1", 40000);
    set_ipv4(&s->pa, "192.0.2.2", 80);
  } else if (c.addr == ADDR_LOCAL) {
    // For a local socket, the byte where an IPv4 port would sit is non-zero. The expected ports of
    // 0 therefore prove the port is not read from here. saddr carries the inode as decimal text
    // and must come back as Inode 123456.
    s->sa.addr.sa.sa_family = AF_UNIX;
    s->sa.addr.raw[2] = 'x';  // path bytes, not a port
    std::strcpy(s->sa.saddr, "123456");
  }
  // Distinct values, so each row field can be traced to its counter. The same counters must then
  // read zero because the harvest takes them.
  s->sio.bytesRd = 100;
  s->sio.bytesWr = 200;
  s->num_resps = 3;
  s->total_resp_time = 900;
  // The row keeps only the low 32 bits: 0x100000077 becomes ThreadId 0x77.
  s->threadID = 0x100000077ULL;
  set_time64(&s->start_time, 1700000000, 500000);
  // Only closed slots get an end time. An open slot's row must carry close_time 0 unless its
  // process has ended.
  if (qv_sockf_get(c.flag, QV_SOCKF_STATUS_MASK, QV_SOCKF_STATUS_SHIFT) == VX_SOCK_CLOSED)
    set_time64(&s->end_time, 1700000100, 250000);

  TrackProcess proc = make_proc();
  ProcessSnapshot snap;
  // When the process has ended, an open socket is reported closed (open 0, freed) with the process
  // ExitTime as its close_time.
  if (c.process_ended) {
    snap.running = 0;
    snap.ExitTime = win100ns(1700000200, 0);
  }
  // Returns whether every slot in the table is free after this harvest.
  bool all_free = qv_harvest_socks(snap, rec.get(), &proc);

  ASSERT_EQ((int)snap.transactions.size(), c.rows);
  EXPECT_EQ(all_free, c.freed);
  EXPECT_EQ(s->sd == QV_SD_FREE, c.freed);
  // Counters are reset for every case that was looked at, including the UDP master client that
  // gives no row. The "free" and "status_unset" cases leave them untouched.
  if (c.counters_reset) {
    EXPECT_EQ(s->sio.bytesRd, 0u);
    EXPECT_EQ(s->sio.bytesWr, 0u);
    EXPECT_EQ(s->num_resps, 0u);
    EXPECT_EQ(s->total_resp_time, 0u);
  }
  // The remaining checks read the first row, so cases without rows stop here.
  if (c.rows == 0) return;
  const TransactionSnapshot &t = snap.transactions[0];
  EXPECT_EQ(t.open, c.open);
  EXPECT_EQ(t.type, c.type);
  EXPECT_EQ(t.role, c.role);
  // The reported SD is the slot's sd taken as unsigned and masked with QV_SD_BITS.
  EXPECT_EQ(t.SD, (uint64_t)((uint32_t)c.sd & QV_SD_BITS));
  EXPECT_EQ(t.TransRead, 100u);
  EXPECT_EQ(t.TransSent, 200u);
  EXPECT_EQ(t.NumResponses, 3u);
  EXPECT_EQ(t.TotalResponseTime, 900u);
  EXPECT_EQ(t.ThreadId, 0x77u);
  EXPECT_EQ(t.accept_time, win100ns(1700000000, 500000));
  // close_time is chosen in this order: the process exit time if the process ended, otherwise the
  // slot's end time for a closed slot, otherwise 0.
  if (c.process_ended) EXPECT_EQ(t.close_time, win100ns(1700000200, 0));
  else if (!c.open) EXPECT_EQ(t.close_time, win100ns(1700000100, 250000));
  else EXPECT_EQ(t.close_time, 0u);
  // Local endpoints report no IP or ports, only local_endpoint 1 and the inode parsed from saddr.
  if (c.addr == ADDR_LOCAL) {
    EXPECT_EQ(t.local_endpoint, 1);
    EXPECT_EQ(t.Inode, 123456u);
    EXPECT_EQ(t.SockIP, "");
    EXPECT_EQ(t.SockPort, 0);
    EXPECT_EQ(t.PeerPort, 0);
  } else {
    EXPECT_EQ(t.local_endpoint, 0);
    EXPECT_EQ(t.SockIP, "192.0.2.1");
    EXPECT_EQ(t.PeerIP, "192.0.2.2");
    EXPECT_EQ(t.SockPort, 40000);
    EXPECT_EQ(t.PeerPort, 80);
    // A kept IPv4 slot has its saddr rewritten as dotted text and VX_SOCK_IPV4 recorded in its
    // saver field. Freed slots are not checked.
    if (!c.freed) {
      EXPECT_STREQ(s->sa.saddr, "192.0.2.1");
      EXPECT_EQ(qv_sockf_get(s->flag, QV_SOCKF_SAVER_MASK, QV_SOCKF_SAVER_SHIFT), (uint32_t)VX_SOCK_IPV4);
    }
  }
}

// The case name becomes the test name suffix, so every name must be letters, digits and
// underscores only.
INSTANTIATE_TEST_SUITE_P(Harvest, SlotStates, testing::ValuesIn(kSlotCases),
                         [](const testing::TestParamInfo<SlotCase> &i) { return std::string(i.param.name); });

// First harvest: the open slot reports 10 bytes sent. Then 5 more are written and the slot closes.
// The second row reports only the 5, because the first harvest took the 10, and the table is free.
// The third harvest finds nothing to report.
TEST(SocketHarvest, ClosedSlotReportedOnceThenTableFree) {
  record_ptr rec = make_sock_record();
  TrackSocket *s = &sock_table(rec.get())->sockets[0];
  s->sd = 3;
  s->flag = flags_of(VX_SOCK_TCP, VX_SOCK_OPEN, VX_SOCK_CLIENT);
  set_ipv4(&s->sa, "192.0.2.1", 40000);
  set_ipv4(&s->pa, "192.0.2.2", 80);
  set_time64(&s->start_time, 1700000000, 0);
  TrackProcess proc = make_proc();

  ProcessSnapshot a;
  s->sio.bytesWr = 10;
  EXPECT_FALSE(qv_harvest_socks(a, rec.get(), &proc));
  s->sio.bytesWr += 5;
  set_time64(&s->end_time, 1700000001, 0);
  // Changes only the status bits to closed; protocol and role bits stay as they were.
  qv_sock_flag_update(&s->flag, QV_SOCKF_STATUS_MASK, VX_SOCK_CLOSED << QV_SOCKF_STATUS_SHIFT);
  ProcessSnapshot b;
  EXPECT_TRUE(qv_harvest_socks(b, rec.get(), &proc));
  ProcessSnapshot c;
  EXPECT_TRUE(qv_harvest_socks(c, rec.get(), &proc));
  ASSERT_EQ(a.transactions.size(), 1u);
  ASSERT_EQ(b.transactions.size(), 1u);
  EXPECT_EQ(c.transactions.size(), 0u);
  EXPECT_EQ(a.transactions[0].TransSent, 10u);
  EXPECT_EQ(b.transactions[0].TransSent, 5u);
  EXPECT_EQ(b.transactions[0].open, 0);
}

// A 32-bit process stores its times in 32-bit form, and they must convert to the same win100ns
// values a 64-bit process would give.
TEST(SocketHarvest, ThirtyTwoBitTimesReadInTheirOwnForm) {
  record_ptr rec = make_sock_record();
  TrackSocket *s = &sock_table(rec.get())->sockets[0];
  s->sd = 3;
  s->flag = flags_of(VX_SOCK_TCP, VX_SOCK_CLOSED, VX_SOCK_CLIENT);
  set_ipv4(&s->sa, "192.0.2.1", 40000);
  set_ipv4(&s->pa, "192.0.2.2", 80);
  set_time32(&s->start_time, 1700000000, 123456);
  set_time32(&s->end_time, 1700000009, 7);
  TrackProcess p32 = make_proc(true);
  ProcessSnapshot snap;
  qv_harvest_socks(snap, rec.get(), &p32);
  ASSERT_EQ(snap.transactions.size(), 1u);
  EXPECT_EQ(snap.transactions[0].accept_time, win100ns(1700000000, 123456));
  EXPECT_EQ(snap.transactions[0].close_time, win100ns(1700000009, 7));
}

// Negative, zero, overflowing or out-of-range microsecond values (outside 0..999999) must all
// convert to 0, not to a wrapped time.
TEST(SocketHarvest, ImpossibleTimesAreZero) {
  TrackProcess p64 = make_proc();
  qv_shm_timeval t;
  const struct {
    int64_t sec, usec;
  } bad[] = {{-5, 0}, {0, 0}, {1700000000, 1000000}, {1700000000, -1}, {INT64_MAX, 0}};
  for (const auto &b : bad) {
    set_time64(&t, b.sec, b.usec);
    EXPECT_EQ(_socket_time_adjust(&p64, &t), 0u) << b.sec << "." << b.usec;
  }
}

// The peer regex drops the row, but the closed slot is still freed and the table reported free.
// The filters are reset at the end; EXPECT failures do not return early, so the reset always runs.
TEST(SocketHarvest, PeerFilterDropsRowButSlotIsStillHarvested) {
  agent_utils::qv_init_socket_filters([](const char *key) -> const char * {
    return std::string(key) == "BlockedPeerIP" ? "^198\\.51\\.100\\." : nullptr;
  });
  record_ptr rec = make_sock_record();
  TrackSocket *s = &sock_table(rec.get())->sockets[0];
  s->sd = 3;
  s->flag = flags_of(VX_SOCK_TCP, VX_SOCK_CLOSED, VX_SOCK_CLIENT);
  set_ipv4(&s->sa, "192.0.2.1", 40000);
  set_ipv4(&s->pa, "198.51.100.7", 80);
  s->sio.bytesWr = 9;
  TrackProcess proc = make_proc();
  ProcessSnapshot snap;
  EXPECT_TRUE(qv_harvest_socks(snap, rec.get(), &proc));
  EXPECT_TRUE(snap.transactions.empty());
  EXPECT_EQ(s->sd, QV_SD_FREE);
  agent_utils::qv_init_socket_filters([](const char *) -> const char * { return nullptr; });
}

// Only the idle base value can be claimed, and a claim turns it into CLAIMED. A library-held value
// (BASE + 1), an already claimed word and 0 are refused and left unchanged. Release succeeds once,
// CLAIMED back to BASE, and a second release is refused.
TEST(SocketHarvest, WriterWordClaims) {
  const struct {
    uint32_t before;
    bool claimed;
    uint32_t after;
  } cases[] = {
      {QV_SOCK_WRITER_BASE, true, QV_SOCK_WRITER_CLAIMED},
      {QV_SOCK_WRITER_BASE + 1, false, QV_SOCK_WRITER_BASE + 1},
      {QV_SOCK_WRITER_CLAIMED, false, QV_SOCK_WRITER_CLAIMED},
      {0, false, 0},
  };
  for (const auto &c : cases) {
    uint32_t w = c.before;
    EXPECT_EQ(qv_sock_writer_collector(&w), c.claimed) << std::hex << c.before;
    EXPECT_EQ(w, c.after);
    uint32_t f = c.before;
    EXPECT_EQ(qv_filename_writer_collector(&f), c.claimed);
  }
  uint32_t w = QV_SOCK_WRITER_CLAIMED;
  EXPECT_TRUE(qv_table_writer_release(&w));
  EXPECT_EQ(w, QV_SOCK_WRITER_BASE);
  EXPECT_FALSE(qv_table_writer_release(&w));
}

// Writers keep adding while harvests take the counters: nothing is lost or
// counted twice.
TEST(SocketHarvest, CountersConservedUnderConcurrentWriters) {
  // Four open slots with sd 10..13, so row.SD - 10 gives the index of the writer that owns each
  // slot.
  record_ptr rec = make_sock_record();
  TrackSocketExtended *t = sock_table(rec.get());
  const int kWriters = 4;
  for (int i = 0; i < kWriters; i++) {
    TrackSocket *s = &t->sockets[i];
    s->sd = 10 + i;
    s->flag = flags_of(VX_SOCK_TCP, VX_SOCK_OPEN, VX_SOCK_CLIENT);
    set_ipv4(&s->sa, "192.0.2.1", (uint16_t)(40000 + i));
    set_ipv4(&s->pa, "192.0.2.2", 80);
  }
  // Writers spin until go is set, so their adds overlap with the harvests that follow.
  std::atomic<bool> go{false};
  std::vector<uint64_t> sent(kWriters, 0), resps(kWriters, 0);
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; i++)
    writers.emplace_back([&, i] {
      // Seeded by index, so each writer adds a repeatable sequence of amounts from 1 to 1500.
      std::mt19937 rnd(i);
      while (!go.load()) std::this_thread::yield();
      TrackSocket *s = &t->sockets[i];
      for (int k = 0; k < 200000; k++) {
        uint64_t n = rnd() % 1500 + 1;
        // Atomic adds race with the harvest taking the counters. sent and resps have one element
        // per thread and are read only after join.
        __atomic_fetch_add(&s->sio.bytesWr, n, __ATOMIC_RELAXED);
        __atomic_fetch_add(&s->num_resps, 1u, __ATOMIC_RELAXED);
        sent[i] += n;
        resps[i]++;
      }
    });
  TrackProcess proc = make_proc();
  std::vector<uint64_t> got(kWriters, 0), got_resps(kWriters, 0);
  auto harvest = [&] {
    ProcessSnapshot snap;
    qv_harvest_socks(snap, rec.get(), &proc);
    for (const auto &row : snap.transactions) {
      got[row.SD - 10] += row.TransSent;
      got_resps[row.SD - 10] += row.NumResponses;
    }
  };
  go = true;
  // 2000 harvests run while the writers are active. The last harvest, after join, collects
  // whatever they added since.
  for (int k = 0; k < 2000; k++) harvest();
  for (auto &w : writers) w.join();
  harvest();
  // Equal totals mean every increment was taken exactly once, not lost and not counted twice.
  EXPECT_EQ(got, sent);
  EXPECT_EQ(got_resps, resps);
}

TEST(SocketHarvest, BadGeometryIsNeitherReadNorCleared) {
  LogCapture log;
  // A record 8 bytes short of a one-slot table is refused and logged as a socket table problem.
  record_ptr short_rec = make_record(VX_TLV_SOCKETS, qv_sock_table_bytes(1) - 8);
  TrackProcess proc = make_proc();
  ProcessSnapshot snap;
  EXPECT_FALSE(qv_harvest_socks(snap, short_rec.get(), &proc));
  EXPECT_TRUE(log.has("socket table"));

  // Slot counts the record cannot hold, or beyond the largest table.
  const struct {
    uint64_t slots, count;
    const char *text;
  } cases[] = {
      {100, 101, "Unexpected slot count 101"},
      {4, 5, "Unexpected slot count 5"},
      {QV_SOCK_SLOTS_MAX, QV_SOCK_SLOTS_MAX + 1, "Unexpected slot count 129"},
  };
  for (const auto &c : cases) {
    record_ptr rec = make_sock_record(c.slots);
    sock_table(rec.get())->count = c.count;
    // Slot 0 holds a closed socket that a real harvest would free. Its sd still reading 3 proves
    // the table was not touched.
    sock_table(rec.get())->sockets[0].sd = 3;
    sock_table(rec.get())->sockets[0].flag = flags_of(VX_SOCK_TCP, VX_SOCK_CLOSED, VX_SOCK_CLIENT);
    // snap is shared across cases; it staying empty shows that no case added rows.
    EXPECT_FALSE(qv_harvest_socks(snap, rec.get(), &proc)) << c.count;
    EXPECT_TRUE(log.has(c.text)) << c.count;
    EXPECT_EQ(sock_table(rec.get())->sockets[0].sd, 3);
    EXPECT_TRUE(snap.transactions.empty());
  }
}

// A table is free when all of its own slots are, however few it has; one
// still being set up (no count yet) is left alone without a complaint.
TEST(SocketHarvest, TablesOfEverySizeAreFreedWhenAllTheirSlotsAre) {
  TrackProcess proc = make_proc();
  // Uses the last slot of tables sized 1, 3 and QV_SOCK_SLOTS_MAX, so the harvest must walk
  // exactly to each table's own end.
  for (uint64_t slots : {(uint64_t)1, (uint64_t)3, (uint64_t)QV_SOCK_SLOTS_MAX}) {
    record_ptr rec = make_sock_record(slots);
    TrackSocket *last = &sock_table(rec.get())->sockets[slots - 1];
    last->sd = 3;
    last->flag = flags_of(VX_SOCK_TCP, VX_SOCK_OPEN, VX_SOCK_CLIENT);
    ProcessSnapshot snap;
    // An open last slot keeps the table busy (false). Once closed, it is freed and the table is
    // reported free.
    EXPECT_FALSE(qv_harvest_socks(snap, rec.get(), &proc)) << slots;
    last->flag = flags_of(VX_SOCK_TCP, VX_SOCK_CLOSED, VX_SOCK_CLIENT);
    EXPECT_TRUE(qv_harvest_socks(snap, rec.get(), &proc)) << slots;
    EXPECT_EQ(last->sd, QV_SD_FREE) << slots;
  }
  LogCapture log;
  record_ptr fresh = make_sock_record(1);
  // A count of 0 marks a table still being set up: it is not free, and no "Unexpected" message is
  // logged.
  sock_table(fresh.get())->count = 0;
  ProcessSnapshot snap;
  EXPECT_FALSE(qv_harvest_socks(snap, fresh.get(), &proc));
  EXPECT_FALSE(log.has("Unexpected"));
}

TEST(SocketHarvest, UnterminatedInodeTextStaysInsideTheSlot) {
  record_ptr rec = make_sock_record();
  // Slot 99 of the default table. Both address texts fill their whole buffer with no terminator,
  // and the harvest must still give exactly one local row.
  TrackSocket *s = &sock_table(rec.get())->sockets[99];
  s->sd = 3;
  s->flag = flags_of(VX_SOCK_TCP, VX_SOCK_OPEN, VX_SOCK_CLIENT, 0, QV_SOCKF_LOCAL);
  std::memset(s->sa.saddr, '7', sizeof s->sa.saddr);
  std::memset(s->pa.saddr, 'z', sizeof s->pa.saddr);
  TrackProcess proc = make_proc();
  ProcessSnapshot snap;
  qv_harvest_socks(snap, rec.get(), &proc);
  ASSERT_EQ(snap.transactions.size(), 1u);
  EXPECT_EQ(snap.transactions[0].local_endpoint, 1);
}

// ---------------------------------------------------------------------------
// File-name entries.

class FileHarvest : public testing::Test {
 protected:
  // Each test starts from reset config and monitor state, watching paths under "^/watched/".
  // TearDown resets both so that other suites see defaults.
  void SetUp() override {
    qv_config_reset_for_tests();
    qv_monitor_reset_for_tests();
    qv_monitor_config("^/watched/");
    qv_monitor_output_start();
  }
  void TearDown() override {
    qv_monitor_reset_for_tests();
    qv_config_reset_for_tests();
  }
};

// Entries that share one of these fd values are the source and destination halves of the same
// rename.
const VX_FileFD kRenameA = qv_ffd_make(7, 99, 1);
const VX_FileFD kRenameB = qv_ffd_make(8, 99, 1);

// 16 entries of 48 name bytes each. Rows come out in entry order, and entries under /watched/ go
// to monitored_files instead of files.
TEST_F(FileHarvest, EntryStatesRowsAndClearing) {
  record_ptr rec = make_fnames_record(16, 48);
  TrackFilesExtended_t *t = fnames_table(rec.get());
  set_entry(t, 1, qv_ffd_make(3, 0, 0), QV_FF_OPEN_READ | QV_FF_DATA_READ, "/data/a");
  set_entry(t, 2, qv_ffd_make(4, 0, 0), QV_FF_OPEN_WRITE | QV_FF_DATA_WRITTEN | QV_FF_CLOSED, "/data/b");
  // Must be skipped and left unchanged; its fd is checked after the harvest.
  set_entry(t, 3, 0x00000005FFFFFFFFULL, QV_FF_OPEN_READ, "/data/c");  // still being written
  set_entry(t, 4, qv_ffd_make(6, 0, 0), QV_FF_OPEN_WRITE | QV_FF_DATA_WRITTEN, "/watched/x");
  set_entry(t, 5, kRenameA, QV_FF_CLOSED | QV_FF_MOVE_SOURCE, "/watched/old");
  set_entry(t, 6, kRenameA, QV_FF_CLOSED | QV_FF_MOVE_DEST, "/data/new");
  // Rename B has no watched half, so it produces no row anywhere, but both halves are still freed.
  set_entry(t, 7, kRenameB, QV_FF_CLOSED | QV_FF_MOVE_SOURCE, "/data/p");
  set_entry(t, 8, kRenameB, QV_FF_CLOSED | QV_FF_MOVE_DEST, "/data/q");
  set_entry(t, 9, qv_ffd_make(0, 0, 0), QV_FF_CLOSED | QV_FF_DELETED, "/data/d");

  ProcessSnapshot snap;
  // false because entries 1, 3 and 4 stay open or unpublished.
  EXPECT_FALSE(qv_harvest_filenames(snap.files, rec.get(), true));
  qv_populate_file_monitor(snap);

  ASSERT_EQ(snap.files.size(), 3u);
  EXPECT_EQ(snap.files[0].name, "/data/a");
  EXPECT_EQ(snap.files[0].file_flags, QV_FILE_OPEN_READ | QV_FILE_DATA_READ);
  EXPECT_EQ(snap.files[1].name, "/data/b");
  EXPECT_EQ(snap.files[1].file_flags, QV_FILE_OPEN_WRITE | QV_FILE_DATA_WRITTEN | QV_FILE_CLOSED);
  EXPECT_EQ(snap.files[2].name, "/data/d");
  EXPECT_EQ(snap.files[2].file_flags, QV_FILE_CLOSED | QV_FILE_DELETED);

  ASSERT_EQ(snap.monitored_files.size(), 2u);
  EXPECT_EQ(snap.monitored_files[0].name, "/watched/x");
  EXPECT_EQ(snap.monitored_files[0].moved, 0);
  EXPECT_EQ(snap.monitored_files[1].moved, 1);
  EXPECT_EQ(snap.monitored_files[1].name, "/watched/old");
  EXPECT_EQ(snap.monitored_files[1].name2, "/data/new");

  // Closed, delete and rename entries are free again; the open ones lost
  // their read and written bits and carry their monitor decision.
  for (int i : {2, 5, 6, 7, 8, 9}) EXPECT_EQ(qv_fnames_entry(t, i)->fd, QV_FFD_FREE) << i;
  EXPECT_EQ(qv_fnames_entry(t, 1)->flag & (QV_FF_DATA_READ | QV_FF_DATA_WRITTEN), 0u);
  // The monitor decision is cached in the flag bits: 2 for the unwatched /data/a, 1 for the
  // watched /watched/x.
  EXPECT_EQ((qv_fnames_entry(t, 1)->flag & QV_FF_MONITOR_MASK) >> QV_FF_MONITOR_SHIFT, 2u);
  EXPECT_EQ((qv_fnames_entry(t, 4)->flag & QV_FF_MONITOR_MASK) >> QV_FF_MONITOR_SHIFT, 1u);
  EXPECT_EQ(qv_fnames_entry(t, 3)->fd, 0x00000005FFFFFFFFULL);

  // Next report: the open entries again, without data bits; once they are
  // closed and reported, the table is all free (the unpublished entry done).
  set_entry(t, 3, QV_FFD_FREE, 0, "");
  ProcessSnapshot next;
  EXPECT_FALSE(qv_harvest_filenames(next.files, rec.get(), true));
  qv_populate_file_monitor(next);
  ASSERT_EQ(next.files.size(), 2u);
  // Open entries are reported again with only their open bits. /watched/x has no new data, so it
  // gives no monitored row.
  EXPECT_EQ(next.files[0].file_flags, QV_FILE_OPEN_READ);
  EXPECT_EQ(next.files[1].file_flags, QV_FILE_OPEN_WRITE);
  EXPECT_TRUE(next.monitored_files.empty());
  // Once both remaining entries are closed, the harvest reports them and returns true for an
  // all-free table.
  __atomic_or_fetch(&qv_fnames_entry(t, 1)->flag, QV_FF_CLOSED, __ATOMIC_RELAXED);
  __atomic_or_fetch(&qv_fnames_entry(t, 4)->flag, QV_FF_CLOSED, __ATOMIC_RELAXED);
  ProcessSnapshot last;
  EXPECT_TRUE(qv_harvest_filenames(last.files, rec.get(), true));
  EXPECT_EQ(last.files.size(), 2u);
}

// The library writes a rename's source and destination one after the other;
// a harvest between the two still gives one rename row, one report later.
// A half whose partner never comes is dropped after that one report.
TEST_F(FileHarvest, RenameHalvesInDifferentReportsGiveOneRow) {
  record_ptr rec = make_fnames_record(4, 48);
  TrackFilesExtended_t *t = fnames_table(rec.get());
  set_entry(t, 0, kRenameA, QV_FF_CLOSED | QV_FF_MOVE_SOURCE, "/watched/old");
  set_entry(t, 1, kRenameB, QV_FF_CLOSED | QV_FF_MOVE_DEST, "/watched/orphan");
  ProcessSnapshot first;
  qv_harvest_filenames(first.files, rec.get(), true);
  qv_populate_file_monitor(first);
  EXPECT_TRUE(first.monitored_files.empty());
  // Neither half found a partner, so both are handed out to be carried into the next report.
  std::vector<qv_move_entry> pending = qv_harvest_take_unpaired_moves();
  ASSERT_EQ(pending.size(), 2u);

  set_entry(t, 2, kRenameA, QV_FF_CLOSED | QV_FF_MOVE_DEST, "/watched/new");
  ProcessSnapshot second;
  // The saved halves must be restored before harvesting, so that the new destination pairs with
  // the saved source.
  qv_harvest_restore_moves(std::move(pending));
  qv_harvest_filenames(second.files, rec.get(), true);
  qv_populate_file_monitor(second);
  ASSERT_EQ(second.monitored_files.size(), 1u);
  EXPECT_EQ(second.monitored_files[0].moved, 1);
  EXPECT_EQ(second.monitored_files[0].name, "/watched/old");
  EXPECT_EQ(second.monitored_files[0].name2, "/watched/new");
  EXPECT_TRUE(qv_harvest_take_unpaired_moves().empty()) << "the orphan half is carried once only";
}

TEST_F(FileHarvest, ReadOfWatchedFileIsMonitoredOnlyWithFileMonitorRead) {
  for (bool read_counts : {false, true}) {
    qv_config_modify([&](collect_config &c) { c.FileMonitorRead = read_counts; });
    record_ptr rec = make_fnames_record(2, 48);
    set_entry(fnames_table(rec.get()), 0, qv_ffd_make(3, 0, 0), QV_FF_OPEN_READ | QV_FF_DATA_READ, "/watched/r");
    ProcessSnapshot snap;
    qv_harvest_filenames(snap.files, rec.get(), true);
    qv_populate_file_monitor(snap);
    EXPECT_EQ(snap.monitored_files.size(), read_counts ? 1u : 0u);
    EXPECT_EQ(snap.files.size(), read_counts ? 0u : 1u);
  }
}

// The first pattern caches decision 2 (not monitored) for /other/w. Setting a new pattern and
// restarting output must make the harvest decide again, and the fresh written bit then gives one
// monitored row.
TEST_F(FileHarvest, NewPatternDecidesEveryEntryAgain) {
  record_ptr rec = make_fnames_record(2, 48);
  TrackFilesExtended_t *t = fnames_table(rec.get());
  set_entry(t, 0, qv_ffd_make(3, 0, 0), QV_FF_OPEN_WRITE | QV_FF_DATA_WRITTEN, "/other/w");
  ProcessSnapshot a;
  qv_harvest_filenames(a.files, rec.get(), true);
  EXPECT_EQ((qv_fnames_entry(t, 0)->flag & QV_FF_MONITOR_MASK) >> QV_FF_MONITOR_SHIFT, 2u);

  qv_monitor_config("^/other/");
  qv_monitor_output_start();
  __atomic_or_fetch(&qv_fnames_entry(t, 0)->flag, QV_FF_DATA_WRITTEN, __ATOMIC_RELAXED);
  ProcessSnapshot b;
  qv_harvest_filenames(b.files, rec.get(), true);
  qv_populate_file_monitor(b);
  EXPECT_EQ(b.monitored_files.size(), 1u);

  // An empty pattern, or one that does not compile or holds a
  // back-reference (unbounded matching time on a path a user picks),
  // monitors nothing.
  for (const char *text : {"", "(unclosed", "^/(o*)*\\1x"}) {
    // Each refused pattern leaves no compiled pattern, nothing monitored, and the entry decided as
    // 2 again.
    qv_monitor_config(text);
    qv_monitor_output_start();
    EXPECT_EQ(qv_monitor_pattern(), nullptr);
    __atomic_or_fetch(&qv_fnames_entry(t, 0)->flag, QV_FF_DATA_WRITTEN, __ATOMIC_RELAXED);
    ProcessSnapshot c;
    qv_harvest_filenames(c.files, rec.get(), true);
    qv_populate_file_monitor(c);
    EXPECT_TRUE(c.monitored_files.empty()) << text;
    EXPECT_EQ((qv_fnames_entry(t, 0)->flag & QV_FF_MONITOR_MASK) >> QV_FF_MONITOR_SHIFT, 2u);
  }
}

// count, size and shortfall shape the record; message must appear as a substring of the log.
struct GeometryCase {
  const char *name;
  uint64_t count, size, shortfall;
  const char *message;
};
// Counts 3, 0 and 128 and size 64 are refused. The last case keeps a good count and size but makes
// the record 16 bytes short.
const GeometryCase kGeometryCases[] = {
    {"count_3", 3, 48, 0, "Unexpected entrycount 3 while procesing files for pid 4242"},
    {"count_0", 0, 48, 0, "Unexpected entrycount 0"},
    {"count_128", 128, 48, 0, "Unexpected entrycount 128"},
    {"size_64", 8, 64, 0, "Unexpected entrysize 64 while procesing files for pid 4242"},
    {"short_record", 8, 48, 16, "Unexpected length"},
};

void PrintTo(const GeometryCase &c, std::ostream *os) { *os << c.name; }

class FileGeometry : public testing::TestWithParam<GeometryCase> {};

TEST_P(FileGeometry, RefusedWithoutTouchingTheTable) {
  const GeometryCase &c = GetParam();
  LogCapture log;
  record_ptr rec = make_fnames_record(c.count, c.size, c.shortfall);
  // Copying the payload before and after proves that no byte was written, including flag bits and
  // fds.
  std::vector<uint8_t> before(qv_tlv_payload(rec.get()), qv_tlv_payload(rec.get()) + rec->length);
  std::vector<FileSnapshot> rows;
  EXPECT_FALSE(qv_harvest_filenames(rows, rec.get(), true));
  EXPECT_TRUE(rows.empty());
  EXPECT_TRUE(log.has(c.message));
  std::vector<uint8_t> after(qv_tlv_payload(rec.get()), qv_tlv_payload(rec.get()) + rec->length);
  EXPECT_EQ(before, after);
}

INSTANTIATE_TEST_SUITE_P(Harvest, FileGeometry, testing::ValuesIn(kGeometryCases),
                         [](const testing::TestParamInfo<GeometryCase> &i) { return std::string(i.param.name); });

// Names fill all 48 bytes with no terminator. The open entry's name is cut at exactly 48 'A's, and
// the unpaired rename half adds no file row.
TEST_F(FileHarvest, UnterminatedNamesAreCutAtTheirSlot) {
  record_ptr rec = make_fnames_record(2, 48);
  TrackFilesExtended_t *t = fnames_table(rec.get());
  for (int i = 0; i < 2; i++) {
    FileEntryHdr *e = qv_fnames_entry(t, i);
    e->fd = i == 0 ? qv_ffd_make(3, 0, 0) : kRenameA;
    e->flag = i == 0 ? QV_FF_OPEN_READ : (QV_FF_CLOSED | QV_FF_MOVE_SOURCE);
    std::memset(qv_fnames_entry_name(e), 'A', 48);
  }
  ProcessSnapshot snap;
  qv_harvest_filenames(snap.files, rec.get(), true);
  qv_populate_file_monitor(snap);
  ASSERT_EQ(snap.files.size(), 1u);
  EXPECT_EQ(snap.files[0].name, std::string(48, 'A'));
}

// ---------------------------------------------------------------------------
// One table record: claimed, harvested, then deleted or handed back.

enum EntryState { ENTRY_NONE, ENTRY_OPEN, ENTRY_CLOSED };

// One table-record case. rows and deleted are the expected row count and whether the harvest freed
// the record.
const struct TableCase {
  const char *name;
  bool library_holds;  // the writer word is not the idle value
  EntryState entry;
  // expected
  size_t rows;
  bool deleted;
} kTableCases[] = {
    {"all free: deleted", false, ENTRY_NONE, 0, true},
    {"closed entry reported, freed, then deleted", false, ENTRY_CLOSED, 1, true},
    {"open entry: handed back", false, ENTRY_OPEN, 1, false},
    {"held by the library: harvested, kept", true, ENTRY_CLOSED, 1, false},
};

// Runs one case on a record; `writer` and `entry_free` read the table
// after a harvest that kept it.
template <class Harvest, class EntryFree>
void run_table_case(const TableCase &c, record_ptr rec, uint32_t *writer, uint32_t idle, Harvest harvest,
                    EntryFree entry_free) {
  // idle + 1 stands for the library holding the writer word, so the harvest may read the table but
  // must not delete it.
  uint32_t before = c.library_holds ? idle + 1 : idle;
  *writer = before;
  size_t rows = 0;
  bool deleted = harvest(rec.get(), &rows);
  EXPECT_EQ(deleted, c.deleted) << c.name;
  EXPECT_EQ(rows, c.rows) << c.name;
  if (deleted) {
    // The harvest already freed the memory, so ownership is dropped to keep record_ptr from
    // freeing it a second time.
    rec.release();  // freed by the harvest
    return;
  }
  // A kept record must have its writer word back at the value it had before: either released after
  // the claim, or never claimed.
  EXPECT_EQ(*writer, before) << c.name;  // handed back, or never taken
  // Closed entries are freed even in a kept table; only an open entry stays.
  EXPECT_EQ(entry_free(), c.entry != ENTRY_OPEN) << c.name;
}

TEST(TableRecord, SocketsClaimHarvestThenDeleteOrHandBack) {
  for (const TableCase &c : kTableCases) {
    record_ptr rec = make_sock_record(8);
    TrackSocketExtended *t = sock_table(rec.get());
    TrackSocket *s = &t->sockets[3];
    if (c.entry != ENTRY_NONE) {
      uint32_t status = c.entry == ENTRY_OPEN ? VX_SOCK_OPEN : VX_SOCK_CLOSED;
      s->sd = 5;
      s->flag = flags_of(VX_SOCK_TCP, status, VX_SOCK_CLIENT, VX_SOCK_CONNECT);
      set_ipv4(&s->sa, "192.0.2.1", 40000);
      set_ipv4(&s->pa, "192.0.2.2", 80);
      set_time64(&s->start_time, 1700000000, 0);
      if (c.entry == ENTRY_CLOSED) set_time64(&s->end_time, 1700000100, 0);
    }
    TrackProcess proc = make_proc();
    // An 8-slot table using slot 3, with the writer word inside the table's own flags.
    run_table_case(
        c, std::move(rec), &t->flags.writer, QV_SOCK_WRITER_BASE,
        [&](VX_TLV_TYPE *r, size_t *rows) {
          ProcessSnapshot snap;
          bool deleted = qv_harvest_socks_record(snap, r, &proc);
          *rows = snap.transactions.size();
          return deleted;
        },
        [&] { return s->sd == QV_SD_FREE; });
  }
}

TEST_F(FileHarvest, FileNamesClaimHarvestThenDeleteOrHandBack) {
  for (const TableCase &c : kTableCases) {
    record_ptr rec = make_fnames_record(4, 48);
    TrackFilesExtended_t *t = fnames_table(rec.get());
    if (c.entry != ENTRY_NONE)
      set_entry(t, 1, qv_ffd_make(3, 0, 0), QV_FF_OPEN_READ | (c.entry == ENTRY_CLOSED ? QV_FF_CLOSED : 0), "/data/a");
    run_table_case(
        c, std::move(rec), &t->flags.writer, QV_FNAMES_WRITER_BASE,
        [&](VX_TLV_TYPE *r, size_t *rows) {
          std::vector<FileSnapshot> files;
          bool deleted = qv_harvest_filenames_record(files, r);
          *rows = files.size();
          return deleted;
        },
        [&] { return qv_fnames_entry(t, 1)->fd == QV_FFD_FREE; });
  }
}

// Each flag maps to one output bit. Monitor decision bits are internal and map to nothing.
TEST(FileFlags, MappingTable) {
  const struct {
    FileFlags in;
    uint64_t out;
  } cases[] = {
      {QV_FF_OPEN_READ, 0x1},       {QV_FF_OPEN_WRITE, 0x2},    {QV_FF_OPEN_CREATE, 0x4},
      {QV_FF_OPEN_TRUNCATE, 0x8},   {QV_FF_OPEN_APPEND, 0x10},  {QV_FF_OPEN_EXCLUSIVE, 0x20},
      {QV_FF_DATA_READ, 0x40},      {QV_FF_DATA_WRITTEN, 0x80}, {QV_FF_CLOSED, 0x100},
      {QV_FF_DELETED, 0x400},       {QV_FF_MOVE_SOURCE, 0x800}, {QV_FF_MOVE_DEST, 0x1000},
      {QV_FF_OPEN_CLOEXEC, 0x4000}, {QV_FF_MONITOR_MASK, 0},
  };
  for (const auto &c : cases) EXPECT_EQ(qv_file_flags_map(c.in), c.out) << std::hex << c.in;
}

}  // namespace

// The detail-ring reader against rings written by a crafted writer: finished
// records become events (socket and file lines as written, SQL and URL
// records as formatted lines), unfinished ones wait, and a record that is
// short, runs past the head or the data area, or carries a bad marker or
// type empties the ring without a read outside it. Random damage (a torn
// lap) never makes it read outside the ring. The thread publishes what it
// read, also when it stops.
#include <arpa/inet.h>
#include <pthread.h>
#include <string.h>

#include <chrono>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "log_fixture.h"
#include "qv_detail_ring_reader.h"
#include "qv_details.h"
#include "qv_log_threads.h"
#include "qv_shm_utils.h"
#include "qv_time.h"

namespace {

using agent_utils::LogUploadFile;

// A ring in process memory, exactly one segment long (ASan sees any read
// beyond it), installed as qv_detailSeg[id].
class CraftedRing {
 public:
  explicit CraftedRing(int id) : id_(id), mem_(new uint64_t[QV_DETAIL_SEG_SIZE / 8]()) {
    seg_ = reinterpret_cast<detailSegType *>(mem_.get());
    seg_->u.reserved = QV_DETAIL_SEG_VERSION;
    seg_->maxOff = QV_DETAIL_MAX_OFF;
    __atomic_store_n(&qv_detailSeg[id_], seg_, __ATOMIC_RELEASE);
  }
  ~CraftedRing() { __atomic_store_n(&qv_detailSeg[id_], nullptr, __ATOMIC_RELEASE); }
  detailSegType *seg() { return seg_; }
  unsigned char *data() { return reinterpret_cast<unsigned char *>(seg_) + sizeof(detailSegType); }

  // Writes a record at the head (or at `at`) and moves the head past it.
  uint64_t put(uint64_t type, const std::string &payload, bool active = true, uint64_t marker = QV_TLV_START_MARKER,
               uint64_t length = UINT64_MAX) {
    uint64_t off = head();
    unsigned char *rec = data() + off;
    uint64_t len = length == UINT64_MAX ? payload.size() : length;
    int32_t pid = 4242, ppid = 1;
    uint64_t zero = 0;
    memcpy(rec, &marker, 8);
    memcpy(rec + 8, &type, 8);
    memcpy(rec + 16, &len, 8);
    memcpy(rec + 24, &pid, 4);
    memcpy(rec + 28, &ppid, 4);
    memcpy(rec + 32, &zero, 8);
    memcpy(rec + 40, &zero, 8);
    memcpy(rec + QV_DETAIL_REC_HDR, payload.data(), payload.size());
    // As the library's writers do: the `active` byte last, with release.
    if (active) __atomic_store_n(rec + QV_DETAIL_ACTIVE_BYTE, (unsigned char)QV_DETAIL_ACTIVE_VALUE, __ATOMIC_RELEASE);
    __atomic_store_n(&seg_->headOff, off + QV_DETAIL_REC_HDR + payload.size(), __ATOMIC_RELEASE);
    return off;
  }
  uint64_t head() const { return __atomic_load_n(&seg_->headOff, __ATOMIC_ACQUIRE); }
  uint64_t tail() const { return __atomic_load_n(&seg_->tailOff, __ATOMIC_ACQUIRE); }
  bool empty() const { return head() == tail(); }
  // The wrap record at the head; writing goes on at minOff.
  void wrap() {
    put(VX_TLV_DETAILS_LOOP, "");
    seg_->headOff = seg_->minOff;
  }

 private:
  int id_;
  std::unique_ptr<uint64_t[]> mem_;
  detailSegType *seg_;
};

std::string line(const char *text) { return std::string(text) + '\0'; }

// An SQL or URL payload: the 144-byte header, then the text.
std::string capture(uint8_t event, uint8_t app, uint8_t log, int32_t pid, int32_t ppid, int32_t fd, int64_t sec,
                    int64_t usec, const char *local, uint16_t lport, const char *peer, uint16_t pport,
                    const std::string &text) {
  detailLogType h{};
  h.id.pid = pid;
  h.id.ppid = ppid;
  h.ev.event = event;
  h.ev.app = app;
  h.ev.log = log;
  h.ev.fd = fd;
  h.tv.w64.tv_sec = sec;
  h.tv.w64.tv_usec = usec;
  h.local.in4.sin_family = AF_INET;
  h.local.in4.sin_port = htons(lport);
  inet_pton(AF_INET, local, &h.local.in4.sin_addr);
  h.peer.in4.sin_family = AF_INET;
  h.peer.in4.sin_port = htons(pport);
  inet_pton(AF_INET, peer, &h.peer.in4.sin_addr);
  return std::string(reinterpret_cast<const char *>(&h), sizeof h) + text;
}

class DetailReader : public LogFixture {
 protected:
  void SetUp() override {
    LogFixture::SetUp();
    source_ = log_data{};
    source_.id = 9;
    source_.type = QV_LOG_SOURCE_EVENT_DETAILS;
    strcpy(source_.source, "events");
    strcpy(source_.filter, ".");
  }
  // Reads the ring into one new file and publishes it; the event texts.
  std::vector<std::string> read_once(int *full_out = nullptr) {
    LogUploadFile *f = upload_file_create(source_.id);
    EXPECT_NE(f, nullptr);
    upload_file_set_log(f, source_.id);
    upload_file_set_name(f, source_.source);
    int full = 0;
    read_events_from_shm(f, &source_, &full);
    if (full_out) *full_out = full;
    upload_file_publish(&f);
    std::vector<std::string> out;
    for (const auto &n : exposed()) {
      for (const auto &s : read_exposed(n).sections)
        for (const auto &e : s.events) out.push_back(e.text);
      unlink((dir_ / n).c_str());
    }
    return out;
  }
  log_data source_;
};

TEST_F(DetailReader, SocketAndFileLinesAsWritten) {
  CraftedRing ring(VX_DETAIL_ID_EVENT);
  ring.put(VX_TLV_DETAILS_SOCK, line(R"(["s.op", "A", "", 1.000001, 5, 1, 3, "127.0.0.1:80", "127.0.0.1:5000", 0])"));
  ring.put(VX_TLV_DETAILS_FILE, line(R"(["f.cl", "D", "", 1.000002, 5, 1, 7, -1])"));
  // A line without its NUL ends at the payload's end; bytes after a NUL
  // are not part of it.
  ring.put(VX_TLV_DETAILS_FILE, "no nul");
  ring.put(VX_TLV_DETAILS_FILE, std::string("cut") + '\0' + "hidden");
  auto got = read_once();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], R"(["s.op", "A", "", 1.000001, 5, 1, 3, "127.0.0.1:80", "127.0.0.1:5000", 0])");
  EXPECT_EQ(got[1], R"(["f.cl", "D", "", 1.000002, 5, 1, 7, -1])");
  EXPECT_EQ(got[2], "no nul");
  EXPECT_EQ(got[3], "cut");
  EXPECT_EQ(ring.seg()->tailOff, ring.seg()->headOff);
  // Consumed records are cleared.
  EXPECT_EQ(ring.data()[QV_DETAIL_ACTIVE_BYTE], 0);
}

TEST_F(DetailReader, SqlAndUrlLines) {
  struct Case {
    int ring;
    int32_t type;
    uint64_t rec_type;
    std::string payload;
    const char *want;
  };
  const Case cases[] = {
      {VX_DETAIL_ID_SQL, QV_LOG_SOURCE_SQL_DETAILS, VX_TLV_DETAILS_SQL,
       capture(4, 2, 3, 100, 1, 7, 1700000000, 500000, "10.0.0.1", 3306, "10.0.0.2", 40000, "select \"x\""),
       R"(["Login", "2", "MySQL", 1700000000.500000, 100, 1, 7, "10.0.0.1:3306", "10.0.0.2:40000", "select \"x\""])"},
      {VX_DETAIL_ID_URL, QV_LOG_SOURCE_URL_DETAILS, VX_TLV_DETAILS_URL,
       capture(9, 77, 1, 5, 4, 3, 12, 7, "127.0.0.1", 80, "127.0.0.1", 5555, "GET /\x01\xff HTTP/1.1"),
       R"(["", "0", "", 12.000007, 5, 4, 3, "127.0.0.1:80", "127.0.0.1:5555", "GET /\u0001)"
       "\xEF\xBF\xBD"
       R"( HTTP/1.1"])"},
      {VX_DETAIL_ID_SQL, QV_LOG_SOURCE_SQL_DETAILS, VX_TLV_DETAILS_SQL,
       capture(6, 1, 3, 1, 1, 1, 0, 0, "0.0.0.0", 0, "0.0.0.0", 0, ""),
       R"(["Completion", "2", "PostgreSQL", 0.000000, 1, 1, 1, "0.0.0.0:0", "0.0.0.0:0", ""])"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.want);
    CraftedRing ring(c.ring);
    source_.type = c.type;
    ring.put(c.rec_type, c.payload);
    auto got = read_once();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], c.want);
  }
}

// The 32-bit library stores the capture time as two 32-bit words and 8
// zero bytes.
TEST_F(DetailReader, CaptureTimeOf32BitWriters) {
  CraftedRing ring(VX_DETAIL_ID_SQL);
  source_.type = QV_LOG_SOURCE_SQL_DETAILS;
  std::string p = capture(3, 1, 3, 2, 1, 4, 0, 0, "127.0.0.1", 1, "127.0.0.1", 2, "q");
  int32_t sec = 1700000001, usec = 42;
  memcpy(&p[16], &sec, 4);
  memcpy(&p[20], &usec, 4);
  ring.put(VX_TLV_DETAILS_SQL, p);
  auto got = read_once();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].find(" 1700000001.000042, "), std::string::npos) << got[0];
}

TEST_F(DetailReader, WrapRecordContinuesAtMinOff) {
  CraftedRing ring(VX_DETAIL_ID_EVENT);
  ring.seg()->headOff = ring.seg()->tailOff = QV_DETAIL_MAX_OFF - 200;
  ring.put(VX_TLV_DETAILS_SOCK, line("before the wrap"));
  ring.wrap();
  ring.put(VX_TLV_DETAILS_SOCK, line("after the wrap"));
  auto got = read_once();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1], "after the wrap");
  EXPECT_EQ(ring.seg()->tailOff, ring.seg()->headOff);
}

// Each fault empties the ring (tail = head) and is logged; records written
// afterwards are read.
// The log throttle's clock in the tests that move it.
long g_log_clock;
long log_clock() { return g_log_clock; }

TEST_F(DetailReader, FaultsEmptyTheRing) {
  struct Case {
    const char *name;
    int ring;
    std::function<void(CraftedRing &)> damage;
    const char *message;
  };
  const Case cases[] = {
      {"bad marker", VX_DETAIL_ID_EVENT,
       [](CraftedRing &r) { r.put(VX_TLV_DETAILS_SOCK, line("x"), true, 0xdeadbeefULL); }, "is not within range"},
      {"type 0", VX_DETAIL_ID_EVENT, [](CraftedRing &r) { r.put(VX_TLV_DETAILS_UNKNOWN, line("x")); },
       "Unknown event type in shared memory: 0"},
      {"type 6", VX_DETAIL_ID_EVENT, [](CraftedRing &r) { r.put(6, line("x")); }, "Unknown event type"},
      {"URL record in the SQL ring", VX_DETAIL_ID_SQL,
       [](CraftedRing &r) { r.put(VX_TLV_DETAILS_URL, std::string(200, 'u')); }, "Unknown event type"},
      {"SQL shorter than its header", VX_DETAIL_ID_SQL,
       [](CraftedRing &r) { r.put(VX_TLV_DETAILS_SQL, std::string(100, 's')); }, "Bounds error in details"},
      {"empty socket line", VX_DETAIL_ID_EVENT, [](CraftedRing &r) { r.put(VX_TLV_DETAILS_SOCK, ""); },
       "Bounds error in details"},
      {"length past the head", VX_DETAIL_ID_EVENT,
       [](CraftedRing &r) { r.put(VX_TLV_DETAILS_SOCK, line("abc"), true, QV_TLV_START_MARKER, 5000); },
       "Bounds error in details"},
      {"length past the data area", VX_DETAIL_ID_EVENT,
       [](CraftedRing &r) {
         r.seg()->tailOff = r.seg()->headOff = QV_DETAIL_MAX_OFF - 100;
         r.put(VX_TLV_DETAILS_SOCK, line("abc"), true, QV_TLV_START_MARKER, 1ULL << 63);
         r.seg()->headOff = 10;  // the head has wrapped behind it
       },
       "Bounds error in details"},
      // Formed as a pointer, this offset would leave the address space.
      {"tail far outside the data area", VX_DETAIL_ID_EVENT,
       [](CraftedRing &r) { r.seg()->tailOff = 0xFFFFFFFFFFFFFF00ULL; },
       "Bounds error in details.  tailOff = 18446744073709551360"},
      {"wrap record with the head after it", VX_DETAIL_ID_EVENT,
       [](CraftedRing &r) {
         r.put(VX_TLV_DETAILS_LOOP, "");
         r.put(VX_TLV_DETAILS_SOCK, line("x"));
       },
       "is not within range"},
  };
  // Each case's line is the first of its kind in a new minute (far from the
  // real clock's readings, which the rings' gates may have seen).
  g_log_clock = 1000000000;
  qv_log_set_test_clock(log_clock);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    g_log_clock += 60;
    logs_.clear();
    CraftedRing ring(c.ring);
    source_.type = c.ring == VX_DETAIL_ID_SQL ? QV_LOG_SOURCE_SQL_DETAILS : QV_LOG_SOURCE_EVENT_DETAILS;
    c.damage(ring);
    ring.put(c.ring == VX_DETAIL_ID_SQL ? VX_TLV_DETAILS_SQL : VX_TLV_DETAILS_SOCK,
             c.ring == VX_DETAIL_ID_SQL ? capture(3, 1, 3, 1, 1, 1, 0, 0, "1.1.1.1", 1, "1.1.1.1", 1, "lost")
                                        : line("lost"));
    EXPECT_TRUE(read_once().empty());
    EXPECT_EQ(ring.seg()->tailOff, ring.seg()->headOff);
    EXPECT_TRUE(logged(c.message)) << all_logs();
    uint64_t head = ring.seg()->headOff;
    if (head > QV_DETAIL_MAX_OFF - 1000) ring.seg()->headOff = ring.seg()->tailOff = head = 0;
    ring.put(c.ring == VX_DETAIL_ID_SQL ? VX_TLV_DETAILS_SQL : VX_TLV_DETAILS_SOCK,
             c.ring == VX_DETAIL_ID_SQL ? capture(3, 1, 3, 1, 1, 1, 0, 0, "1.1.1.1", 1, "1.1.1.1", 1, "later")
                                        : line("later"));
    auto got = read_once();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(got[0].find("later"), std::string::npos);
  }
  qv_log_set_test_clock(nullptr);
}

// A writer scribbling over a ring again and again, each time with other
// numbers (so every text differs), gets one line a minute per ring and kind
// of fault; the next line tells how many were left out.
TEST_F(DetailReader, ScribblesWithVaryingNumbersAreOneLinePerMinutePerRingAndKind) {
  const struct {
    int ring;
    int32_t source;
    uint64_t type;
  } rings[] = {
      {VX_DETAIL_ID_EVENT, QV_LOG_SOURCE_EVENT_DETAILS, VX_TLV_DETAILS_SOCK},
      {VX_DETAIL_ID_SQL, QV_LOG_SOURCE_SQL_DETAILS, VX_TLV_DETAILS_SQL},
  };
  const struct {
    const char *message;
    std::function<void(CraftedRing &, uint64_t ring_type, int i)> scribble;
  } kinds[] = {
      {"Bounds error in details",
       [](CraftedRing &r, uint64_t type, int i) {
         r.put(type, std::string(200, 'x'), true, QV_TLV_START_MARKER, 100000 + static_cast<uint64_t>(i));
       }},
      {"Unknown event type in shared memory",
       [](CraftedRing &r, uint64_t, int i) { r.put(6 + static_cast<uint64_t>(i), line("x")); }},
  };
  constexpr int kScribbles = 300;
  g_log_clock = 2000000000;
  qv_log_set_test_clock(log_clock);
  logs_.clear();
  auto scribble_and_read = [&](int times, int first) {
    for (const auto &r : rings) {
      CraftedRing ring(r.ring);
      source_.type = r.source;
      for (int i = first; i < first + times; i++)
        for (const auto &k : kinds) {
          ring.seg()->headOff = ring.seg()->tailOff = static_cast<uint64_t>(i % 64) * 8;
          k.scribble(ring, r.type, i);
          read_once();
          ASSERT_EQ(ring.seg()->tailOff, ring.seg()->headOff);
        }
    }
  };
  auto lines = [&](const char *message) {
    size_t n = 0;
    for (const auto &l : logs_) n += l.find(message) != std::string::npos;
    return n;
  };
  scribble_and_read(kScribbles, 0);
  for (const auto &k : kinds) EXPECT_EQ(lines(k.message), 2u) << k.message << "\n" << all_logs();
  g_log_clock += 60;
  scribble_and_read(1, kScribbles);
  for (const auto &k : kinds) EXPECT_EQ(lines(k.message), 4u) << k.message << "\n" << all_logs();
  EXPECT_EQ(lines(" (299 more like it in the last minute)"), 4u) << all_logs();
  qv_log_set_test_clock(nullptr);
}

// A header whose offsets describe no data area, as another writer of the
// segment may leave it: logged once, laid out afresh, and read again from
// the next record on.
TEST_F(DetailReader, DamagedHeaderIsLoggedOnceAndReset) {
  struct Case {
    const char *name;
    uint64_t min_off, max_off, head;
  } cases[] = {
      {"maxOff beyond the data area", 0, 1ULL << 40, 0},
      {"minOff not below maxOff", 5000, 4000, 4500},
      {"head past maxOff", 0, 4096, 8192},
      {"head below minOff", 1024, QV_DETAIL_MAX_OFF, 16},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    qv_log_reset_for_tests();
    logs_.clear();
    CraftedRing ring(VX_DETAIL_ID_EVENT);
    ring.put(VX_TLV_DETAILS_SOCK, line("before"));
    ring.seg()->minOff = c.min_off;
    ring.seg()->maxOff = c.max_off;
    ring.seg()->headOff = c.head;
    EXPECT_TRUE(read_once().empty());
    EXPECT_TRUE(read_once().empty());
    size_t reports = 0;
    for (const auto &l : logs_) reports += l.find("damaged header") != std::string::npos;
    EXPECT_EQ(reports, 1u) << all_logs();
    EXPECT_EQ(ring.seg()->maxOff, QV_DETAIL_MAX_OFF);
    EXPECT_EQ(ring.seg()->minOff, 0u);
    EXPECT_EQ(ring.seg()->headOff, 0u);
    EXPECT_EQ(ring.seg()->tailOff, 0u);
    ring.put(VX_TLV_DETAILS_SOCK, line("after"));
    auto got = read_once();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(got[0].find("after"), std::string::npos);
  }
}

// A writer that damages the header again after every reset, each time with
// other offsets, gets one line per ring until the throttle's minute is over.

TEST_F(DetailReader, DamagedHeaderAgainAndAgainIsOneLinePerRing) {
  const struct {
    int ring;
    int32_t type;
    const char *message;
  } rings[] = {
      {VX_DETAIL_ID_EVENT, QV_LOG_SOURCE_EVENT_DETAILS, "Detail ring of event records has a damaged header: reset"},
      {VX_DETAIL_ID_SQL, QV_LOG_SOURCE_SQL_DETAILS, "Detail ring of SQL records has a damaged header: reset"},
  };
  qv_log_reset_for_tests();
  g_log_clock = 1000;
  qv_log_set_test_clock(log_clock);
  logs_.clear();
  auto damage_and_read = [&](int times) {
    for (const auto &r : rings) {
      CraftedRing ring(r.ring);
      source_.type = r.type;
      for (int i = 1; i <= times; i++) {
        ring.seg()->minOff = 0;
        ring.seg()->maxOff = (1ULL << 40) + static_cast<uint64_t>(i);
        ring.seg()->headOff = static_cast<uint64_t>(i);
        read_once();
        ASSERT_EQ(ring.seg()->maxOff, QV_DETAIL_MAX_OFF);
      }
    }
  };
  auto lines = [&](const char *message) {
    size_t n = 0;
    for (const auto &l : logs_) n += l.find(message) != std::string::npos;
    return n;
  };
  damage_and_read(200);
  for (const auto &r : rings) EXPECT_EQ(lines(r.message), 1u) << r.message << "\n" << all_logs();
  g_log_clock += 60;
  damage_and_read(3);
  for (const auto &r : rings) EXPECT_EQ(lines(r.message), 2u) << r.message << "\n" << all_logs();
  qv_log_set_test_clock(nullptr);
}

TEST_F(DetailReader, UnfinishedRecordWaitsThenCountsAsStuck) {
  CraftedRing ring(VX_DETAIL_ID_EVENT);
  uint64_t off = ring.put(VX_TLV_DETAILS_SOCK, line("slow writer"), false);
  EXPECT_TRUE(read_once().empty());
  EXPECT_EQ(ring.seg()->tailOff, 0u);
  ring.data()[off + QV_DETAIL_ACTIVE_BYTE] = QV_DETAIL_ACTIVE_VALUE;
  auto got = read_once();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], "slow writer");

  // A writer that died after its claim: the ring moves on after a while.
  ring.put(VX_TLV_DETAILS_SOCK, line("never finished"), false);
  qv_ring_reader r;
  qv_ring_reader_init(&r, VX_DETAIL_ID_EVENT);
  qv_ring_record rec;
  EXPECT_EQ(qv_ring_take(&r, ring.seg(), 1000, &rec), qv_ring_step::pending);
  EXPECT_EQ(qv_ring_take(&r, ring.seg(), 1000 + QV_RING_STUCK_US, &rec), qv_ring_step::pending);
  EXPECT_EQ(qv_ring_take(&r, ring.seg(), 1001 + QV_RING_STUCK_US, &rec), qv_ring_step::broken);
  EXPECT_EQ(r.fault, qv_ring_fault::stuck);
  EXPECT_EQ(qv_ring_take(&r, ring.seg(), 2000 + QV_RING_STUCK_US, &rec), qv_ring_step::empty);
  qv_ring_reader_free(&r);
}

TEST_F(DetailReader, FullFileLeavesTheRestInTheRing) {
  CraftedRing ring(VX_DETAIL_ID_EVENT);
  source_.limit = 2;
  for (int i = 0; i < 5; i++) ring.put(VX_TLV_DETAILS_SOCK, line(("event " + std::to_string(i)).c_str()));
  int full = 0;
  auto first = read_once(&full);
  EXPECT_EQ(full, 1);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[1], "event 1");
  EXPECT_NE(ring.seg()->tailOff, ring.seg()->headOff);
  auto second = read_once(&full);
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[0], "event 2");
  auto third = read_once(&full);
  EXPECT_EQ(full, 0);
  ASSERT_EQ(third.size(), 1u);
  EXPECT_EQ(third[0], "event 4");
}

TEST_F(DetailReader, FilteredRecordsAreConsumed) {
  CraftedRing ring(VX_DETAIL_ID_EVENT);
  ASSERT_EQ(parse_filter(&source_.compiled, "^keep"), 1);
  source_.filter_present = 1;
  for (const char *t : {"keep 1", "drop 2", "keep 3"}) ring.put(VX_TLV_DETAILS_SOCK, line(t));
  auto got = read_once();
  regfree(&source_.compiled);
  source_.filter_present = 0;
  EXPECT_EQ(got, (std::vector<std::string>{"keep 1", "keep 3"}));
  EXPECT_EQ(ring.seg()->tailOff, ring.seg()->headOff);
}

TEST_F(DetailReader, NothingForOtherSourcesOrMissingRings) {
  CraftedRing ring(VX_DETAIL_ID_EVENT);
  ring.put(VX_TLV_DETAILS_SOCK, line("stays"));
  source_.type = QV_LOG_SOURCE_SYSLOG;
  EXPECT_TRUE(read_once().empty());
  source_.type = QV_LOG_SOURCE_URL_DETAILS;  // ring 'U' is not attached
  EXPECT_TRUE(read_once().empty());
  int full = 1;
  read_events_from_shm(nullptr, &source_, &full);
  EXPECT_EQ(ring.seg()->tailOff, 0u);
}

// A torn lap: the reader meets arbitrary bytes at arbitrary offsets. It may
// take garbage for records, but never reads outside the ring (ASan) and
// never leaves the tail outside the data area.
TEST_F(DetailReader, RandomDamageNeverReadsOutsideTheRing) {
  std::mt19937_64 rng(12345);
  CraftedRing ring(VX_DETAIL_ID_SQL);
  qv_ring_reader r;
  qv_ring_reader_init(&r, VX_DETAIL_ID_SQL);
  for (int round = 0; round < 3000; round++) {
    uint64_t off = rng() % QV_DETAIL_MAX_OFF;
    // Plausible headers with random lengths and types, or random bytes.
    unsigned char *p = ring.data() + off;
    if (rng() % 2) {
      uint64_t marker = QV_TLV_START_MARKER, type = rng() % 7, len = rng() % 3 ? rng() % 4096 : rng();
      memcpy(p, &marker, 8);
      memcpy(p + 8, &type, 8);
      memcpy(p + 16, &len, 8);
      p[QV_DETAIL_ACTIVE_BYTE] = QV_DETAIL_ACTIVE_VALUE;
    } else {
      for (int i = 0; i < 48; i++) p[i] = static_cast<unsigned char>(rng());
    }
    ring.seg()->tailOff = off;
    ring.seg()->headOff = rng() % (QV_DETAIL_MAX_OFF + 1);
    for (int step = 0; step < 4; step++) {
      qv_ring_record rec;
      qv_ring_step s = qv_ring_take(&r, ring.seg(), round, &rec);
      if (s == qv_ring_step::record) {
        std::string text;
        qv_detail_event_line(rec.type, rec.payload, rec.length, &text);
        qv_ring_consume(&r, ring.seg(), &rec);
      }
      ASSERT_LE(ring.seg()->tailOff, QV_DETAIL_MAX_OFF);
      if (s != qv_ring_step::record && s != qv_ring_step::wrapped) break;
    }
  }
  EXPECT_GT(r.emptied, 100u);
  qv_ring_reader_free(&r);
}

class DetailThread : public DetailReader {
 protected:
  void start() {
    thread_ = std::thread([this] { qv_log_details_thread(&source_); });
  }
  void stop() {
    qv_log_set_thread_stop(true);
    if (thread_.joinable()) thread_.join();
  }
  bool wait_for(const std::function<bool()> &cond) { return tavrix_test::wait_until(cond, 30); }
  // The ring outlives the thread, which TearDown stops.
  CraftedRing &make_ring(int id) {
    ring_ = std::make_unique<CraftedRing>(id);
    return *ring_;
  }
  void TearDown() override {
    stop();
    DetailReader::TearDown();
  }
  std::unique_ptr<CraftedRing> ring_;
  std::thread thread_;
};

TEST_F(DetailThread, StreamsFullFilesAndPublishesOnStop) {
  configure([](collect_config &c) {
    c.StreamLogs = true;
    c.EventPollingInterval = 10;
  });
  CraftedRing &ring = make_ring(VX_DETAIL_ID_EVENT);
  source_.limit = 3;
  start();
  for (int i = 0; i < 7; i++) ring.put(VX_TLV_DETAILS_SOCK, line(("e" + std::to_string(i)).c_str()));
  ASSERT_TRUE(wait_for([&] { return exposed().size() >= 2 && ring.empty(); }));
  stop();  // the seventh event is in the open file
  EXPECT_EQ(all_event_texts(), (std::vector<std::string>{"e0", "e1", "e2", "e3", "e4", "e5", "e6"}));
  EXPECT_TRUE(hidden().empty());
}

TEST_F(DetailThread, WithoutStreamLogsOneFilePerPeriod) {
  configure([](collect_config &c) {
    c.StreamLogs = false;
    c.EventPollingInterval = 10;
  });
  CraftedRing &ring = make_ring(VX_DETAIL_ID_EVENT);
  source_.limit = 2;
  for (int i = 0; i < 5; i++) ring.put(VX_TLV_DETAILS_SOCK, line(("e" + std::to_string(i)).c_str()));
  start();
  // The ring is drained, but only the first full file of the period is
  // published; the next full file is dropped. e4 is taken off the ring only
  // after the file of e2 and e3 was found full and dealt with, so an empty
  // ring proves the reader has already decided that file's fate.
  ASSERT_TRUE(wait_for([&] { return ring.empty() && !exposed().empty(); }));
  EXPECT_EQ(all_event_texts(), (std::vector<std::string>{"e0", "e1"}));
}

TEST_F(DetailThread, OneReaderPerRingAndPromptStop) {
  configure([](collect_config &c) { c.EventPollingInterval = 60000; });
  make_ring(VX_DETAIL_ID_EVENT);
  start();
  ASSERT_TRUE(wait_for([&] { return !hidden().empty(); }));
  log_data second = source_;
  qv_log_details_thread(&second);  // returns at once
  EXPECT_TRUE(logged("its ring already has a reader"));
  auto t0 = std::chrono::steady_clock::now();
  stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_EQ(exposed().size(), 1u);
  qv_log_details_thread(nullptr);
  EXPECT_TRUE(logged("Bad arguments to qv_log_details_thread"));
}

}  // namespace

// Detail rings: address text, the lock-free append with its wrap and full
// rules, SQL/URL records, and the socket and file detail lines (exact text,
// and valid JSON whatever the process's paths hold).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "qv_details.h"
#include "qv_shm_utils.h"
#include "qv_socket.h"
#include "qv_tlv.h"
#include "ring_support.h"
#include "test_support.h"

using ring_test::HeapRing;
using ring_test::Record;

namespace {

// ---------------------------------------------------------------------------
// Address text.

TEST(AddressText, MatchesTheCLibraryForEveryForm) {
  const char *v4[] = {"127.0.0.1", "0.0.0.0", "255.255.255.255", "10.20.30.40", "192.0.2.1"};
  for (const char *text : v4) {
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(80);
    ASSERT_EQ(inet_pton(AF_INET, text, &a.sin_addr), 1);
    char buf[QV_SADDR_LEN];
    EXPECT_EQ(qv_sock_to_saddr(&a, buf, sizeof buf), VX_SOCK_IPV4);
    EXPECT_STREQ(buf, text);
  }
  // The IPv6 forms cover zero runs at the start, middle and end, no run at all, and IPv4-mapped
  // and embedded dotted tails; inet_ntop can print some of these differently from how they were
  // typed, so the expected text is inet_ntop's output, not the input.
  const char *v6[] = {"::",
                      "::1",
                      "fe80::1",
                      "2001:db8::ff00:42:8329",
                      "2001:db8::1:0:0:1",
                      "::ffff:192.0.2.1",
                      "::192.0.2.1",
                      "1:0:0:2::3",
                      "1:2:3:4:5:6:7:8",
                      "1::",
                      "0:0:1::",
                      "1:0:1:0:1:0:1:0",
                      "::ffff:0:1.2.3.4",
                      "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"};
  for (const char *text : v6) {
    struct sockaddr_in6 a = {};
    a.sin6_family = AF_INET6;
    // The case text is streamed so a form that fails to parse names itself; ASSERT ends the test
    // there rather than comparing garbage.
    ASSERT_EQ(inet_pton(AF_INET6, text, &a.sin6_addr), 1) << text;
    char want[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, &a.sin6_addr, want, sizeof want);
    char buf[QV_SADDR_LEN];
    EXPECT_EQ(qv_sock_to_saddr(&a, buf, sizeof buf), VX_SOCK_IPV6);
    EXPECT_STREQ(buf, want) << text;
  }
}

// Three edge rules: a path-family address is copied out as text, an unknown family leaves the
// buffer alone, and a short buffer cuts the text but still reports the family.
TEST(AddressText, PathFamilyOtherFamiliesAndShortBuffers) {
  detailLogAddr path = {};
  path.str.str_family = QV_SOCK_FAMILY_PATH;
  // The source holds no terminator, yet the result must be exactly 46 'p' characters, so the copy
  // is bounded by length rather than by a NUL in the source.
  memset(path.str.str_addr, 'p', sizeof path.str.str_addr);  // not terminated
  char buf[QV_SADDR_LEN];
  EXPECT_EQ(qv_sock_to_saddr(&path, buf, sizeof buf), VX_SOCKVER_NONE);
  EXPECT_EQ(std::string(buf), std::string(46, 'p'));

  // AF_UNIX is neither IPv4, IPv6 nor the path family: the call returns VX_SOCKVER_NONE and
  // "untouched" must survive in buf.
  struct sockaddr_un_like {
    uint16_t family;
    char rest[30];
  } other = {AF_UNIX, "x"};
  strcpy(buf, "untouched");
  EXPECT_EQ(qv_sock_to_saddr(&other, buf, sizeof buf), VX_SOCKVER_NONE);
  EXPECT_STREQ(buf, "untouched");

  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, "192.168.100.200", &a.sin_addr);
  char small[8];
  EXPECT_EQ(qv_sock_to_saddr(&a, small, sizeof small), VX_SOCK_IPV4);
  EXPECT_STREQ(small, "192.168");
}

// ---------------------------------------------------------------------------
// Append.

constexpr uint64_t kMax = QV_DETAIL_MAX_OFF;

// head and tail are the ring offsets before the append, len the payload length, result the return
// value of qv_details_put and head_after the headOff it leaves behind.
struct PutCase {
  const char *name;
  uint64_t head, tail, len;
  int result;
  uint64_t head_after;
  int64_t wrap_at;    // -1: no wrap record
  int64_t record_at;  // -1: no record
};

// A record takes 48 header bytes plus its payload, e.g. empty ring 0 + 48 + 10 = 58, and odd
// offset 13 + 48 + 7 = 68. Behind the reader the end must stay strictly below tailOff: 50 + 48 +
// 100 = 198 < 200 fits, 50 + 48 + 102 = 200 does not. A wrap writes a loop record at the old head
// and moves headOff to 0 even when the retry then finds the ring full.
const PutCase kPutCases[] = {
    // The record does not fit before maxOff: wrap, then the retry finds the
    // reader too close (e = 108 is not below tailOff 100).
    {"wrap then full", kMax - 40, 100, 60, 0, 0, (int64_t)(kMax - 40), -1},
    {"wrap then written at the start", kMax - 40, 200, 60, 1, 108, (int64_t)(kMax - 40), 0},
    // The reader has not left the start: full, and no wrap.
    {"full without wrap", kMax - 40, 0, 60, 0, kMax - 40, -1, -1},
    {"behind the reader, fits", 50, 200, 100, 1, 198, -1, 50},
    {"behind the reader, would reach it", 50, 200, 102, 0, 50, -1, -1},
    {"empty ring", 0, 0, 10, 1, 58, -1, 0},
    {"ends exactly at maxOff", kMax - 60, 5, 12, 1, kMax, -1, (int64_t)(kMax - 60)},
    {"odd offset", 13, 13, 7, 1, 68, -1, 13},
};

// Each case gets a fresh HeapRing, so no offsets or records carry over from one case to the next.
TEST(RingAppend, WrapAndFullRules) {
  for (const auto &c : kPutCases) {
    HeapRing ring(VX_DETAIL_ID_EVENT);
    detailSegType *seg = ring.seg();
    seg->headOff = c.head;
    seg->tailOff = c.tail;
    std::string payload(c.len, 'x');
    // The arguments are ring id, record type, payload length, pid 100, ppid 1 and the payload
    // bytes.
    EXPECT_EQ(qv_details_put(VX_DETAIL_ID_EVENT, VX_TLV_DETAILS_SOCK, c.len, 100, 1, payload.data()), c.result)
        << c.name;
    EXPECT_EQ(seg->headOff, c.head_after) << c.name;
    // A wrap leaves a zero-length VX_TLV_DETAILS_LOOP record at the old head, marked active so a
    // reader knows to jump to the start.
    if (c.wrap_at >= 0) {
      Record w = ring_test::read_record(seg, c.wrap_at);
      EXPECT_EQ(w.type, VX_TLV_DETAILS_LOOP) << c.name;
      EXPECT_EQ(w.length, 0u) << c.name;
      EXPECT_TRUE(ring_test::record_active(ring_test::data_of(seg) + c.wrap_at)) << c.name;
    }
    if (c.record_at >= 0) {
      unsigned char *rec = ring_test::data_of(seg) + c.record_at;
      Record r = ring_test::read_record(seg, c.record_at);
      // The raw header holds the start marker at byte 0 and the flag word at byte 40; starttime
      // must read 0 because qv_details_put is given no start time.
      uint64_t start, f;
      memcpy(&start, rec, 8);
      memcpy(&f, rec + 40, 8);
      EXPECT_EQ(start, QV_TLV_START_MARKER) << c.name;
      EXPECT_EQ(r.type, VX_TLV_DETAILS_SOCK) << c.name;
      EXPECT_EQ(r.length, c.len) << c.name;
      EXPECT_EQ(r.pid, 100) << c.name;
      EXPECT_EQ(r.ppid, 1) << c.name;
      EXPECT_EQ(r.starttime, 0u) << c.name;
      EXPECT_EQ(f, QV_TLVF_ACTIVE) << c.name;
      EXPECT_EQ(r.payload, payload) << c.name;
    }
  }
}

// Ring headers live in memory every process can write: offsets that cannot
// describe the data area make the writer drop the record, never write
// outside the ring.
TEST(RingAppend, DamagedHeadersDropTheRecord) {
  // Each case sets all four offsets, and an append of len bytes must return 0 and leave headOff
  // exactly where it was.
  struct Damage {
    const char *name;
    uint64_t head, tail, min, max, len;
  } cases[] = {
      {"maxOff beyond the data area", 0, 0, 0, QV_DETAIL_DATA_SIZE, 10},
      {"maxOff zero (not ready)", 0, 0, 0, 0, 10},
      {"minOff not below maxOff", 0, 0, kMax, kMax, 10},
      {"headOff beyond maxOff", kMax + 1, 0, 0, kMax, 10},
      {"tailOff beyond maxOff", 0, kMax + 8, 0, kMax, 10},
      {"tailOff below minOff", 500, 100, 200, kMax, 10},
      {"record larger than the ring", 0, 0, 0, kMax, kMax},
      {"ring smaller than a record header", 0, 0, 0, 40, 1},
      {"minOff just below maxOff", kMax - 10, kMax - 10, kMax - 10, kMax, 1},
  };
  for (const auto &c : cases) {
    HeapRing ring(VX_DETAIL_ID_EVENT);
    detailSegType *seg = ring.seg();
    // The comma operator sets the four header words in one statement, overwriting whatever
    // HeapRing put there.
    seg->headOff = c.head, seg->tailOff = c.tail, seg->minOff = c.min, seg->maxOff = c.max;
    std::vector<char> payload(c.len, 'y');
    EXPECT_EQ(qv_details_put(VX_DETAIL_ID_EVENT, VX_TLV_DETAILS_FILE, c.len, 1, 1, payload.data()), 0) << c.name;
    EXPECT_EQ(seg->headOff, c.head) << c.name;
  }
  // Each HeapRing has been destroyed by the end of its loop iteration, so here no event ring is
  // attached; detailInstanceCount serves as an id one past the range.
  EXPECT_EQ(qv_details_put(VX_DETAIL_ID_EVENT, VX_TLV_DETAILS_FILE, 3, 1, 1, "ab"), 0) << "not attached";
  EXPECT_EQ(qv_details_put(detailInstanceCount, VX_TLV_DETAILS_FILE, 3, 1, 1, "ab"), 0) << "bad ring id";
}

TEST(RingAppend, SqlAndUrlRecordsGoToTheirRings) {
  // The log field of the event picks the ring: 1 and 2 go to the URL ring, 3 to the SQL ring,
  // while 0 and 4 write nothing and return 0.
  struct Route {
    uint8_t log;
    int ring;  // 0: nothing written
    uint64_t type;
  } routes[] = {{0, 0, 0},
                {1, VX_DETAIL_ID_URL, VX_TLV_DETAILS_URL},
                {2, VX_DETAIL_ID_URL, VX_TLV_DETAILS_URL},
                {3, VX_DETAIL_ID_SQL, VX_TLV_DETAILS_SQL},
                {4, 0, 0}};
  for (const auto &r : routes) {
    // Both rings are attached every time, so a record sent to the wrong ring is caught in the
    // other one's drain.
    HeapRing sql(VX_DETAIL_ID_SQL), url(VX_DETAIL_ID_URL);
    detailLogType h = {};
    h.id.pid = 100, h.id.ppid = 1;
    h.ev.event = 4, h.ev.app = 2, h.ev.log = r.log, h.ev.fd = 7;
    h.local.in4.sin_family = AF_INET;
    EXPECT_EQ(qv_details_sql_or_url(&h, 10, "SELECT 1;\n"), r.ring ? 1 : 0) << (int)r.log;
    auto got_sql = ring_test::drain(sql.seg());
    auto got_url = ring_test::drain(url.seg());
    auto &got = r.ring == VX_DETAIL_ID_SQL ? got_sql : got_url;
    if (!r.ring) {
      EXPECT_TRUE(got_sql.empty() && got_url.empty()) << (int)r.log;
      continue;
    }
    EXPECT_EQ(got_sql.size() + got_url.size(), 1u);
    ASSERT_EQ(got.size(), 1u) << (int)r.log;
    EXPECT_EQ(got[0].type, r.type);
    // The payload is the detailLogType bytes followed by the text: the text starts at byte 144,
    // and 144 + 10 bytes of "SELECT 1;\n" gives 154.
    EXPECT_EQ(got[0].length, 154u);
    EXPECT_EQ(got[0].pid, 100);
    EXPECT_EQ(got[0].ppid, 1);
    EXPECT_EQ(memcmp(got[0].payload.data(), &h, sizeof h), 0);
    EXPECT_EQ(got[0].payload.substr(144), "SELECT 1;\n");
  }
}

// ---------------------------------------------------------------------------
// Lines. These need segment 'X' for the feature bits (private IPC namespace).

class DetailLines : public ::testing::Test {
 protected:
  // qvi_tlv_init(1) attaches segment 'X', which holds the feature bits; both detail bits are
  // switched on so the line writers produce records, and TearDown switches them off again.
  void SetUp() override {
    ASSERT_NE(qvi_tlv_init(1), nullptr);
    qv_setFeatureBit(VX_CONTROL_SOCK_DETAIL, 1);
    qv_setFeatureBit(VX_CONTROL_FILE_DETAIL, 1);
  }
  void TearDown() override {
    qv_setFeatureBit(VX_CONTROL_SOCK_DETAIL, 0);
    qv_setFeatureBit(VX_CONTROL_FILE_DETAIL, 0);
  }
  // The payload text (without its NUL) of every record in the ring; checks
  // the NUL and the record type.
  static std::vector<std::string> lines(detailSegType *seg, uint64_t type) {
    std::vector<std::string> out;
    for (const Record &r : ring_test::drain(seg)) {
      EXPECT_EQ(r.type, type);
      EXPECT_FALSE(r.payload.empty());
      EXPECT_EQ(r.payload.back(), '\0');
      // Each payload ends in its NUL and may not exceed QV_DETAIL_LINE_MAX; the returned text
      // drops only that NUL.
      EXPECT_LE(r.payload.size(), QV_DETAIL_LINE_MAX);
      out.push_back(r.payload.substr(0, r.payload.size() - 1));
    }
    return out;
  }
  // Splits `["tag", "code", "", <time>, rest` into the part before the time
  // and the part after it, and checks the time's form.
  static std::string strip_time(const std::string &line, std::string *head) {
    // The empty third field `"", ` marks where the time begins; head keeps those 4 characters so
    // callers can compare the tag and code part exactly.
    size_t p = line.find("\"\", ");
    EXPECT_NE(p, std::string::npos) << line;
    *head = line.substr(0, p + 4);
    // The time runs to the next ", ", and the returned rest starts at that comma, which is why the
    // expected rests begin with ", ".
    size_t comma = line.find(", ", p + 4);
    std::string t = line.substr(p + 4, comma - (p + 4));
    size_t dot = t.find('.');
    EXPECT_NE(dot, std::string::npos) << line;
    // The time must have exactly six digits after the dot and lie within 5 seconds of now.
    EXPECT_EQ(t.size() - dot - 1, 6u) << line;
    EXPECT_NEAR(std::stod(t), (double)time(nullptr), 5.0) << line;
    return line.substr(comma);
  }
};

// The port is stored in network order, as the socket lines print it back as a decimal after the
// colon.
void set_addr4(SockAddr *a, const char *ip, int port) {
  a->addr.in4.sin_family = AF_INET;
  a->addr.in4.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a->addr.in4.sin_addr);
}

// Each line kind has its own tag, and all share the code "A"; the count is printed as the last
// field, and 70000 checks that it is not cut to 16 bits.
TEST_F(DetailLines, SocketLinesHaveTheirExactForm) {
  struct Case {
    int kind;
    int64_t n;
    const char *tag;
  } cases[] = {{QV_SOCK_LINE_RX, 5, "s.rx"},
               {QV_SOCK_LINE_TX, 70000, "s.tx"},
               {QV_SOCK_LINE_OP, 0, "s.op"},
               {QV_SOCK_LINE_CL, 0, "s.cl"}};
  for (const auto &c : cases) {
    HeapRing ring(VX_DETAIL_ID_EVENT);
    TrackSocket slot = {};
    slot.sd = 7;
    set_addr4(&slot.sa, "10.0.0.1", 3306);
    set_addr4(&slot.pa, "10.0.0.2", 40000);
    EXPECT_EQ(qv_details_sock(c.kind, 100, 1, &slot, c.n), 1);
    auto got = lines(ring.seg(), VX_TLV_DETAILS_SOCK);
    ASSERT_EQ(got.size(), 1u) << c.tag;
    std::string head;
    std::string rest = strip_time(got[0], &head);
    EXPECT_EQ(head, std::string("[\"") + c.tag + "\", \"A\", \"\", ");
    // After the time come pid, ppid, socket descriptor, local "ip:port", peer "ip:port" and the
    // count.
    EXPECT_EQ(rest, ", 100, 1, 7, \"10.0.0.1:3306\", \"10.0.0.2:40000\", " + std::to_string(c.n) + "]");
    // The texts are kept in the slot, with their versions.
    EXPECT_STREQ(slot.sa.saddr, "10.0.0.1");
    EXPECT_STREQ(slot.pa.saddr, "10.0.0.2");
    // The address version of each end is stored in the slot's flag word, read back through the
    // mask and shift pairs.
    EXPECT_EQ(qv_sockf_get(slot.flag, QV_SOCKF_SAVER_MASK, QV_SOCKF_SAVER_SHIFT), (uint32_t)VX_SOCK_IPV4);
    EXPECT_EQ(qv_sockf_get(slot.flag, QV_SOCKF_PAVER_MASK, QV_SOCKF_PAVER_SHIFT), (uint32_t)VX_SOCK_IPV4);
  }
}

TEST_F(DetailLines, UdpMasterAndIpv6Slots) {
  HeapRing ring(VX_DETAIL_ID_EVENT);
  TrackSocket slot = {};
  // The descriptor is printed as a signed 32-bit value: 9 combined with QV_SD_UDP_MASTER shows as
  // -2147483639, that is -2147483648 + 9.
  slot.sd = (int32_t)(9 | QV_SD_UDP_MASTER);
  slot.sa.addr.in6.sin6_family = AF_INET6;
  slot.sa.addr.in6.sin6_port = htons(8080);
  inet_pton(AF_INET6, "::1", &slot.sa.addr.in6.sin6_addr);
  // The peer was never set, so its family is 0 and it prints as ":0"; the IPv6 local address is
  // written without brackets, "::1:8080".
  EXPECT_EQ(qv_details_sock_open(5, 4, &slot), 1);
  auto got = lines(ring.seg(), VX_TLV_DETAILS_SOCK);
  ASSERT_EQ(got.size(), 1u);
  std::string head;
  EXPECT_EQ(strip_time(got[0], &head), ", 5, 4, -2147483639, \"::1:8080\", \":0\", 0]");
  EXPECT_EQ(qv_sockf_get(slot.flag, QV_SOCKF_SAVER_MASK, QV_SOCKF_SAVER_SHIFT), (uint32_t)VX_SOCK_IPV6);
}

// With both bits off, the calls still return 1, but nothing is appended and headOff stays at 0.
TEST_F(DetailLines, NothingIsWrittenWhileSwitchedOff) {
  HeapRing ring(VX_DETAIL_ID_EVENT);
  qv_setFeatureBit(VX_CONTROL_SOCK_DETAIL, 0);
  qv_setFeatureBit(VX_CONTROL_FILE_DETAIL, 0);
  TrackSocket slot = {};
  EXPECT_EQ(qv_details_sock_tx(1, 1, &slot, 3), 1);
  EXPECT_EQ(qv_details_file_close(1, 1, 3), 1);
  EXPECT_EQ(ring.seg()->headOff, 0u);
}

// The lines come out in call order: f.op carries fd, mode letters and path (the space kept as is),
// f.cl carries fd and -1, f.dl adds the third argument as a tag suffix, and f.mv carries both
// paths.
TEST_F(DetailLines, FileLinesHaveTheirExactForm) {
  HeapRing ring(VX_DETAIL_ID_EVENT);
  EXPECT_EQ(qv_details_file_open(100, 1, 5, "rwc", "/tmp/a b"), 1);
  EXPECT_EQ(qv_details_file_close(100, 1, 5), 1);
  EXPECT_EQ(qv_details_file_delete(100, 1, "", "/tmp/gone"), 1);
  EXPECT_EQ(qv_details_file_delete(100, 1, ".dir", "/tmp/dir"), 1);
  EXPECT_EQ(qv_details_file_rename(100, 1, "/tmp/old", "/tmp/new"), 1);
  const char *want[][2] = {
      {"[\"f.op\", \"B\", \"\", ", ", 100, 1, 5, \"rwc\", \"/tmp/a b\"]"},
      {"[\"f.cl\", \"D\", \"\", ", ", 100, 1, 5, -1]"},
      {"[\"f.dl\", \"C\", \"\", ", ", 100, 1, \"/tmp/gone\"]"},
      {"[\"f.dl.dir\", \"C\", \"\", ", ", 100, 1, \"/tmp/dir\"]"},
      {"[\"f.mv\", \"E\", \"\", ", ", 100, 1, \"/tmp/old\", \"/tmp/new\"]"},
  };
  auto got = lines(ring.seg(), VX_TLV_DETAILS_FILE);
  ASSERT_EQ(got.size(), 5u);
  for (size_t i = 0; i < got.size(); i++) {
    std::string head;
    std::string rest = strip_time(got[i], &head);
    EXPECT_EQ(head, want[i][0]);
    EXPECT_EQ(rest, want[i][1]);
  }
}

// What a JSON reader decodes from our escaping of `s`: bytes that are not
// valid UTF-8 stand for the code points U+0080..U+00FF.
std::string decoded_form(const std::string &s) {
  // A JSON reader keeps each well-formed UTF-8 sequence. Lead bytes C2–DF, E0–EF and F0–F4 are
  // accepted, but overlong E0 forms, ED surrogates and F4 values above U+10FFFF are refused. Every
  // other byte becomes the two-byte UTF-8 for the code point of the same value, e.g. 0xFF gives C3
  // BF.
  std::string out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    size_t n = c < 0x80 ? 1 : c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    bool ok = n > 0 && i + n <= s.size();
    for (size_t k = 1; ok && k < n; k++) ok = ((unsigned char)s[i + k] & 0xC0) == 0x80;
    if (ok && n == 3 && c == 0xE0) ok = (unsigned char)s[i + 1] >= 0xA0;
    if (ok && n == 3 && c == 0xED) ok = (unsigned char)s[i + 1] <= 0x9F;
    if (ok && n == 4 && c == 0xF0) ok = (unsigned char)s[i + 1] >= 0x90;
    if (ok && n == 4 && c == 0xF4) ok = (unsigned char)s[i + 1] <= 0x8F;
    if (ok) {
      out.append(s, i, n);
      i += n;
    } else {
      out += (char)(0xC0 | (c >> 6));
      out += (char)(0x80 | (c & 0x3F));
      i++;
    }
  }
  return out;
}

// Two lowercase hex digits per byte, the same form as Python's bytes.hex(), so C++ and script
// results compare as strings.
std::string hex(const std::string &s) {
  static const char d[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) out += d[c >> 4], out += d[c & 15];
  return out;
}

// Paths are the process's own bytes: quotes, backslashes, control
// characters, broken UTF-8 and very long texts must all give valid JSON that
// decodes to the path (or, when cut to fit, to a prefix of it).
TEST_F(DetailLines, HostilePathsGiveValidJson) {
  // 1500 copies of a two-byte letter make 3000 bytes of valid UTF-8, long enough that the line
  // must be cut.
  std::string utf8_long;
  for (int i = 0; i < 1500; i++) utf8_long += "\xc3\xa9";
  std::vector<std::string> paths = {"/tmp/quote\"d",
                                    "C:\\back\\slash",
                                    "new\nline\ttab\rcr",
                                    "\x01\x02\x1f\x7f ctl",
                                    "utf8 \xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80",
                                    "bad \xff\xfe\x80 bytes",
                                    "cut \xe2\x82",
                                    "surrogate \xed\xa0\x80",
                                    "overlong \xc0\xaf",
                                    std::string(5000, 'x'),
                                    utf8_long,
                                    std::string(1500, '"'),
                                    std::string(3000, '\x01')};
  // All lines share one ring, and each path writes an f.op line and then an f.mv line, so line i
  // belongs to paths[i / 2].
  HeapRing ring(VX_DETAIL_ID_EVENT);
  for (const auto &p : paths) {
    EXPECT_EQ(qv_details_file_open(1, 1, 3, "r", p.c_str()), 1) << hex(p.substr(0, 20));
    EXPECT_EQ(qv_details_file_rename(1, 1, p.c_str(), p.c_str()), 1) << hex(p.substr(0, 20));
  }
  auto got = lines(ring.seg(), VX_TLV_DETAILS_FILE);
  ASSERT_EQ(got.size(), 2 * paths.size());

  // The lines go to a file that Python reads with strict UTF-8 decoding, so any invalid byte in
  // the output makes the script exit non-zero and fail the ASSERT.
  tavrix_test::TempDir dir;
  std::string text;
  for (const auto &l : got) text += l + "\n";
  ASSERT_TRUE(tavrix_test::write_file(dir / "lines", text));
  // For every line: the hex of each decoded string field after the time.
  const char *script =
      "import json,sys\n"
      "for line in open(sys.argv[1], encoding='utf-8', errors='strict'):\n"
      "    v = json.loads(line)\n"
      "    print(' '.join(x.encode('utf-8').hex() for x in v[6:] if isinstance(x, str)))\n";
  auto r = tavrix_test::run({"python3", "-c", script, dir / "lines"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::istringstream out(r.out);
  for (size_t i = 0; i < got.size(); i++) {
    std::string row;
    ASSERT_TRUE(std::getline(out, row));
    std::istringstream fields(row);
    std::vector<std::string> decoded;
    for (std::string f; fields >> f;) decoded.push_back(f);
    // Fields from index 6 on, strings only: f.op gives mode letters and path, f.mv gives source
    // and destination, so both yield two strings, and for f.op the comparison starts at the
    // second.
    const std::string want = hex(decoded_form(paths[i / 2]));
    bool rename = i % 2 == 1;
    ASSERT_EQ(decoded.size(), rename ? 2u : 2u) << i;  // f.op: letters, path
    for (size_t k = rename ? 0 : 1; k < decoded.size(); k++) {
      // Each decoded string must be a prefix of the expected one. Paths under 500 bytes (1000 hex
      // digits) must match in full, while longer ones may be cut but must keep more than 150
      // bytes.
      EXPECT_EQ(want.compare(0, decoded[k].size(), decoded[k]), 0) << "line " << i << " is not a prefix";
      if (want.size() < 1000) EXPECT_EQ(decoded[k], want) << "line " << i;
      else EXPECT_GT(decoded[k].size(), 300u) << "line " << i;
    }
  }
}

}  // namespace

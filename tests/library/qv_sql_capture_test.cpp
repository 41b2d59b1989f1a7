// SQL and URL capture end to end inside the library: real protocol bytes on a
// registered loopback socket become records in rings 'T' and 'U' with the
// header the daemon's ring reader expects, and the switches that keep a
// process from capturing.
#include "qv_sql_capture.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <string>

#include "qv_intercept.h"
#include "qv_sql_recognise.h"
#include "ring_support.h"
#include "socket_support.h"
#include "sql_samples.h"

namespace {

using namespace sql_samples;

struct Captured {
  uint64_t type;
  detailLogType hdr;
  std::string text;
};

// Each test starts from a tracked process with a connected loopback TCP pair whose server end is
// registered as a socket slot, and with the SQL and URL feature bits on; each test then sets
// g_log_type and g_app_type itself.
class Capture : public ::testing::Test {
 protected:
  void SetUp() override {
    g_self = socket_test::make_process();
    ASSERT_NE(g_self, nullptr);
    ASSERT_TRUE(socket_test::tcp_pair(&client_, &server_, &listener_));
    ASSERT_NE(add_sock(g_self, server_, 0), nullptr);
    ASSERT_TRUE(qv_setFeatureBit(VX_CONTROL_LOG_SQL, 1));
    ASSERT_TRUE(qv_setFeatureBit(VX_CONTROL_LOG_URL, 1));
  }
  // Clears the process pointer and resets the log and app types so the next test starts with no
  // process and logging off, then closes all three descriptors and empties the caches the capture
  // path fills.
  void TearDown() override {
    g_self = nullptr;
    g_log_type = LOGGING_OFF;
    g_app_type = APPTYPE_UNKNOWN;
    for (int fd : {client_, server_, listener_}) close(fd);
    stlv_cache_clean(1);
    qvi_sd_caches_clear();
  }
  // Splits each drained record into its type, the fixed header and the text after it; a payload
  // shorter than the header fails the expectation and is skipped so memcpy never reads past its
  // end.
  static std::vector<Captured> drain(detailSegType *seg) {
    std::vector<Captured> out;
    for (const auto &r : ring_test::drain(seg)) {
      Captured c;
      c.type = r.type;
      EXPECT_GE(r.payload.size(), sizeof c.hdr);
      if (r.payload.size() < sizeof c.hdr) continue;
      memcpy(&c.hdr, r.payload.data(), sizeof c.hdr);
      c.text = r.payload.substr(sizeof c.hdr);
      out.push_back(c);
    }
    return out;
  }

  // SQL captures land in sql_ and URL captures in url_, so each test drains both to prove a record
  // reached only the ring it belongs to.
  ring_test::HeapRing sql_{VX_DETAIL_ID_SQL};
  ring_test::HeapRing url_{VX_DETAIL_ID_URL};
  int client_ = -1, server_ = -1, listener_ = -1;
};

TEST_F(Capture, ServerTrafficBecomesRecords) {
  enum Step { kRecv, kSend };
  // The expected text is compared byte for byte, so a trailing NUL is part of it: "OK, 3\0" is 6
  // bytes and the pg query 9.
  struct Case {
    const char *name;
    int log, app;
    Step step;
    std::string bytes;
    int event;  // 0: no record
    std::string text;
  } cases[] = {
      {"mysql use", LOGGING_SQL, APPTYPE_MYSQL, kRecv, mysql_use(), EVENT_SQL_CONNECT, "USE shop"},
      {"mysql select", LOGGING_SQL, APPTYPE_MYSQL, kRecv, mysql_select(), EVENT_SQL_DATA, "select 1"},
      {"mysql ok", LOGGING_SQL, APPTYPE_MYSQL, kSend, mysql_ok3(), EVENT_SQL_COMPLETION, std::string("OK, 3\0", 6)},
      {"mysql login", LOGGING_SQL, APPTYPE_MYSQL, kRecv, mysql_login(), EVENT_SQL_LOGIN, "root"},
      {"pg query", LOGGING_SQL, APPTYPE_POSTGRESQL, kRecv, pg_query(), EVENT_SQL_DATA, std::string("select 1\0", 9)},
      {"pg reply not summarised", LOGGING_SQL, APPTYPE_POSTGRESQL, kSend, mysql_ok3(), 0, ""},
      {"http request", LOGGING_URL_GENERIC, APPTYPE_APACHE, kRecv, http_get(), EVENT_URL, "GET /index.html HTTP/1.1"},
      {"url process runs no sql recogniser", LOGGING_URL_GENERIC, APPTYPE_MYSQL, kRecv, mysql_select(), 0, ""},
      {"sql process captures no url", LOGGING_SQL, APPTYPE_APACHE, kRecv, http_get(), 0, ""},
      {"logging off", LOGGING_OFF, APPTYPE_MYSQL, kRecv, mysql_select(), 0, ""},
  };
  for (const auto &c : cases) {
    g_log_type = c.log;
    g_app_type = c.app;
    // errno is set before the calls and checked after them, so the capture path must leave the
    // caller's errno unchanged even when it writes a record.
    errno = EAGAIN;
    if (c.step == kRecv) {
      // Every received buffer goes through both url_log and sql_log; the process's log type and
      // app type decide which one writes. The mismatched cases therefore expect both rings to stay
      // empty.
      url_log(server_, c.bytes.data(), (ssize_t)c.bytes.size(), "recv");
      sql_log(server_, c.bytes.data(), (ssize_t)c.bytes.size(), "recv");
    } else {
      sql_completion_log(server_, c.bytes.data(), (ssize_t)c.bytes.size(), "write");
    }
    EXPECT_EQ(errno, EAGAIN) << c.name;
    auto sql = drain(sql_.seg());
    auto url = drain(url_.seg());
    if (c.event == 0) {
      EXPECT_TRUE(sql.empty() && url.empty()) << c.name;
      continue;
    }
    // EVENT_URL is the only case that expects the URL ring; every other event expects the SQL
    // ring, and the other ring must be empty.
    bool is_url = c.event == EVENT_URL;
    auto &got = is_url ? url : sql;
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_TRUE((is_url ? sql : url).empty()) << c.name;
    const Captured &r = got[0];
    EXPECT_EQ(r.type, is_url ? (uint64_t)VX_TLV_DETAILS_URL : (uint64_t)VX_TLV_DETAILS_SQL) << c.name;
    EXPECT_EQ(r.text, c.text) << c.name;
    EXPECT_EQ(r.hdr.id.pid, getpid());
    EXPECT_EQ(r.hdr.ev.event, c.event) << c.name;
    EXPECT_EQ(r.hdr.ev.app, c.app) << c.name;
    EXPECT_EQ(r.hdr.ev.log, c.log) << c.name;
    EXPECT_EQ(r.hdr.ev.fd, server_);
    // Each build stores the time in its own timeval form.
    int64_t sec = sizeof(long) == 8 ? r.hdr.tv.w64.tv_sec : r.hdr.tv.w32.tv_sec;
    // A lower bound that rules out a zero or unset timestamp.
    EXPECT_GT(sec, 1700000000);
    // The socket slot's addresses: local is the listening port, peer the
    // client's port, both on loopback.
    EXPECT_EQ(r.hdr.local.in4.sin_family, AF_INET);
    EXPECT_EQ(ntohs(r.hdr.local.in4.sin_port), socket_test::port_of(listener_));
    EXPECT_EQ(ntohs(r.hdr.peer.in4.sin_port), socket_test::port_of(client_));
    EXPECT_EQ(r.hdr.peer.in4.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
  }
}

// With the SQL feature bit cleared, neither the receive path nor the completion path writes,
// although the process's log type is SQL.
TEST_F(Capture, SwitchedOffMachineWideCapturesNothing) {
  g_log_type = LOGGING_SQL;
  g_app_type = APPTYPE_MYSQL;
  ASSERT_TRUE(qv_setFeatureBit(VX_CONTROL_LOG_SQL, 0));
  sql_log(server_, mysql_select().data(), (ssize_t)mysql_select().size(), "recv");
  sql_completion_log(server_, mysql_ok3().data(), (ssize_t)mysql_ok3().size(), "write");
  EXPECT_TRUE(drain(sql_.seg()).empty());
  // qv_logging_allowed follows the bit: 0 while it is off and 1 once it is back on. A null name
  // gives 0, and so does the URL log type here, although SetUp set the URL bit.
  EXPECT_EQ(qv_logging_allowed(LOGGING_SQL, "x"), 0);
  ASSERT_TRUE(qv_setFeatureBit(VX_CONTROL_LOG_SQL, 1));
  EXPECT_EQ(qv_logging_allowed(LOGGING_SQL, "x"), 1);
  EXPECT_EQ(qv_logging_allowed(LOGGING_SQL, nullptr), 0);
  EXPECT_EQ(qv_logging_allowed(LOGGING_URL_GENERIC, "x"), 0);
}

TEST_F(Capture, RecordWithoutSocketSlotOrProcess) {
  g_log_type = LOGGING_SQL;
  g_app_type = APPTYPE_MYSQL;
  // A descriptor without a slot: zero addresses. A 10-byte statement gives
  // a record of 154 bytes.
  ASSERT_EQ(qv_log_data(900, "select 42;", 10, EVENT_SQL_DATA), 1);
  auto recs = ring_test::drain(sql_.seg());
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].length, 154u);
  detailLogType h;
  memcpy(&h, recs[0].payload.data(), sizeof h);
  EXPECT_EQ(h.local.allbits[0], 0u);
  EXPECT_EQ(h.peer.allbits[0], 0u);
  // The text starts at offset 144: the 154-byte record minus the 10-byte statement.
  EXPECT_EQ(recs[0].payload.substr(144), "select 42;");

  // Empty text and a null pointer each return 0, as does a call made while g_self is null.
  EXPECT_EQ(qv_log_data(900, "", 0, EVENT_SQL_DATA), 0);
  EXPECT_EQ(qv_log_data(900, nullptr, 5, EVENT_SQL_DATA), 0);
  TrackProcess *self = g_self;
  g_self = nullptr;
  EXPECT_EQ(qv_log_data(900, "select 1", 8, EVENT_SQL_DATA), 0);
  g_self = self;
  // None of the three rejected calls left a record behind.
  EXPECT_TRUE(ring_test::drain(sql_.seg()).empty());
}

}  // namespace

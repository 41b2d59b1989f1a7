// The SQL, URL and MySQL-reply recognisers over real protocol bytes, and over
// every cut-short and mutated form of them. Each buffer is copied into a heap
// block of exactly its length, so a read past the end trips AddressSanitizer.
#include "qv_sql_recognise.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>

#include "qv_intercept.h"
#include "sql_samples.h"

namespace {

using namespace sql_samples;

// A heap copy of exactly n bytes (one byte allocated for n = 0, never read).
struct Exact {
  // The block holds exactly n bytes with no terminator, so any read at index n or beyond leaves
  // the allocation and is reported by AddressSanitizer. n may be smaller than s.size() to build a
  // prefix, but must not exceed it, since memcpy reads n bytes from s.
  explicit Exact(const std::string &s, size_t n) : buf(new unsigned char[n ? n : 1]), n(n) {
    memcpy(buf.get(), s.data(), n);
  }
  explicit Exact(const std::string &s) : Exact(s, s.size()) {}
  std::unique_ptr<unsigned char[]> buf;
  size_t n;
};

std::string url_of(const std::string &in) {
  Exact e(in);
  size_t start = 0, len = 0;
  if (!qv_url_recognise(e.buf.get(), e.n, &start, &len)) return "<none>";
  EXPECT_LE(start + len, e.n);
  return std::string((const char *)e.buf.get() + start, len);
}

TEST(UrlRecognise, RequestLines) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {http_get(), "GET /index.html HTTP/1.1"},
      {"POST /cart?id=7 HTTP/1.0\r\n\r\n", "POST /cart?id=7 HTTP/1.0"},
      {"xGET / HTTP/1.1\r\n", "GET / HTTP/1.1"},  // lower-case byte glued to the method
      {" /index.html HTTP/1.1\r\n", "<none>"},    // no method
      {"/index.html HTTP/1.1\r\n", "<none>"},     // target at the start
      {"get / HTTP/1.1\r\n", "<none>"},           // lower-case method
      {"GET / HTTP/1.1", "GET / HTTP/1.1"},       // ends exactly with the digit
      {"GET / HTTP/1.", "GET / HTTP/1."},         // cut before the digit
      {"GET / HTTP/1", "<none>"},
      {"GET / HTTP/2\r\n", "<none>"},
      {"", "<none>"},
      {" HTTP/1.1", "<none>"},
  };
  // Streaming c.in names the failing input in the test output. The loop goes on after a mismatch,
  // so one run reports every failing case.
  for (const auto &c : cases) EXPECT_EQ(url_of(c.in), c.want) << c.in;
}

// A 5000-byte target pushes the request line far past the cap. The result must be exactly
// QV_CAPTURE_TEXT_MAX bytes and still begin with "GET /", so the cut keeps the front of the line.
TEST(UrlRecognise, LongTargetIsCapped) {
  std::string in = "GET /" + std::string(5000, 'a') + " HTTP/1.1\r\n";
  std::string got = url_of(in);
  EXPECT_EQ(got.size(), QV_CAPTURE_TEXT_MAX);
  EXPECT_EQ(got.substr(0, 5), "GET /");
}

// One recogniser run. event 0 means qv_sql_recognise must return 0. text is compared byte for
// byte, so cases that expect embedded NULs build it with an explicit length.
struct SqlCase {
  const char *name;
  int app;
  std::string in;
  int event;         // 0: nothing captured
  std::string text;  // the captured bytes
};

TEST(SqlRecognise, RealProtocolBytes) {
  const SqlCase cases[] = {
      {"pg simple query", APPTYPE_POSTGRESQL, pg_query(), EVENT_SQL_DATA, std::string("select 1\0", 9)},
      {"pg start-up", APPTYPE_POSTGRESQL, pg_startup(), EVENT_SQL_LOGIN,
       std::string("user alice database shop_sales1\0\0", 33)},
      {"pg password message", APPTYPE_POSTGRESQL, bytes({'p', 0, 0, 0, 9}) + std::string("pass\0", 5), 0, ""},
      {"mysql use", APPTYPE_MYSQL, mysql_use(), EVENT_SQL_CONNECT, "USE shop"},
      {"mysql select", APPTYPE_MYSQL, mysql_select(), EVENT_SQL_DATA, "select 1"},
      {"mysql query not starting with letters", APPTYPE_MYSQL, bytes({3}) + "(select 1)", 0, ""},
      {"mysql login keeps only the user", APPTYPE_MYSQL, mysql_login(), EVENT_SQL_LOGIN, "root"},
      {"mysql other command", APPTYPE_MYSQL, bytes({0x0e}), 0, ""},
      {"oracle connect", APPTYPE_ORACLE, ora_connect(), EVENT_SQL_CONNECT, "DESCRIPTION=(CONNECT_DATA=(SID=orcl)))"},
      {"oracle statement", APPTYPE_ORACLE, ora_statement(), EVENT_SQL_DATA, "select * from dual"},
      {"oracle login keeps only the user", APPTYPE_ORACLE, ora_login(), EVENT_SQL_LOGIN, "SCOTT"},
      {"oracle function 5", APPTYPE_ORACLE, ora_function5(), 0, ""},
      {"tds language", APPTYPE_SYBASE, tds_lang("select 1"), EVENT_SQL_DATA, "select 1"},
      {"tds use", APPTYPE_SYBASE, tds_lang("use shop"), EVENT_SQL_CONNECT, "use shop"},
      {"tds login keeps only the host", APPTYPE_SYBASE, tds_login(), EVENT_SQL_LOGIN, "apphost"},
      {"tds7 login is never captured", APPTYPE_SYBASE, tds7_login(), 0, ""},
      {"tds other packet", APPTYPE_SYBASE, bytes({7, 1, 0, 12, 0, 0, 0, 0, 'a', 'b', 0, 'c'}), EVENT_SQL_DATA,
       bytes({7, 1, ' ', 12, 0, 0, 0, 0, 'a', 'b', 0, 'c'})},
      {"web server runs no sql recogniser", APPTYPE_APACHE, pg_query(), 0, ""},
      {"unknown application", APPTYPE_UNKNOWN, mysql_select(), 0, ""},
  };
  // In "tds other packet" the expected text differs from the input in its third byte. A capture
  // can therefore be an altered copy rather than a view into the buffer.
  for (const auto &c : cases) {
    Exact e(c.in);
    qv_sql_capture cap;
    int got = qv_sql_recognise(c.app, e.buf.get(), e.n, &cap);
    // This is an ASSERT, not an EXPECT: on a mismatch the test stops, so cap is never read when no
    // capture was made.
    ASSERT_EQ(got != 0, c.event != 0) << c.name;
    if (!got) continue;
    EXPECT_EQ(cap.event, c.event) << c.name;
    EXPECT_EQ(std::string(cap.text, cap.len), c.text) << c.name;
  }
}

TEST(SqlRecognise, CredentialBearingLoginsNeverCarryTheSecret) {
  struct Case {
    int app;
    std::string in;
    const char *secret;
  } cases[] = {
      {APPTYPE_MYSQL, mysql_login(), "PWHASH"},
      {APPTYPE_ORACLE, ora_login(), "SECRET"},
      {APPTYPE_ORACLE, ora_login(), "AUTH_PASSWORD"},
      {APPTYPE_SYBASE, tds_login(), "s3cret"},
  };
  for (const auto &c : cases) {
    Exact e(c.in);
    qv_sql_capture cap;
    ASSERT_TRUE(qv_sql_recognise(c.app, e.buf.get(), e.n, &cap)) << c.secret;
    // The secret must appear nowhere in the captured text. The length bound keeps a login capture
    // to a single word.
    EXPECT_EQ(std::string(cap.text, cap.len).find(c.secret), std::string::npos) << c.secret;
    EXPECT_LE(cap.len, QV_CAPTURE_LOGIN_WORD_MAX);
  }
}

TEST(SqlRecognise, LongStatementIsCapped) {
  // Command byte 3 followed by a statement of over 9000 bytes. The capture length must equal
  // QV_CAPTURE_TEXT_MAX, so a long query is cut rather than refused.
  std::string in = bytes({3}) + "select '" + std::string(9000, 'x') + "'";
  Exact e(in);
  qv_sql_capture cap;
  ASSERT_TRUE(qv_sql_recognise(APPTYPE_MYSQL, e.buf.get(), e.n, &cap));
  EXPECT_EQ(cap.len, QV_CAPTURE_TEXT_MAX);
}

TEST(MysqlReply, SummaryTexts) {
  struct Case {
    const char *name;
    std::string in;
    const char *text;  // null: no record
  } cases[] = {
      {"ok 3", mysql_ok3(), "OK, 3"},
      {"ok 10000", mysql_ok10000(), "OK, 10000"},
      {"eof", mysql_eof(), "EOF"},
      {"err", mysql_err(), "ERR"},
      {"local infile", mysql_local_infile(), "LOAD DATA LOCAL INFILE"},
      {"result set", mysql_result_set(), "RESULT SET"},
      {"greeting", mysql_greeting(), nullptr},
      {"broken sequence", bytes({1, 0, 0, 1, 1, 3, 0, 0, 5, 'd', 'e', 'f'}), nullptr},
      {"packet longer than the buffer", bytes({0x30, 0, 0, 1, 0, 3, 0}), nullptr},
      {"ok too short", bytes({2, 0, 0, 2, 0, 3}), nullptr},
      {"four bytes", bytes({7, 0, 0, 2}), nullptr},
  };
  for (const auto &c : cases) {
    Exact e(c.in);
    char out[64];
    // The return value counts the terminating NUL. A case with null text expects 0, meaning no
    // record.
    size_t l = qv_mysql_completion_text(e.buf.get(), e.n, out, sizeof out);
    if (c.text == nullptr) {
      EXPECT_EQ(l, 0u) << c.name;
    } else {
      // For example, "OK, 3" is five characters, so l must be 6.
      ASSERT_EQ(l, strlen(c.text) + 1) << c.name;
      EXPECT_STREQ(out, c.text) << c.name;
    }
  }
}

// A first byte below 251 is the value itself. Bytes 252, 253 and 254 are followed by 2, 3 and 8
// little-endian bytes. Byte 251, byte 255, empty input and input cut short all give 0; for example
// {252, 0x34, 0x12} gives 0x1234, while {252, 0x34} gives 0.
TEST(MysqlReply, LengthEncodedIntegers) {
  struct Case {
    std::string in;
    uint64_t want;
  } cases[] = {
      {bytes({0}), 0},
      {bytes({250}), 250},
      {bytes({251}), 0},
      {bytes({252, 0x34, 0x12}), 0x1234},
      {bytes({252, 0x34}), 0},  // cut short
      {bytes({253, 1, 2, 3}), 0x030201},
      {bytes({253, 1, 2}), 0},
      {bytes({254, 1, 2, 3, 4, 5, 6, 7, 8}), 0x0807060504030201ULL},
      {bytes({254, 1, 2, 3, 4, 5, 6, 7}), 0},
      {bytes({255, 1, 2}), 0},
      {"", 0},
  };
  for (const auto &c : cases) {
    Exact e(c.in);
    EXPECT_EQ(mysql_decode_length_encoded_integer(e.buf.get(), e.n), c.want) << c.in.size();
  }
}

// Every recogniser over one buffer; what it returns must lie inside it.
void run_all(const unsigned char *buf, size_t n) {
  // ASSERTs here return only from run_all, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop
  // the test.
  size_t start = 0, len = 0;
  if (qv_url_recognise(buf, n, &start, &len)) { ASSERT_LE(start + len, n); }
  // Tries each application code from APPTYPE_UNKNOWN through APPTYPE_SYBASE inclusive, including
  // codes that have no SQL recogniser.
  for (int app = APPTYPE_UNKNOWN; app <= APPTYPE_SYBASE; app++) {
    qv_sql_capture cap;
    if (qv_sql_recognise(app, buf, n, &cap)) {
      ASSERT_LE(cap.len, QV_CAPTURE_TEXT_MAX);
      // A capture may point into the caller's buffer or at the capture's own copy member; anywhere
      // else fails.
      bool inside = cap.text >= (const char *)buf && cap.text + cap.len <= (const char *)buf + n;
      bool in_copy = cap.text == cap.copy;
      ASSERT_TRUE(inside || in_copy);
    }
  }
  char out[64];
  // A result below 64 leaves room for the terminator in out.
  ASSERT_LT(qv_mysql_completion_text(buf, n, out, sizeof out), sizeof out);
  // The value is discarded. The call is made only so that AddressSanitizer sees every byte it
  // reads.
  mysql_decode_length_encoded_integer(buf, n);
}

TEST(Recognisers, ShortBuffersCaptureNothing) {
  // Buffers shorter than 12 bytes: the fixed offsets beyond them are never
  // read and nothing is captured.
  struct Case {
    int app;
    std::string in;
  } cases[] = {
      {APPTYPE_POSTGRESQL, bytes({'Q', 0, 0, 0, 9})},             // query byte 5 missing
      {APPTYPE_POSTGRESQL, bytes({0, 0, 0, 'P', 0, 3, 0, 0})},    // start-up byte 8 missing
      {APPTYPE_POSTGRESQL, bytes({'Q', 0, 0, 0, 9, 's'})},        // one letter only
      {APPTYPE_MYSQL, bytes({0x85, 0xa6, 0xff, 1, 0, 0, 0, 1})},  // login cut in the header
      {APPTYPE_MYSQL, bytes({3})},
      {APPTYPE_MYSQL, bytes({3, 'u'})},
      {APPTYPE_ORACLE, bytes({0, 0x3a, 0, 0, 1})},
      {APPTYPE_ORACLE, bytes({0, 0x3a, 0, 0, 6, 0, 0, 0, 0, 0, 3})},  // byte 11 missing
      {APPTYPE_SYBASE, bytes({2, 0, 2, 0, 0, 0, 0})},
      {APPTYPE_SYBASE, bytes({15, 1, 0, 0x20, 0, 0, 0, 0, 0x21, 9, 0})},
      {APPTYPE_SYBASE, bytes({})},
  };
  for (const auto &c : cases) {
    // Keeps the table to its stated rule: every input is shorter than 12 bytes.
    ASSERT_LT(c.in.size(), 12u);
    Exact e(c.in);
    qv_sql_capture cap;
    EXPECT_EQ(qv_sql_recognise(c.app, e.buf.get(), e.n, &cap), 0) << c.app << " " << c.in.size();
    run_all(e.buf.get(), e.n);
  }
}

TEST(Recognisers, EveryPrefixOfEverySample) {
  for (const std::string &s : all()) {
    // n runs from 0 to s.size() inclusive, so the empty buffer and the whole sample are both
    // tried.
    for (size_t n = 0; n <= s.size(); n++) {
      Exact e(s, n);
      // Streaming n reports which prefix length failed.
      ASSERT_NO_FATAL_FAILURE(run_all(e.buf.get(), e.n)) << n;
    }
  }
}

TEST(Recognisers, MutatedSamples) {
  // Deterministic mutations (fixed seed): flipped bytes, bytes set to the
  // values the recognisers branch on, cuts and appended noise.
  std::mt19937 rng(20261214);
  // Byte values put in at random places, alongside fully random bytes.
  const unsigned char interesting[] = {0,    1,    2,    3,   5,   6,   15,  0x11, 0x85, 0xfb, 0xfc,
                                       0xfd, 0xfe, 0xff, ' ', 'H', 'Q', 'P', 'v',  'u',  's',  'e'};
  for (const std::string &s : all()) {
    for (int round = 0; round < 400; round++) {
      std::string m = s;
      // Each round makes between 1 and 4 edits.
      int edits = 1 + (int)(rng() % 4);
      // Stops once a cut has emptied m, because rng() % m.size() would then divide by zero.
      for (int k = 0; k < edits && !m.empty(); k++) {
        size_t at = rng() % m.size();
        switch (rng() % 4) {
          case 0: m[at] = (char)(rng() & 0xff); break;
          case 1: m[at] = (char)interesting[rng() % sizeof interesting]; break;
          // Cuts the sample at the chosen index, dropping that byte and everything after it.
          case 2: m.resize(at); break;
          // Appends 0 to 7 copies of one random byte.
          case 3: m.append(std::string(rng() % 8, (char)(rng() & 0xff))); break;
        }
      }
      Exact e(m);
      ASSERT_NO_FATAL_FAILURE(run_all(e.buf.get(), e.n));
    }
  }
}

}  // namespace

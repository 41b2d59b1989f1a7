/*
 * Checks the data-file name builders and the expose rename against a real clock and real
 * directories. Each builder writes the directory, a slash, an optional dot, "tavrix-", a UTC time
 * stamp with microseconds and a suffix, and the test parses the stamp back and brackets it between
 * clock readings taken before and after the call. It also checks that a null buffer or a name too
 * long for the buffer is refused with a log line and an emptied buffer. Last, it checks that
 * expose renames a hidden entry only when the last path component is hidden and the entry exists.
 */
#include "qv_data_names.h"

#include <sys/stat.h>
#include <time.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "agent_utils.h"
#include "posix_match.h"
#include "qv_log.h"
#include "test_support.h"

namespace {

// Turns the captured year, month, day, hour, minute and second into seconds since the epoch, read
// as UTC; m[0] is the first capture group, so m[6] holds the microseconds.
time_t utc_seconds(const std::vector<std::string> &m) {
  struct tm tm {};
  tm.tm_year = std::stoi(m[0]) - 1900;
  tm.tm_mon = std::stoi(m[1]) - 1;
  tm.tm_mday = std::stoi(m[2]);
  tm.tm_hour = std::stoi(m[3]);
  tm.tm_min = std::stoi(m[4]);
  tm.tm_sec = std::stoi(m[5]);
  return timegm(&tm);
}

// Reads the realtime clock, the same wall clock the stamp must come from, as fractional seconds so
// it can be compared with the microsecond stamp.
double now_seconds() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

TEST(DataNames, NamesFromOneClockReading) {
  struct Case {
    const char *what;
    // Each builder returns 1 on success; the lambdas adapt builders that take extra arguments,
    // such as the log index or the prefix, to this shape.
    int (*build)(char *, const char *);
    const char *prefix;
    const char *suffix;
  } cases[] = {
      {"hidden", qv_buildHiddenFileName, ".", ""},
      {"diag", agent_utils::qv_buildDiagFileName, "", ".diag"},
      {"system", agent_utils::qv_buildSystemFileName, ".", ".sys.json"},
      {"log", [](char *b, const char *d) { return agent_utils::qv_buildLogDataFileName(b, -1, d); }, ".", ".bin"},
      {"log 7", [](char *b, const char *d) { return agent_utils::qv_buildLogDataFileName(b, 7, d); }, ".", "-7.bin"},
      {"plain", [](char *b, const char *d) { return qv_build_upload_file_name(b, "", d); }, "", ""},
  };
  // The log row with index -1 expects no index in the name, while index 7 expects "-7" before
  // ".bin"; the plain row passes an empty prefix and so expects no dot.
  for (const Case &c : cases) {
    char buf[QV_DATA_NAME_SIZE];
    double before = now_seconds();
    ASSERT_EQ(c.build(buf, "/opt/tavrix/data"), 1) << c.what;
    double after = now_seconds();
    std::string name = buf;
    std::string head = std::string("/opt/tavrix/data/") + c.prefix + "tavrix-";
    // rfind with position 0 is a starts-with test.
    ASSERT_EQ(name.rfind(head, 0), 0u) << name;
    // Ensures at least one character is left for the stamp between head and suffix before substr
    // is taken.
    ASSERT_GT(name.size(), head.size() + strlen(c.suffix));
    EXPECT_EQ(name.substr(name.size() - strlen(c.suffix)), c.suffix) << name;
    std::string stamp_text = name.substr(head.size(), name.size() - head.size() - strlen(c.suffix));
    std::vector<std::string> m;
    ASSERT_TRUE(tavrix_test::ere_match(
        stamp_text, "([0-9]{4})-([0-9]{2})-([0-9]{2})-H([0-9]{2})-M([0-9]{2})-S([0-9]{2})-US([0-9]{6})", &m))
        << name;
    // Adds the microseconds as a fraction, so US000123 adds 0.000123 seconds to the whole-second
    // time.
    double stamp = static_cast<double>(utc_seconds(m)) + std::stoi(m[6]) / 1e6;
    // The 1e-6 margin absorbs the rounding between a stamp cut to whole microseconds and the
    // double clock readings.
    EXPECT_GE(stamp, before - 1e-6) << name;
    EXPECT_LE(stamp, after + 1e-6) << name;
  }
}

TEST(DataNames, RefusedWithoutBufferOrRoom) {
  std::vector<std::string> lines;
  // Collects log text so the refusal messages can be checked instead of printed.
  qv_log_set_test_sink([&](int, const std::string &text) { lines.push_back(text); });
  EXPECT_EQ(qv_build_upload_file_name(nullptr, ".", "/data"), 0);
  EXPECT_EQ(agent_utils::qv_buildSystemFileName(nullptr, "/data"), 0);
  // Pre-filled so that a refused call is seen clearing the buffer to an empty string.
  char buf[QV_DATA_NAME_SIZE] = "junk";
  std::string long_dir = "/" + std::string(214, 'd');
  EXPECT_EQ(qv_buildHiddenFileName(buf, long_dir.c_str()), 1);  // 215 + 40 characters fit
  // The longer ".sys.json" suffix no longer fits after the same directory, so this build is
  // refused and empties the buffer.
  EXPECT_EQ(agent_utils::qv_buildSystemFileName(buf, long_dir.c_str()), 0);
  EXPECT_STREQ(buf, "");
  qv_log_set_test_sink(nullptr);
  // Three refusals, each logging one line: the two null buffers and the name that did not fit.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "No storage for filename");
  EXPECT_EQ(lines[1], "No storage for filename");
}

TEST(DataNames, ExposeRenamesHiddenNames) {
  tavrix_test::TempDir dir;
  // The data directory's own name holds ".tavrix-": only the last component
  // of a path may decide what is renamed.
  const std::string data = dir / "srv.tavrix-data";
  ASSERT_EQ(mkdir(data.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((data + "/.tavrix-X").c_str(), 0755), 0);
  ASSERT_TRUE(tavrix_test::write_file(data + "/.tavrix-X/s_snap.jvl", "rows"));
  ASSERT_EQ(mkdir((data + "/.tavrix-Z").c_str(), 0755), 0);
  ASSERT_TRUE(tavrix_test::write_file(data + "/.tavrix-Z/s_snap.jvl", "rows"));
  ASSERT_TRUE(tavrix_test::write_file(data + "/plain.bin", "x"));
  ASSERT_TRUE(tavrix_test::write_file(data + "/.tavrix-Y.sys.json", "{}"));
  // Each row gives a path to expose, the expected result and where the entry must be afterwards; a
  // trailing slash on a hidden directory is accepted, a file inside a hidden directory is not
  // renamed, and a missing entry or the bare ".tavrix-" name returns false.
  struct Case {
    std::string path;
    bool result;
    std::string now_at;
  } cases[] = {
      {data + "/.tavrix-X/", true, data + "/tavrix-X/s_snap.jvl"},
      {data + "/.tavrix-Y.sys.json", true, data + "/tavrix-Y.sys.json"},
      {data + "/.tavrix-Z/s_snap.jvl", false, data + "/.tavrix-Z/s_snap.jvl"},
      {data + "/plain.bin", false, data + "/plain.bin"},
      {data + "/.tavrix-missing", false, ""},
      {data + "/.tavrix-", false, ""},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(agent_utils::qv_expose_upload_file(c.path.c_str(), data.c_str()), c.result) << c.path;
    if (!c.now_at.empty()) { EXPECT_TRUE(tavrix_test::path_exists(c.now_at)) << c.now_at; }
  }
  // A null path is refused rather than renamed.
  EXPECT_FALSE(agent_utils::qv_expose_upload_file(nullptr, data.c_str()));
}

}  // namespace

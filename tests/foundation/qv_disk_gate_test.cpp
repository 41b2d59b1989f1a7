// The disk gates and the listing of upload items, on real directories and on
// small tmpfs mounts of a child's own mount namespace.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "full_disk.h"
#include "qv_config.h"
#include "qv_data_names.h"
#include "qv_disk_gate.h"
#include "qv_log.h"
#include "test_support.h"

using tavrix_test::TempDir;
using tavrix_test::write_file;

namespace {

// Writes the data directory, the space allowance in MB and the age limit in hours into the shared
// configuration. The gates read these values on each call, so the tmpfs tests call this inside the
// lambda, where the mount is in place. A path longer than DataDir is cut short by snprintf.
void _set_data_dir(const std::string &dir, int64_t disk_space_mb = 50, int64_t disk_space_hours = 72) {
  qv_config_modify([&](collect_config &c) {
    snprintf(c.DataDir, sizeof c.DataDir, "%s", dir.c_str());
    c.DiskSpace = disk_space_mb;
    c.DiskSpaceTime = disk_space_hours;
  });
}

// Collects every logged text, each followed by a newline, from construction until destruction,
// when the sink is set back to none; a new instance for each check keeps earlier messages out of
// the search.
class LogLines {
 public:
  LogLines() {
    qv_log_set_test_sink([this](int, const std::string &t) { text_ += t + "\n"; });
  }
  ~LogLines() { qv_log_set_test_sink(nullptr); }
  const std::string &text() const { return text_; }

 private:
  std::string text_;
};

// Creates or overwrites path with the given number of 'x' bytes and reports whether the write
// succeeded, which takes up a known amount of space.
bool _fill(const std::string &path, size_t bytes) { return write_file(path, std::string(bytes, 'x')); }

}  // namespace

// The filter keeps only visible names that start with tavrix-, dropping the dot-prefixed,
// unrelated and x-prefixed names, and the result comes back in ascending order. On a missing path
// or a regular file the list is empty, and the log holds the path followed by the reason.
TEST(ListDirFilesTest, NamesInOrderAndTheReasonOfAFailure) {
  TempDir tmp;
  for (const char *n : {"tavrix-2024-02", "tavrix-2024-01", ".tavrix-2024-00", "other", "xtavrix-1"})
    ASSERT_TRUE(write_file(tmp / n, "x"));
  EXPECT_EQ(agent_utils::_list_dir_files(tmp.path().c_str(), agent_utils::qv_upload_file_filter),
            (std::vector<std::string>{"tavrix-2024-01", "tavrix-2024-02"}));
  // _is_upfile accepts the same two names.
  EXPECT_EQ(agent_utils::_list_dir_files(tmp.path().c_str(), agent_utils::_is_upfile).size(), 2u);

  struct {
    std::string dir;
    const char *reason;
  } cases[] = {{tmp / "missing", "path does not exist"}, {tmp / "other", "path is not a directory"}};
  for (const auto &c : cases) {
    LogLines log;
    EXPECT_TRUE(agent_utils::_list_dir_files(c.dir.c_str(), agent_utils::qv_upload_file_filter).empty());
    EXPECT_NE(log.text().find(c.dir + ", " + c.reason), std::string::npos) << log.text();
  }
}

TEST(DiskGateTest, SpaceGateRefusesWhenTheFileSystemIsNearlyFull) {
  TempDir tmp;
  std::string data = tmp / "data";
  ASSERT_EQ(mkdir(data.c_str(), 0755), 0);
  // 8 MiB in all: below the 10 MiB the agent needs however empty it is.
  int rc = full_disk::with_small_tmpfs(data, 8u << 20, [&] {
    _set_data_dir(data);
    LogLines log;
    // The lambda reports back only through its return value, so each step has its own code and a
    // nonzero rc tells which step failed.
    if (agent_utils::qv_avail_disk_space()) return 1;
    if (log.text().find("are required by the agent but only") == std::string::npos) return 2;
    // Forced creation ignores the space gate, while unforced creation obeys it.
    if (!agent_utils::qv_should_create_data(true)) return 3;  // forced
    if (agent_utils::qv_should_create_data(false)) return 4;
    return 0;
  });
  if (rc == full_disk::kSkipped) GTEST_SKIP() << "no private mount namespace for a small tmpfs";
  EXPECT_EQ(rc, 0);
}

// The tmpfs has room to spare, so only the 1 MB allowance decides. 512 KiB in a hidden file still
// counts and passes. Another 1 MiB brings the total to 1.5 MiB, which is refused, and the log
// shows the use in whole MB as 1MB.
TEST(DiskGateTest, SpaceGateCountsTheDirectoryAgainstDiskSpace) {
  TempDir tmp;
  std::string data = tmp / "data";
  ASSERT_EQ(mkdir(data.c_str(), 0755), 0);
  int rc = full_disk::with_small_tmpfs(data, 64u << 20, [&] {
    _set_data_dir(data, 1);
    // Codes 10 and 11 mark a failed fill, so they cannot be mistaken for a result of the gate.
    if (!_fill(data + "/.tavrix-a", 512u << 10)) return 10;
    if (!agent_utils::qv_avail_disk_space()) return 1;  // half of the 1 MiB allowed
    if (!_fill(data + "/tavrix-b", 1u << 20)) return 11;
    LogLines log;
    if (agent_utils::qv_avail_disk_space()) return 2;
    if (log.text().find("1MB are allowed for the agent but 1MB have been used") == std::string::npos) return 3;
    return 0;
  });
  if (rc == full_disk::kSkipped) GTEST_SKIP() << "no private mount namespace for a small tmpfs";
  EXPECT_EQ(rc, 0);
}

// A missing directory makes statfs fail, so the gate refuses and logs the path, and only forced
// creation still goes ahead.
TEST(DiskGateTest, SpaceGateRefusesAnUnreadableDataDirectory) {
  TempDir tmp;
  _set_data_dir(tmp / "missing");
  LogLines log;
  EXPECT_FALSE(agent_utils::qv_avail_disk_space());
  EXPECT_NE(log.text().find("statfs fails for local data dir:" + tmp / "missing"), std::string::npos);
  EXPECT_FALSE(agent_utils::qv_should_create_data(false));
  EXPECT_TRUE(agent_utils::qv_should_create_data(true));
}

// Under a 72-hour limit, an empty directory passes, and so does an item named for the current
// time.
TEST(DiskGateTest, AgeGateLooksAtTheOldestUploadItem) {
  TempDir tmp;
  _set_data_dir(tmp.path(), 50, 72);
  EXPECT_TRUE(agent_utils::qv_avail_disk_space_time());  // nothing waits

  char fresh[QV_DATA_NAME_SIZE];
  // Builds a visible upload name stamped with the current time inside the directory, with an empty
  // suffix; a result of 1 means success.
  ASSERT_EQ(qv_build_upload_file_name(fresh, "", tmp.path().c_str()), 1);
  ASSERT_TRUE(write_file(fresh, "x"));
  EXPECT_TRUE(agent_utils::qv_avail_disk_space_time());
  EXPECT_TRUE(agent_utils::qv_should_create_data(false));

  // Hidden items and other names do not count; a name without a time passes.
  ASSERT_TRUE(write_file(tmp / ".tavrix-2000-01-01-H00-M00-S00-US000000", "x"));
  ASSERT_TRUE(write_file(tmp / "tavrix-", "x"));
  EXPECT_TRUE(agent_utils::qv_avail_disk_space_time());
  // Removed so that the dated item below is the one judged, since tavrix- sorts ahead of every
  // dated name.
  ASSERT_EQ(unlink((tmp / "tavrix-").c_str()), 0);

  // A visible item dated in 2000 is far older than 72 hours, and its .sys.json suffix still makes
  // it an upload item, so the age gate and unforced creation both refuse.
  ASSERT_TRUE(write_file(tmp / "tavrix-2000-01-01-H00-M00-S00-US000000.sys.json", "x"));
  EXPECT_FALSE(agent_utils::qv_avail_disk_space_time());
  EXPECT_FALSE(agent_utils::qv_should_create_data(false));
  EXPECT_TRUE(agent_utils::qv_should_create_data(true));
}

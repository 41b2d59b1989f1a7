// The data directory's caches and its clean-up, on real directories. Each
// case starts with the set-once cache paths unset, as a new process does.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <thread>
#include <vector>

#include "qv_config.h"
#include "qv_data_cache.h"
#include "qv_disk_gate.h"
#include "test_support.h"

using tavrix_test::path_exists;
using tavrix_test::read_file;
using tavrix_test::TempDir;
using tavrix_test::write_file;

namespace {

// Each case gets a fresh temporary directory whose "data" subdirectory is set as the configured
// data directory.
class DataCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The reset comes before the data directory is set, so set-once paths left by an earlier case
    // cannot point into that case's removed temporary directory.
    qv_data_cache_reset_for_tests();
    use_data_dir(tmp_ / "data");
  }
  void TearDown() override { qv_data_cache_reset_for_tests(); }
  void use_data_dir(const std::string &dir) {
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    // snprintf cuts the path to the size of DataDir and always ends it with a NUL.
    qv_config_modify([&](collect_config &c) { snprintf(c.DataDir, sizeof c.DataDir, "%s", dir.c_str()); });
  }
  std::string data(const std::string &name) const { return tmp_ / ("data/" + name); }
  // lstat is used so a symbolic link to a directory does not count as a directory.
  bool is_dir(const std::string &path) const {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }
  // A directory holding one file, standing for a snapshot directory.
  void make_dir_with(const std::string &dir, const std::string &file, const std::string &content) {
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    ASSERT_TRUE(write_file(dir + "/" + file, content));
  }
  TempDir tmp_;
};

}  // namespace

// Which entries the clean-up removes, at start-up (log-data threads not yet
// running) and later while they run.
TEST_F(DataCacheTest, CleanupKeepsOnlyTheCachesAndLiveLogFiles) {
  // Whether the entry is made as a directory, and whether it must survive clean-up at start-up and
  // while log-data threads run.
  struct Entry {
    const char *name;
    bool dir;
    bool kept_at_startup;
    bool kept_while_logging;
  } table[] = {
      {".tavrix-2024-03-05-H07-M08-S09-US000123.sys.json", false, false, false},
      {".tavrix-2024-03-05-H07-M08-S09-US000124", true, false, false},       // unfinished snapshot
      {".tavrix-2024-03-05-H07-M08-S09-US000125.diag", true, false, false},  // leftover diagnostics
      {".tavrix-active", true, true, true},
      {".tavrix-active.sys.json", false, true, true},
      {".tavrix-0.sys.json", false, false, false},
      {".tavrix-2024-03-05-H07-M08-S09-US000126.bin", false, false, true},
      {".tavrix-2024-03-05-H07-M08-S09-US000127-7.bin", false, false, true},
      {"tavrix-2024-03-05-H07-M08-S09-US000128", true, true, true},  // exposed item
      {".other", false, true, true},
  };
  // Both passes use the same data directory; the second pass rebuilds only what the first pass
  // removed.
  for (bool logging : {false, true}) {
    SCOPED_TRACE(logging ? "log-data threads running" : "start-up");
    qv_data_cache_init();
    for (const Entry &e : table) {
      // Entries kept by the first pass already exist, and mkdir on them would fail.
      if (path_exists(data(e.name))) continue;
      if (e.dir) {
        // Each directory gets a file and a nested subdirectory, so clean-up has to remove trees
        // that are not empty.
        make_dir_with(data(e.name), "s_snap.jvl", "x");
        ASSERT_EQ(mkdir((data(e.name) + "/sub").c_str(), 0755), 0);
      } else {
        ASSERT_TRUE(write_file(data(e.name), "x"));
      }
    }
    // A sibling of the data directory, outside it, which the clean-up must also remove in both
    // passes.
    ASSERT_TRUE(write_file(tmp_ / "data.tmp.statsd", "x"));
    // Only this flag differs between passes: the two ".bin" log files survive only while logging.
    qv_data_cache_set_log_threads_running(logging);
    qv_data_collect_cleanup(tmp_ / "data");
    for (const Entry &e : table)
      EXPECT_EQ(path_exists(data(e.name)), logging ? e.kept_while_logging : e.kept_at_startup) << e.name;
    EXPECT_FALSE(path_exists(tmp_ / "data.tmp.statsd"));
  }
}

// Without init the cache directory is not recognised as the cache and is removed like any other
// hidden leftover.
TEST_F(DataCacheTest, CleanupBeforeTheDataCacheIsSetUpRemovesItsLeftover) {
  make_dir_with(data(".tavrix-active"), "s_snap.jvl", "old");
  qv_data_collect_cleanup(tmp_ / "data");
  EXPECT_FALSE(path_exists(data(".tavrix-active")));
}

TEST_F(DataCacheTest, UploadedSnapshotDirectoryBecomesTheCache) {
  make_dir_with(data("tavrix-1"), "s_snap.jvl", "first");
  qv_data_cache_unlink_and_rename(data("tavrix-1").c_str());  // before init: nothing
  EXPECT_TRUE(path_exists(data("tavrix-1")));

  // Init creates the cache directory with the set-group-ID bit, so entries made in it take the
  // directory's group.
  qv_data_cache_init();
  struct stat st;
  ASSERT_EQ(stat(data(".tavrix-active").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_TRUE(st.st_mode & S_ISGID);

  // After init the uploaded directory is moved into the cache place, and its old path is gone.
  qv_data_cache_unlink_and_rename(data("tavrix-1").c_str());
  EXPECT_FALSE(path_exists(data("tavrix-1")));
  EXPECT_EQ(read_file(data(".tavrix-active/s_snap.jvl")), "first");

  // A second upload replaces the cache's content rather than merging with it.
  make_dir_with(data("tavrix-2"), "s_snap.jvl", "second");
  qv_data_cache_unlink_and_rename(data("tavrix-2").c_str());
  EXPECT_EQ(read_file(data(".tavrix-active/s_snap.jvl")), "second");
}

TEST_F(DataCacheTest, KeptItemIsCopiedIntoTheCache) {
  std::string keep = tmp_ / "keep";
  ASSERT_EQ(mkdir(keep.c_str(), 0755), 0);
  qv_data_cache_init();
  make_dir_with(keep + "/tavrix-1", "s_snap.jvl", "dir item");
  // A kept directory is copied into the cache, and the kept item itself stays.
  qv_datafile_cache_datakeep((keep + "/tavrix-1").c_str());
  EXPECT_EQ(read_file(data(".tavrix-active/s_snap.jvl")), "dir item");
  EXPECT_TRUE(path_exists(keep + "/tavrix-1/s_snap.jvl"));  // the kept item stays

  ASSERT_TRUE(write_file(keep + "/tavrix-2.sys.json", "file item"));
  qv_datafile_cache_datakeep((keep + "/tavrix-2.sys.json").c_str());
  // A kept file replaces the cached directory with a plain file at the same path.
  EXPECT_EQ(read_file(data(".tavrix-active")), "file item");

  // A kept item that went away leaves no cache behind.
  qv_datafile_cache_datakeep((keep + "/gone").c_str());
  EXPECT_FALSE(path_exists(data(".tavrix-active")));
}

TEST_F(DataCacheTest, SystemDescriptionIsActivatedAndExposedAsACopy) {
  // The description path is known before init.
  EXPECT_EQ(std::string(qv_data_cache_get_sysfile_name()), data(".tavrix-active.sys.json"));
  uint32_t before = g_new_upload_files.load();
  // With no active description, expose fails, creates no file and leaves the upload counter
  // unchanged.
  EXPECT_FALSE(qv_sysfile_cache_expose());  // nothing active yet
  EXPECT_FALSE(path_exists(data("tavrix-0.sys.json")));
  EXPECT_EQ(g_new_upload_files.load(), before);

  ASSERT_TRUE(write_file(data("tavrix-5.sys.json"), "{\"a\":1}"));
  EXPECT_TRUE(qv_sysfile_cache_activate(data("tavrix-5.sys.json").c_str()));
  EXPECT_EQ(read_file(data(".tavrix-active.sys.json")), "{\"a\":1}");

  // Expose writes the copy under its visible name, leaves no hidden copy behind and adds one to
  // the upload counter.
  EXPECT_TRUE(qv_sysfile_cache_expose());
  EXPECT_EQ(read_file(data("tavrix-0.sys.json")), "{\"a\":1}");
  EXPECT_FALSE(path_exists(data(".tavrix-0.sys.json")));
  EXPECT_EQ(g_new_upload_files.load(), before + 1);

  // The exposed copy coming back from its upload changes nothing.
  ASSERT_TRUE(write_file(data("tavrix-0.sys.json"), "{\"b\":2}"));
  // Activating from the exposed name succeeds but keeps the active content.
  EXPECT_TRUE(qv_sysfile_cache_activate(data("tavrix-0.sys.json").c_str()));
  EXPECT_EQ(read_file(data(".tavrix-active.sys.json")), "{\"a\":1}");
}

// The paths set by the first init stay in the first data directory after the configured directory
// changes; uploads from the new directory still land there.
TEST_F(DataCacheTest, CachesStayInTheFirstDataDirectory) {
  qv_data_cache_init();
  ASSERT_TRUE(write_file(data("tavrix-5.sys.json"), "{}"));
  ASSERT_TRUE(qv_sysfile_cache_activate(data("tavrix-5.sys.json").c_str()));
  use_data_dir(tmp_ / "data2");
  qv_data_cache_init();
  EXPECT_EQ(std::string(qv_data_cache_get_sysfile_name()), data(".tavrix-active.sys.json"));
  make_dir_with(tmp_ / "data2/tavrix-1", "s_snap.jvl", "x");
  qv_data_cache_unlink_and_rename((tmp_ / "data2/tavrix-1").c_str());
  EXPECT_TRUE(path_exists(data(".tavrix-active/s_snap.jvl")));
  EXPECT_FALSE(path_exists(tmp_ / "data2/.tavrix-active"));
}

// The collector thread and the main thread may both be the first to need
// the paths.
TEST_F(DataCacheTest, FirstUseFromTwoThreadsMakesThePathsOnce) {
  // Odd threads init and clean up while even threads only read the name, so first use and clean-up
  // race; every thread must see the same path and the cache directory must survive.
  std::vector<std::string> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); i++) {
    // i is captured by value because the loop variable changes; each thread writes only its own
    // slot, so seen needs no lock.
    threads.emplace_back([&, i] {
      if (i % 2) {
        qv_data_cache_init();
        qv_data_collect_cleanup(tmp_ / "data");
      }
      seen[i] = qv_data_cache_get_sysfile_name();
    });
  }
  for (auto &t : threads) t.join();
  for (const auto &s : seen) EXPECT_EQ(s, data(".tavrix-active.sys.json"));
  EXPECT_TRUE(is_dir(data(".tavrix-active")));
}

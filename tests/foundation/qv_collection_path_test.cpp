// Installation paths derived from the library's location or --libdir.
#include "qv_collection_path.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "qv_paths.h"
#include "test_support.h"

namespace {

// Every fixed path of the daemon lives below a temporary root here.
class CollectionPathTest : public ::testing::Test {
 protected:
  // Re-roots the fixed paths and creates dev/shm and tmp, so the shm preload path resolves under
  // dev/shm unless a test removes it.
  void SetUp() override {
    agent_utils::qv_paths_set_root(root_.path().c_str());
    std::filesystem::create_directories(root_ / "dev/shm");
    std::filesystem::create_directories(root_ / "tmp");
  }
  // Clearing the root keeps later tests from resolving paths into the deleted TempDir.
  void TearDown() override { agent_utils::qv_paths_set_root(nullptr); }
  // Creates parent directories and a small config-like file at a path below the root.
  void touch(const std::string &rel) {
    std::filesystem::path p = root_ / rel;
    std::filesystem::create_directories(p.parent_path());
    ASSERT_TRUE(tavrix_test::write_file(p.string(), "Tenant 1.2\n"));
  }
  // Joins a relative path onto the root; for example, r("etc") gives root/etc.
  std::string r(const std::string &rel) const { return root_ / rel; }
  tavrix_test::TempDir root_;
};

// The cases cover the system config, a config under lib/secure/etc/tavrix, a tavrix.conf one level
// above the library's directory, a directory named like the config, and no config at all.
TEST_F(CollectionPathTest, FromLoadedLibrary) {
  struct Case {
    std::vector<const char *> present;
    const char *library;      // below the root
    const char *config_file;  // below the root
    const char *config_dir;
  } cases[] = {
      {{"etc/tavrix/tavrix.conf"}, "opt/q/lib/secure/64/libtavrix64.so.1", "etc/tavrix/tavrix.conf", "etc/tavrix"},
      {{"opt/q/lib/secure/etc/tavrix/tavrix.conf"},
       "opt/q/lib/secure/64/libtavrix64.so.1",
       "opt/q/lib/secure/64/../etc/tavrix/tavrix.conf",
       "opt/q/lib/secure/64/../etc/tavrix"},
      {{"opt/q/lib/secure/tavrix.conf"},
       "opt/q/lib/secure/64/libtavrix64.so.1",
       "opt/q/lib/secure/64/../tavrix.conf",
       "opt/q/lib/secure/64/.."},
      // A directory whose name holds "/tavrix.conf" is still just a directory.
      {{"opt/tavrix.conf.d/lib/tavrix.conf"},
       "opt/tavrix.conf.d/lib/64/libtavrix64.so",
       "opt/tavrix.conf.d/lib/64/../tavrix.conf",
       "opt/tavrix.conf.d/lib/64/.."},
      {{}, "opt/q/lib/libtavrix64.so.1", "etc/tavrix/tavrix.conf", "etc/tavrix"},
  };
  for (const auto &c : cases) {
    // Each case starts from empty etc and opt, so files from earlier cases do not steer the
    // lookup.
    std::filesystem::remove_all(r("etc"));
    std::filesystem::remove_all(r("opt"));
    for (const char *p : c.present) touch(p);
    touch(c.library);  // ".." resolves only through a directory that exists
    CollectionPath cp;
    // Config paths keep the unresolved "64/.." form rather than a normalized one.
    cp.qv_set_path_from_full_library_location(r(c.library));
    SCOPED_TRACE(c.library);
    EXPECT_EQ(cp.library_path, r(c.library));
    EXPECT_EQ(cp.library_file, std::filesystem::path(c.library).filename().string());
    EXPECT_EQ(cp.base_dir, std::filesystem::path(r(c.library)).parent_path().string());
    // With no config present, the system path etc/tavrix/tavrix.conf is still chosen.
    EXPECT_EQ(cp.config_file, r(c.config_file));
    EXPECT_EQ(cp.config_dir, r(c.config_dir));
    std::string d = r(c.config_dir);
    // Every other config file sits in config_dir under a fixed name.
    EXPECT_EQ(cp.poll_config_file, d + "/tavrix_poll.conf");
    EXPECT_EQ(cp.log_config_file, d + "/tavrix_log.conf");
    EXPECT_EQ(cp.proxy_config_file, d + "/tavrix_proxy.conf");
    EXPECT_EQ(cp.app_init_file, d + "/tavrix.init");
    EXPECT_EQ(cp.container_id_file, d + "/.tavrix_container.id");
    EXPECT_EQ(cp.java_path_file, d + "/java_path");
    EXPECT_EQ(cp.config_preload_file, d + "/ld_preload");
    EXPECT_EQ(cp.system_preload_file, r("etc/ld.so.preload"));
    EXPECT_EQ(cp.shm_preload_file, r("dev/shm/ld_preload"));
    // backtrace_file stays empty until qv_set_backtrace_path is called.
    EXPECT_EQ(cp.backtrace_file, "");
  }
}

// An empty libdir falls back to the default install path under usr/share/tavrix. A given libdir
// places the library under lib/secure/64 below it. When both configs exist, the system one wins.
TEST_F(CollectionPathTest, FromLibdirArgument) {
  struct Case {
    std::vector<const char *> present;
    std::string libdir;
    std::string library_path;
    std::string config_file;
  } cases[] = {
      {{}, "", r("usr/share/tavrix/lib/secure/64/libtavrix64.so.1.0.1"), r("etc/tavrix/tavrix.conf")},
      {{"opt/q/lib/secure/etc/tavrix/tavrix.conf"},
       r("opt/q"),
       r("opt/q/lib/secure/64/libtavrix64.so.1.0.1"),
       r("opt/q/lib/secure/64/../etc/tavrix/tavrix.conf")},
      {{"etc/tavrix/tavrix.conf", "opt/q/lib/secure/etc/tavrix/tavrix.conf"},
       r("opt/q"),
       r("opt/q/lib/secure/64/libtavrix64.so.1.0.1"),
       r("etc/tavrix/tavrix.conf")},
  };
  for (const auto &c : cases) {
    std::filesystem::remove_all(r("etc"));
    std::filesystem::remove_all(r("opt"));
    for (const char *p : c.present) touch(p);
    // Only the library's directory is created, not the library file itself.
    std::filesystem::create_directories(std::filesystem::path(c.library_path).parent_path());
    CollectionPath cp;
    cp.qv_set_path_from_libdir_argument(c.libdir);
    SCOPED_TRACE(c.libdir);
    EXPECT_EQ(cp.library_file, "libtavrix64.so.1.0.1");
    EXPECT_EQ(cp.library_path, c.library_path);
    EXPECT_EQ(cp.base_dir, std::filesystem::path(c.library_path).parent_path().string());
    EXPECT_EQ(cp.config_file, c.config_file);
    // config_dir is config_file's parent in every case.
    EXPECT_EQ(cp.config_dir, std::filesystem::path(c.config_file).parent_path().string());
  }
}

TEST_F(CollectionPathTest, ShmPreloadFallsBackToTmp) {
  // With no dev directory under the root, the shm preload path falls back to tmp.
  std::filesystem::remove_all(r("dev"));
  CollectionPath cp;
  cp.qv_set_path_from_libdir_argument("");
  EXPECT_EQ(cp.shm_preload_file, r("tmp/ld_preload"));
}

TEST_F(CollectionPathTest, CrashMarkersFollowTheDataDir) {
  CollectionPath cp;
  // Each call replaces both markers with names inside the given directory.
  cp.qv_set_backtrace_path("/var/q");
  EXPECT_EQ(cp.backtrace_file, "/var/q/.backtrace");
  EXPECT_EQ(cp.coredump_file, "/var/q/.coredump");
  cp.qv_set_backtrace_path("/srv/data");
  EXPECT_EQ(cp.backtrace_file, "/srv/data/.backtrace");
  EXPECT_EQ(cp.coredump_file, "/srv/data/.coredump");
}

// Without a test root the fixed paths are the real ones.
TEST(CollectionPathReal, DefaultInstallation) {
  // Clears any root left set, so the real system paths are used.
  agent_utils::qv_paths_set_root(nullptr);
  CollectionPath cp;
  cp.qv_set_path_from_libdir_argument("");
  EXPECT_EQ(cp.library_path, "/usr/share/tavrix/lib/secure/64/libtavrix64.so.1.0.1");
  EXPECT_EQ(cp.system_preload_file, "/etc/ld.so.preload");
  // Either path is accepted, depending on whether the host has /dev/shm.
  EXPECT_TRUE(cp.shm_preload_file == "/dev/shm/ld_preload" || cp.shm_preload_file == "/tmp/ld_preload");
}

}  // namespace

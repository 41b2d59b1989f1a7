// Finding the configuration file from the library's location.
#include "qv_naming_utils.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

// Each case expects a result of 1 and the text dirname would give. Trailing slashes go before the
// last part is cut, repeated slashes collapse, a name with no slash or none at all gives ".", and
// ".." stays as written.
TEST(DirName, LikeDirname) {
  struct Case {
    const char *path;
    const char *expect;
  } cases[] = {
      {"/opt/x/lib/libtavrix64.so.1", "/opt/x/lib"},
      {"/opt/x/lib/", "/opt/x"},
      {"a//b", "a"},
      {"/libtavrix64.so", "/"},
      {"///", "/"},
      {"libtavrix64.so", "."},
      {"", "."},
      {nullptr, "."},
      {"/opt/q/lib/secure/64/../tavrix.conf", "/opt/q/lib/secure/64/.."},
  };
  for (const auto &c : cases) {
    char out[64];
    ASSERT_EQ(qv_dirname(c.path, out, sizeof out), 1) << (c.path ? c.path : "(null)");
    EXPECT_STREQ(out, c.expect) << (c.path ? c.path : "(null)");
  }
  // With room for only three characters and the terminator, "/opt/x" cannot fit, so the call
  // returns 0 and leaves an empty string rather than a cut directory.
  char small[4];
  EXPECT_EQ(qv_dirname("/opt/x/lib", small, sizeof small), 0);
  EXPECT_STREQ(small, "");
}

class AppCfgLookup : public ::testing::Test {
 protected:
  void touch(const std::string &rel) {
    std::filesystem::path p = root_ / rel;
    std::filesystem::create_directories(p.parent_path());
    ASSERT_TRUE(tavrix_test::write_file(p.string(), "Tenant 1.2\n"));
  }
  // The buffer starts filled with 'Z', so an empty result has to be written by the lookup itself
  // and cannot come from a zeroed buffer.
  std::string find(const std::string &libdir, size_t size = 4096) {
    std::vector<char> out(size, 'Z');
    qv_find_app_cfg(abs_.c_str(), libdir.c_str(), out.data(), out.size());
    return out.data();
  }
  tavrix_test::TempDir root_;
  std::string abs_ = root_ / "etc/tavrix/tavrix.conf";
  std::string lib_ = root_ / "opt/x/lib/libtavrix64.so.1";
};

TEST_F(AppCfgLookup, SearchOrder) {
  struct Case {
    std::vector<const char *> present;  // files below the root
    const char *expect;                 // below the root
  } cases[] = {
      {{}, "etc/tavrix/tavrix.conf"},
      {{"etc/tavrix/tavrix.conf", "opt/x/etc/tavrix/tavrix.conf"}, "etc/tavrix/tavrix.conf"},
      {{"opt/x/etc/tavrix/tavrix.conf", "opt/x/lib/etc/tavrix/tavrix.conf"}, "opt/x/lib/../etc/tavrix/tavrix.conf"},
      {{"opt/x/lib/etc/tavrix/tavrix.conf", "opt/x/tavrix.conf"}, "opt/x/lib/./etc/tavrix/tavrix.conf"},
      {{"opt/x/tavrix.conf", "opt/x/lib/tavrix.conf"}, "opt/x/lib/../tavrix.conf"},
      {{"opt/x/lib/tavrix.conf"}, "opt/x/lib/./tavrix.conf"},
  };
  // The order checked is the fixed path first, then libdir/../etc/tavrix, libdir/./etc/tavrix,
  // libdir/../tavrix.conf and libdir/./tavrix.conf. The fixed path is returned when none exist.
  // Each case wipes etc and opt so files from the previous case do not carry over.
  for (const auto &c : cases) {
    std::filesystem::remove_all(root_.path() + "/etc");
    std::filesystem::remove_all(root_.path() + "/opt");
    for (const char *p : c.present) touch(p);
    touch("opt/x/lib/libtavrix64.so.1");  // ".." resolves only through a directory that exists
    EXPECT_EQ(find(lib_), root_ / c.expect) << c.expect;
  }
}

TEST_F(AppCfgLookup, NoLibraryPathKeepsTheFixedPath) {
  touch("opt/x/lib/tavrix.conf");
  EXPECT_EQ(find(""), abs_);
  std::vector<char> out(4096);
  qv_find_app_cfg(abs_.c_str(), nullptr, out.data(), out.size());
  EXPECT_EQ(std::string(out.data()), abs_);
}

// A candidate longer than the buffer is skipped, never cut into another
// path that might exist.
TEST_F(AppCfgLookup, CandidateThatDoesNotFitIsSkipped) {
  touch("opt/x/tavrix.conf");
  touch("opt/x/lib/libtavrix64.so.1");
  std::string fits = root_ / "opt/x/lib/../tavrix.conf";
  // The first candidate present is libdir/../tavrix.conf. One byte short of room, it is skipped
  // and the fixed path comes back. When not even that fits with its terminator, the result is
  // empty.
  EXPECT_EQ(find(lib_, fits.size() + 1), fits);
  EXPECT_EQ(find(lib_, fits.size()), abs_);
  EXPECT_EQ(find(lib_, abs_.size()), "");
}

// The library's own form looks at the real /etc/tavrix first.
TEST_F(AppCfgLookup, LibraryForm) {
  TAVRIX_SKIP_IF_HOST_CONFIGURED();
  touch("opt/x/etc/tavrix/tavrix.conf");
  touch("opt/x/lib/libtavrix64.so.1");
  char out[QV_PATH_BUF];
  qv_get_app_cfg_from_libdir(lib_.c_str(), out);
  EXPECT_EQ(std::string(out), root_ / "opt/x/lib/../etc/tavrix/tavrix.conf");
  qv_get_app_cfg_from_libdir("", out);
  EXPECT_STREQ(out, QV_APP_CFG_ABS);
}

}  // namespace

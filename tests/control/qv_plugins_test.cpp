// The plug-in directory below an installation in a temporary directory:
// replacement by the packaged set (real tar and gzip) and the update of a
// checkout from a real git repository.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "qv_collection_path.h"
#include "qv_plugins.h"
#include "test_support.h"

using tavrix_test::path_exists;
using tavrix_test::read_file;
using tavrix_test::TempDir;
using tavrix_test::write_file;

namespace {

class PluginsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = tmp_ / "base";
    std::filesystem::create_directories(base_);
    g_collection_path.base_dir = base_;
  }
  void TearDown() override { std::filesystem::current_path(cwd_); }

  // plugins2/qv_polled.tgz holding libexec/check.sh.
  void make_package() {
    std::string src = tmp_ / "pkgsrc";
    std::filesystem::create_directories(src + "/libexec");
    ASSERT_TRUE(write_file(src + "/libexec/check.sh", "echo new\n", 0755));
    std::filesystem::create_directories(base_ + "/plugins2");
    auto r = tavrix_test::run({"tar", "-C", src, "-czf", base_ + "/plugins2/qv_polled.tgz", "libexec"});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  void make_old_plugins(bool checkout) {
    std::filesystem::create_directories(base_ + "/plugins/libexec");
    ASSERT_TRUE(write_file(base_ + "/plugins/libexec/old.sh", "echo old\n"));
    if (checkout) std::filesystem::create_directories(base_ + "/plugins/libexec/.git");
  }
  void git(const std::string &dir, std::vector<std::string> args) {
    args.insert(args.begin(), {"git", "-C", dir, "-c", "user.name=t", "-c", "user.email=t@t"});
    auto r = tavrix_test::run(args, {"GIT_CONFIG_NOSYSTEM=1", "HOME=" + tmp_.path()});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  void commit_file(const std::string &repo, const std::string &name, const std::string &text) {
    ASSERT_TRUE(write_file(repo + "/" + name, text));
    git(repo, {"add", name});
    git(repo, {"commit", "-q", "-m", name});
  }
  // An upstream repository and its clone as plugins/libexec.
  void make_checkout() {
    upstream_ = tmp_ / "upstream";
    std::filesystem::create_directories(upstream_);
    git(upstream_, {"init", "-q", "-b", "master"});
    commit_file(upstream_, "check.sh", "v1\n");
    std::filesystem::create_directories(base_ + "/plugins");
    auto r = tavrix_test::run({"git", "clone", "-q", upstream_, base_ + "/plugins/libexec"},
                              {"GIT_CONFIG_NOSYSTEM=1", "HOME=" + tmp_.path()});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  std::string libexec() const { return base_ + "/plugins/libexec"; }

  TempDir tmp_;
  std::string base_;
  std::string upstream_;
  std::filesystem::path cwd_ = std::filesystem::current_path();
};

}  // namespace

TEST_F(PluginsTest, PackageReplacesThePluginsUnlessThereIsACheckout) {
  struct {
    const char *what;
    bool package;
    bool old_plugins;
    bool checkout;
    bool replaced;
  } cases[] = {
      {"package, old plug-ins", true, true, false, true},
      {"package, no plug-ins yet", true, false, false, true},
      {"package and a checkout", true, true, true, false},
      {"no package", false, true, false, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(base_);
    std::filesystem::create_directories(base_);
    if (c.package) make_package();
    if (c.old_plugins) make_old_plugins(c.checkout);
    qv_control::update_plugins_dir();
    EXPECT_EQ(read_file(libexec() + "/check.sh"), c.replaced ? "echo new\n" : "");
    EXPECT_EQ(path_exists(libexec() + "/old.sh"), c.old_plugins && !c.replaced);
    if (c.replaced) {
      EXPECT_TRUE(path_exists(base_ + "/plugins/qv_polled.tgz"));  // the package stays
      EXPECT_FALSE(path_exists(base_ + "/plugins2"));
      struct stat st;
      ASSERT_EQ(stat((libexec() + "/check.sh").c_str(), &st), 0);
      EXPECT_TRUE(st.st_mode & S_IXUSR);
    }
  }
}

TEST_F(PluginsTest, ShellTextInTheBasePathRunsNothing) {
  base_ = tmp_ / "b;touch x;c";
  std::filesystem::create_directories(base_);
  g_collection_path.base_dir = base_;
  std::filesystem::current_path(tmp_.path());
  make_package();
  qv_control::update_plugins_dir();
  EXPECT_EQ(read_file(libexec() + "/check.sh"), "echo new\n");
  EXPECT_FALSE(qv_control::reload_plugins_dir());  // not a checkout
  EXPECT_FALSE(path_exists(tmp_ / "x"));
}

TEST_F(PluginsTest, PullFastForwardsWithoutRunningHooks) {
  make_checkout();
  commit_file(upstream_, "check.sh", "v2\n");
  std::string marker = tmp_ / "hook-ran";
  ASSERT_TRUE(write_file(libexec() + "/.git/hooks/post-merge", "#!/bin/sh\ntouch " + marker + "\n", 0755));
  EXPECT_TRUE(qv_control::qv_plugins_git_pull(libexec(), "file"));
  EXPECT_EQ(read_file(libexec() + "/check.sh"), "v2\n");
  EXPECT_FALSE(path_exists(marker));
}

TEST_F(PluginsTest, LocalCommitsAreKeptByRefusingTheMerge) {
  make_checkout();
  commit_file(upstream_, "check.sh", "v2\n");
  commit_file(libexec(), "local.sh", "mine\n");
  EXPECT_FALSE(qv_control::qv_plugins_git_pull(libexec(), "file"));
  EXPECT_EQ(read_file(libexec() + "/check.sh"), "v1\n");
  EXPECT_EQ(read_file(libexec() + "/local.sh"), "mine\n");
}

TEST_F(PluginsTest, DaemonPullsOnlyOverHttps) {
  make_checkout();
  commit_file(upstream_, "check.sh", "v2\n");
  EXPECT_FALSE(qv_control::reload_plugins_dir());  // the upstream is a local path
  EXPECT_EQ(read_file(libexec() + "/check.sh"), "v1\n");
}

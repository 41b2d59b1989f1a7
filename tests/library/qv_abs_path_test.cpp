// Relative names completed to absolute ones: from the working directory
// (kept between changes of directory) and from directory descriptors.
#include "qv_abs_path.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace {

class AbsPath : public ::testing::Test {
 protected:
  void SetUp() override {
    char cwd[QV_ABS_PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    saved_ = cwd;
    top_ = std::filesystem::canonical(dir_.path());
    std::filesystem::create_directories(top_ + "/a/b");
  }
  void TearDown() override {
    EXPECT_EQ(chdir(saved_.c_str()), 0);
    qvi_cwd_changed();
  }
  void change_to(const std::string &d) {
    ASSERT_EQ(chdir(d.c_str()), 0) << d;
    qvi_cwd_changed();
  }
  std::string resolve(int dirfd, const char *path) {
    const char *r = qvi_abs_path(dirfd, path, buf_);
    return r ? r : "(null)";
  }
  tavrix_test::TempDir dir_;
  std::string saved_, top_;
  char buf_[QV_ABS_PATH_MAX];
};

TEST_F(AbsPath, RelativeNamesJoinTheWorkingDirectory) {
  const struct {
    const char *given;
    const char *below_top;  // expected, below the test directory
  } cases[] = {
      {"x", "/a/b/x"},           {"./x", "/a/b/x"},       {"../x", "/a/x"},  {"x//y/./z/..", "/a/b/x/y"},
      {".", "/a/b"},             {"x/", "/a/b/x"},        {"../..", ""},     {"..//.././b/../a", "/a"},
  };
  // A kept copy of one directory, then a change: the new one is asked for
  // once and kept for the rest.
  change_to(top_ + "/a");
  EXPECT_EQ(resolve(AT_FDCWD, "x"), top_ + "/a/x");
  change_to(top_ + "/a/b");
  for (int round = 0; round < 2; round++)
    for (const auto &c : cases) EXPECT_EQ(resolve(AT_FDCWD, c.given), top_ + c.below_top) << c.given << " " << round;
  // Above the root stays at the root.
  std::string up;
  for (int i = 0; i < 64; i++) up += "../";
  EXPECT_EQ(resolve(AT_FDCWD, (up + "etc").c_str()), "/etc");
}

TEST_F(AbsPath, NamesThatStayAsGiven) {
  change_to(top_ + "/a");
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  std::string too_long;
  while (too_long.size() < QV_ABS_PATH_MAX) too_long += "name/";
  const struct {
    const char *what;
    int dirfd;
    const char *path;
  } cases[] = {
      {"absolute", AT_FDCWD, "/x/../y"},
      {"absolute beside a descriptor", sv[0], "/x"},
      {"empty", AT_FDCWD, ""},
      {"null", AT_FDCWD, nullptr},
      {"no directory behind the descriptor", sv[0], "x"},
      {"negative descriptor", -5, "x"},
      {"closed descriptor", 999999, "x"},
      {"longer than a path can be", AT_FDCWD, too_long.c_str()},
  };
  for (const auto &c : cases) EXPECT_EQ(qvi_abs_path(c.dirfd, c.path, buf_), c.path) << c.what;
  close(sv[0]);
  close(sv[1]);
  // A working directory that was removed has no name.
  std::filesystem::create_directories(top_ + "/gone");
  change_to(top_ + "/gone");
  std::filesystem::remove(top_ + "/gone");
  qvi_cwd_changed();
  const char *rel = "x";
  EXPECT_EQ(qvi_abs_path(AT_FDCWD, rel, buf_), rel);
}

TEST_F(AbsPath, NamesRelativeToADirectoryDescriptor) {
  change_to("/");
  int d = open((top_ + "/a").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(d, 0);
  EXPECT_EQ(resolve(d, "y"), top_ + "/a/y");
  EXPECT_EQ(resolve(d, "b/../../y"), top_ + "/y");
  EXPECT_EQ(resolve(AT_FDCWD, "y"), "/y");
  // A removed directory's link names it " (deleted)": no name.
  std::filesystem::create_directories(top_ + "/gone");
  int g = open((top_ + "/gone").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(g, 0);
  std::filesystem::remove(top_ + "/gone");
  const char *rel = "y";
  EXPECT_EQ(qvi_abs_path(g, rel, buf_), rel);
  close(g);
  close(d);
}

// One thread changes between two directories with long names while others
// complete names: each result names one of the two whole (never a mix of a
// copy being written), and once the changes stop the last one is used.
TEST_F(AbsPath, ChangesOfDirectoryRacingLookUpsGiveWholeNames) {
  const std::string one = top_ + "/" + std::string(200, 'p'), two = top_ + "/" + std::string(180, 'q') + "/r";
  std::filesystem::create_directories(one);
  std::filesystem::create_directories(two);
  change_to(one);
  std::atomic<bool> stop{false};
  std::atomic<long> bad{0}, seen{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; t++)
    readers.emplace_back([&] {
      char buf[QV_ABS_PATH_MAX];
      while (!stop.load()) {
        std::string got = qvi_abs_path(AT_FDCWD, "x", buf);
        if (got != one + "/x" && got != two + "/x") bad++;
        seen++;
      }
    });
  for (int i = 0; i < 4000; i++) change_to(i % 2 ? one : two);
  while (seen.load() < 1000) std::this_thread::yield();
  stop = true;
  for (auto &r : readers) r.join();
  EXPECT_EQ(bad.load(), 0);
  change_to(one);
  EXPECT_EQ(resolve(AT_FDCWD, "x"), one + "/x");
}

}  // namespace

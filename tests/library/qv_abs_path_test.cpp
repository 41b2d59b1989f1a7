// Names relative to a directory descriptor completed to absolute ones;
// names relative to the working directory kept as given.
#include "qv_abs_path.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "qv_dir_names.h"
#include "qv_scratch.h"

#include "test_support.h"

namespace {

class AbsPath : public ::testing::Test {
 protected:
  void SetUp() override {
    top_ = std::filesystem::canonical(dir_.path());
    std::filesystem::create_directories(top_ + "/a/b");
  }
  std::string resolve(int dirfd, const char *path) {
    const char *r = qvi_abs_path(dirfd, path, buf_);
    return r ? r : "(null)";
  }
  int open_dir(const std::string &d) { return open(d.c_str(), O_RDONLY | O_DIRECTORY); }
  // What the close wrapper does, so that a number one case closes does not
  // keep its folder's name into the next case of the same process.
  void close_kept(int fd) {
    close(fd);
    qvi_dir_forget(fd);
  }
  tavrix_test::TempDir dir_;
  std::string top_;
  char buf_[QV_ABS_PATH_MAX];
};

TEST_F(AbsPath, NamesRelativeToADescriptorJoinItsDirectory) {
  const struct {
    const char *given;
    const char *below_top;  // expected, below the test directory
  } cases[] = {
      {"x", "/a/b/x"},  {"./x", "/a/b/x"}, {"../x", "/a/x"},     {"x//y/./z/", "/a/b/x/y/z"}, {".", "/a/b"},
      {"x/", "/a/b/x"}, {"../..", ""},     {"..//.././b", "/b"}, {"./../x", "/a/x"},
  };
  int d = open_dir(top_ + "/a/b");
  ASSERT_GE(d, 0);
  for (const auto &c : cases) EXPECT_EQ(resolve(d, c.given), top_ + c.below_top) << c.given;
  // Above the root stays at the root.
  std::string up;
  for (int i = 0; i < 64; i++) up += "../";
  EXPECT_EQ(resolve(d, (up + "etc").c_str()), "/etc");
  close_kept(d);
}

// The working directory is never asked for: whatever it is, a name relative
// to it is the caller's own text. So is a name whose ".." follows another
// part: that part may be a link, whose ".." is not the part before it.
TEST_F(AbsPath, NamesThatStayAsGiven) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  std::string too_long;
  while (too_long.size() < QV_ABS_PATH_MAX) too_long += "name/";
  int d = open_dir(top_ + "/a");
  ASSERT_GE(d, 0);
  std::filesystem::create_directories(top_ + "/gone");
  int g = open_dir(top_ + "/gone");
  ASSERT_GE(g, 0);
  std::filesystem::remove(top_ + "/gone");
  // a/sym/../after is other/after to the kernel.
  std::filesystem::create_directories(top_ + "/other/sub");
  std::filesystem::create_directory_symlink("../other/sub", top_ + "/a/sym");
  const struct {
    const char *what;
    int dirfd;
    const char *path;
  } cases[] = {
      {"relative to the working directory", AT_FDCWD, "x"},
      {"relative to the working directory, with ..", AT_FDCWD, "../x"},
      {"absolute", AT_FDCWD, "/x/../y"},
      {"absolute beside a descriptor", d, "/x"},
      {"empty", d, ""},
      {"null", d, nullptr},
      {"no directory behind the descriptor", sv[0], "x"},
      {"negative descriptor", -5, "x"},
      {"closed descriptor", 999999, "x"},
      {"a removed directory's descriptor", g, "x"},
      {"longer than a path can be", d, too_long.c_str()},
      {"a .. after a symbolic link", d, "sym/../after"},
      {"a .. after any other part, which may be a link", d, "b/./../x"},
  };
  for (const auto &c : cases) EXPECT_EQ(qvi_abs_path(c.dirfd, c.path, buf_), c.path) << c.what;
  close_kept(g);
  close_kept(d);
  close_kept(sv[0]);
  close_kept(sv[1]);
}

// A folder's name is kept per descriptor number until the wrappers see the
// number change: after a close (or closedir, dup2...) the number names the
// folder it was reused for, and after a rename by this process the folder's
// new name. Names too long to keep are asked for every time.
TEST_F(AbsPath, KeptNamesFollowTheDescriptorAndRenames) {
  std::string deep = top_;
  while (deep.size() < 700) deep += "/deep-folder-name";
  std::filesystem::create_directories(deep);
  std::filesystem::create_directories(top_ + "/r/s");
  int d = open_dir(top_ + "/a");
  ASSERT_GE(d, 0);
  EXPECT_EQ(resolve(d, "x"), top_ + "/a/x");
  EXPECT_EQ(resolve(d, "x"), top_ + "/a/x");
  close(d);
  qvi_dir_forget(d);
  ASSERT_EQ(open_dir(top_ + "/a/b"), d);
  EXPECT_EQ(resolve(d, "x"), top_ + "/a/b/x");
  close(d);
  qvi_dir_forget(d);
  ASSERT_EQ(open_dir(top_ + "/r/s"), d);
  EXPECT_EQ(resolve(d, "x"), top_ + "/r/s/x");
  std::filesystem::rename(top_ + "/r", top_ + "/q");
  qvi_dir_names_renamed();
  EXPECT_EQ(resolve(d, "x"), top_ + "/q/s/x");
  int l = open_dir(deep);
  ASSERT_GE(l, 0);
  EXPECT_EQ(resolve(l, "x"), deep + "/x");
  std::filesystem::rename(top_ + "/q", top_ + "/r");
  qvi_dir_names_renamed();
  EXPECT_EQ(resolve(l, "x"), deep + "/x");
  EXPECT_EQ(resolve(d, "x"), top_ + "/r/s/x");
  close(l);
  close(d);
  qvi_dir_forget(l);
  qvi_dir_forget(d);
}

// Threads resolve names through numbers that share a slot of the table (64
// apart), while another closes and reopens one of them on a different
// folder, each step followed by what the wrappers do: every name is the
// folder's own.
TEST_F(AbsPath, ThreadsSharingSlotsNeverGetAnotherFoldersName) {
  std::filesystem::create_directories(top_ + "/c");
  int a = open_dir(top_ + "/a"), b = open_dir(top_ + "/a/b");
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  const int fa = 200, fb = 264, fc = 328;  // one slot
  ASSERT_EQ(dup2(a, fa), fa);
  ASSERT_EQ(dup2(b, fb), fb);
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  auto reader = [&](int fd, std::string want) {
    char buf[QV_ABS_PATH_MAX];
    for (int i = 0; i < 3000; i++) {
      const char *r = qvi_abs_path(fd, "x", buf);
      if (want != r) wrong++;
    }
  };
  std::thread churn([&] {
    char buf[QV_ABS_PATH_MAX];
    std::string c = top_ + "/c/x", bx = top_ + "/a/b/x";
    while (!stop) {
      ASSERT_EQ(dup2(b, fc), fc);
      qvi_dir_forget(fc);
      if (bx != qvi_abs_path(fc, "x", buf)) wrong++;
      close(fc);
      qvi_dir_forget(fc);
      int n = open_dir(top_ + "/c");
      ASSERT_EQ(dup2(n, fc), fc);
      qvi_dir_forget(fc);
      close(n);
      qvi_dir_forget(n);
      if (c != qvi_abs_path(fc, "x", buf)) wrong++;
    }
  });
  std::thread t1(reader, fa, top_ + "/a/x"), t2(reader, fb, top_ + "/a/b/x"), t3(reader, fa, top_ + "/a/x");
  t1.join();
  t2.join();
  t3.join();
  stop = true;
  churn.join();
  EXPECT_EQ(wrong.load(), 0);
  for (int fd : {a, b, fa, fb, fc}) {
    close(fd);
    qvi_dir_forget(fd);
  }
}

// A thread with a descriptor table of its own holds another directory on
// the same number: its names are joined to its own.
TEST_F(AbsPath, AThreadsOwnDescriptorTableNamesItsDirectory) {
  int d = open_dir(top_ + "/a");
  int other = open_dir(top_ + "/a/b");
  ASSERT_GE(d, 0);
  ASSERT_GE(other, 0);
  EXPECT_EQ(resolve(d, "y"), top_ + "/a/y");
  std::string in_thread;
  std::thread t([&] {
    char buf[QV_ABS_PATH_MAX];
    if (unshare(CLONE_FILES) != 0 || dup2(other, d) != d) return;
    qvi_dir_names_off();  // what the unshare wrapper does
    in_thread = qvi_abs_path(d, "y", buf);
  });
  t.join();
  EXPECT_EQ(in_thread, top_ + "/a/b/y");
  EXPECT_EQ(resolve(d, "y"), top_ + "/a/y");
  close_kept(other);
  close_kept(d);
}

// The buffers the completed names are built in: every one can be held at
// once, each is whole pages of its own (written end to end, which the
// address sanitizer checks against the data it lies in), and each given
// back is taken again.
TEST(ScratchBuffers, EachIsWholePagesOfItsOwnAndComesBack) {
  std::vector<char *> held;
  for (char *b; (b = qvi_scratch_take()) != nullptr;) held.push_back(b);
  ASSERT_EQ(held.size(), 128u);
  std::set<char *> distinct(held.begin(), held.end());
  EXPECT_EQ(distinct.size(), held.size());
  for (size_t i = 0; i < held.size(); i++) {
    EXPECT_EQ((uintptr_t)held[i] % 4096u, 0u);
    memset(held[i], (int)(i & 0x7f), QVI_SCRATCH_SIZE);
  }
  for (size_t i = 0; i < held.size(); i++)
    EXPECT_EQ(held[i][QVI_SCRATCH_SIZE - 1], (char)(i & 0x7f)) << "buffer " << i << " was overwritten";
  for (char *b : held) qvi_scratch_give(b);
  std::vector<char *> again;
  for (char *b; (b = qvi_scratch_take()) != nullptr;) again.push_back(b);
  EXPECT_EQ(again.size(), held.size());
  for (char *b : again) qvi_scratch_give(b);
}

}  // namespace

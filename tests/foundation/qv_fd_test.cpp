// The self-closing descriptor, whole-file reads and safe replacement.
#include "qv_fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "qv_safe_files.h"
#include "test_support.h"

namespace {

using agent_utils::qv_fd;
using tavrix_test::names_in;
using tavrix_test::TempDir;

// fcntl with F_GETFD fails on a descriptor that is not open, which tells whether fd is still open;
// nothing new is opened in between, so the number of a closed descriptor is not reused.
bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

// Ownership moves with the qv_fd, so each descriptor is closed by exactly one owner, or by none
// after release.
TEST(Fd, ClosesOnceWhateverTheHandOver) {
  int a = open("/dev/null", O_RDONLY | O_CLOEXEC);
  int b = open("/dev/null", O_RDONLY | O_CLOEXEC);
  int c = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(c, 0);
  {
    qv_fd first(a);
    // The move leaves first empty, so its destructor closes nothing later.
    qv_fd moved(std::move(first));
    EXPECT_FALSE(first.valid());
    EXPECT_EQ(moved.get(), a);
    qv_fd other(b);
    other = std::move(moved);  // b closes, a is held once
    EXPECT_FALSE(is_open(b));
    EXPECT_TRUE(is_open(a));
    qv_fd kept(c);
    // release returns the number and gives up ownership, so the destructor of kept at the closing
    // brace leaves c open.
    EXPECT_EQ(kept.release(), c);
    // errno is set before reset so that the check sees whether closing a descriptor overwrites it.
    errno = ENOSPC;
    other.reset();
    EXPECT_EQ(errno, ENOSPC) << "closing hid the caller's failure";
    EXPECT_FALSE(is_open(a));
  }
  EXPECT_TRUE(is_open(c)) << "a released descriptor was closed";
  close(c);
}

// The stream takes the descriptor over; one that is no folder is closed,
// not leaked.
TEST(Fd, FolderStreamOwnsOrClosesTheDescriptor) {
  int file = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(file, 0);
  // qv_dir_stream takes the qv_fd by value. /dev/null is no directory, so the call returns null
  // and the descriptor ends up closed.
  EXPECT_EQ(agent_utils::qv_dir_stream(qv_fd(file)), nullptr);
  EXPECT_FALSE(is_open(file));
  int folder = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  DIR *d = agent_utils::qv_dir_stream(qv_fd(folder));
  ASSERT_NE(d, nullptr);
  // The stream uses the very descriptor it was given, not a copy of it, so closedir closes that
  // descriptor.
  EXPECT_EQ(dirfd(d), folder);
  closedir(d);
}

// The limit is the largest size accepted: ten bytes pass with a limit of 10 and fail with EFBIG at
// 9, and the same holds for 70000 bytes. The flags are added to the open, so O_NOFOLLOW makes the
// link fail with ELOOP.
TEST(ReadFile, WholeFilesWithinTheLimitOnly) {
  TempDir dir;
  std::string big(70000, 'x');
  ASSERT_TRUE(tavrix_test::write_file(dir / "empty", ""));
  ASSERT_TRUE(tavrix_test::write_file(dir / "ten", "0123456789"));
  ASSERT_TRUE(tavrix_test::write_file(dir / "big", big));
  ASSERT_EQ(symlink((dir / "ten").c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(mkdir((dir / "folder").c_str(), 0700), 0);
  struct Case {
    const char *name;
    size_t limit;
    int flags;
    int err;  // 0: read, expect the file's text
    std::string text;
  } cases[] = {
      {"empty", 0, 0, 0, ""},
      {"ten", 10, 0, 0, "0123456789"},
      {"ten", 9, 0, EFBIG, ""},
      {"big", big.size(), 0, 0, big},
      {"big", big.size() - 1, 0, EFBIG, ""},
      {"link", 10, 0, 0, "0123456789"},
      {"link", 10, O_NOFOLLOW, ELOOP, ""},
      {"fifo", 10, 0, EINVAL, ""},  // never waits for a writer
      {"folder", 10, 0, EISDIR, ""},
      {"missing", 10, 0, ENOENT, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.name) + " limit " + std::to_string(c.limit));
    // Preset to stale so the check proves the output is replaced, and is left empty on every
    // failure.
    std::string out = "stale";
    // Cleared so that any error code must come from this call.
    errno = 0;
    bool ok = agent_utils::qv_read_file((dir / c.name).c_str(), c.limit, &out, c.flags);
    EXPECT_EQ(ok, c.err == 0);
    if (!ok) { EXPECT_EQ(errno, c.err) << strerror(errno); }
    EXPECT_EQ(out, c.text);
  }
}

// A pipe has no size to go by: the limit holds on what is read.
TEST(ReadFile, StreamWithoutSizeKeepsTheLimit) {
  const std::string text(10000, 'p');
  // Limits of exactly the 10000 bytes in the pipe and one less: the first reads everything, the
  // second fails and leaves the output empty.
  for (size_t limit : {text.size(), text.size() - 1}) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    qv_fd in(p[0]);
    // Written in full before reading starts; 10000 bytes fit in the default buffer of a Linux
    // pipe, so the write does not block.
    ASSERT_TRUE(agent_utils::qv_write_all(p[1], text.data(), text.size()));
    // Closing the write end gives the reader its end of file.
    close(p[1]);
    std::string out;
    bool ok = agent_utils::qv_read_fd(in.get(), limit, &out);
    EXPECT_EQ(ok, limit >= text.size()) << limit;
    EXPECT_EQ(out, ok ? text : "");
  }
}

// The old 0644 file becomes exactly 0600 with the new text, and the directory holds only the one
// name, so no temporary file is left.
TEST(ReplaceFile, NewContentModeAndNothingLeftBeside) {
  TempDir dir;
  std::string path = dir / "list";
  ASSERT_TRUE(tavrix_test::write_file(path, "old\n", 0644));
  ASSERT_TRUE(agent_utils::qv_replace_file(path, "new\n", 0600));
  EXPECT_EQ(tavrix_test::read_file(path), "new\n");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // 07777 keeps the permission, set-id and sticky bits and drops the file type.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"list"});
}

// A link planted at the name is replaced, never written through.
TEST(ReplaceFile, ReplacesAPlantedLinkNotItsTarget) {
  TempDir dir;
  ASSERT_TRUE(tavrix_test::write_file(dir / "target", "keep"));
  ASSERT_EQ(symlink((dir / "target").c_str(), (dir / "list").c_str()), 0);
  ASSERT_TRUE(agent_utils::qv_replace_file(dir / "list", "mine", 0644));
  EXPECT_EQ(tavrix_test::read_file(dir / "target"), "keep");
  struct stat st;
  // lstat looks at the name itself, so finding a regular file here means the link was replaced
  // rather than followed.
  ASSERT_EQ(lstat((dir / "list").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(tavrix_test::read_file(dir / "list"), "mine");
}

// A folder planted at the name is moved aside, contents untouched, and the
// file is written.
TEST(ReplaceFile, MovesAPlantedFolderAsideAndWrites) {
  TempDir dir;
  ASSERT_EQ(mkdir((dir / "busy").c_str(), 0700), 0);
  ASSERT_TRUE(tavrix_test::write_file(dir / "busy/inside", "x"));
  ASSERT_TRUE(agent_utils::qv_replace_file(dir / "busy", "text", 0644));
  EXPECT_EQ(tavrix_test::read_file(dir / "busy"), "text");
  std::vector<std::string> names = names_in(dir.path());
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], "busy");
  // rfind from position 0 can only match at the start, so this checks that the name of the moved
  // folder begins with busy.planted.; the rest of the name is not fixed.
  EXPECT_EQ(names[1].rfind("busy.planted.", 0), 0u) << names[1];
  EXPECT_EQ(names_in(dir / names[1]), std::vector<std::string>{"inside"});
}

TEST(ReplaceFile, FailureLeavesNoTemporaryFile) {
  TempDir dir;
  errno = 0;
  // The parent directories do not exist, so the write fails with ENOENT and nothing appears in the
  // temporary directory.
  EXPECT_FALSE(agent_utils::qv_replace_file(dir / "no/such/list", "text", 0644));
  EXPECT_EQ(errno, ENOENT) << strerror(errno);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{});
}

}  // namespace

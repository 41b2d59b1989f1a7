/*
 * Tests the agent's file and process helpers, each through its results and its exact log lines.
 * The helpers covered are recursive and data-folder creation with their modes and groups,
 * mode-text opens, link-aware removal, guarded file copies, one-level folder copies, disk usage,
 * path joining, running an argument vector and the tick length. Each TEST_F gets a fresh Utils
 * fixture with its own temporary folder and a sink that captures every log line. Cases that need
 * root, a second group or a tmpfs mount skip themselves.
 */
#include "agent_utils.h"
#include "qv_spawn.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "full_disk.h"
#include "qv_log.h"
#include "test_support.h"

using tavrix_test::path_exists;
using tavrix_test::read_file;
using tavrix_test::write_file;

namespace {

// Collects the log lines of one test.
class Utils : public ::testing::Test {
 protected:
  // Captured lines let a test check both exact wording and silence. TearDown detaches the sink
  // because the lambda holds this fixture.
  void SetUp() override {
    qv_log_set_test_sink([this](int, const std::string &text) { lines_.push_back(text); });
  }
  void TearDown() override { qv_log_set_test_sink(nullptr); }
  // Joins rel onto this test's own temporary folder, e.g. p("a/b") is dir_/a/b.
  std::string p(const std::string &rel) const { return dir_ / rel; }
  // lstat reports a link itself rather than its target. A missing path gives 0, so S_ISDIR is
  // false and mode checks fail.
  static mode_t mode_of(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
  }
  static gid_t gid_of(const std::string &path) {
    struct stat st;
    // (gid_t)-1 for a missing path never equals the group found by other_group.
    return lstat(path.c_str(), &st) == 0 ? st.st_gid : static_cast<gid_t>(-1);
  }

  tavrix_test::TempDir dir_;
  std::vector<std::string> lines_;
};

// A group other than the test's own, so that a change is visible.
const char *other_group(gid_t *gid) {
  // Takes the first listed group that exists and differs from the effective group. When none
  // qualifies it returns null and the caller skips.
  for (const char *name : {"daemon", "bin", "sys", "adm", "nogroup"}) {
    if (struct group *g = getgrnam(name); g && g->gr_gid != getegid()) {
      *gid = g->gr_gid;
      return name;
    }
  }
  return nullptr;
}

TEST_F(Utils, RecursiveMkdirChangesOnlyWhatItCreates) {
  gid_t gid;
  const char *group = other_group(&gid);
  if (!group || geteuid() != 0) GTEST_SKIP() << "needs root and a second group";
  ASSERT_EQ(mkdir(p("a").c_str(), 0755), 0);
  // "a" already exists, so only a/b and a/b/c are created. Each gets 0770 plus set-group-id and
  // the given group.
  ASSERT_EQ(agent_utils::qv_recursive_mkdir(p("a/b/c").c_str(), 0770, true, group), 0);
  for (const char *made : {"a/b", "a/b/c"}) {
    EXPECT_EQ(mode_of(p(made)) & 07777, 0770u | S_ISGID) << made;
    EXPECT_EQ(gid_of(p(made)), gid) << made;
  }
  EXPECT_EQ(mode_of(p("a")) & 07777, 0755u);
  EXPECT_NE(gid_of(p("a")), gid);

  // An existing link in the path is used as the system resolves it, but the
  // directory it points to is never changed.
  ASSERT_EQ(mkdir(p("real").c_str(), 0700), 0);
  ASSERT_EQ(symlink(p("real").c_str(), p("link").c_str()), 0);
  // The trailing slash is accepted, and "new" is created inside real through the link.
  ASSERT_EQ(agent_utils::qv_recursive_mkdir(p("link/new/").c_str(), 0750, true, group), 0);
  EXPECT_EQ(mode_of(p("real")) & 07777, 0700u);
  EXPECT_NE(gid_of(p("real")), gid);
  EXPECT_EQ(gid_of(p("real/new")), gid);
  // Neither call logs anything on success.
  EXPECT_TRUE(lines_.empty());
}

TEST_F(Utils, RecursiveMkdirResults) {
  ASSERT_TRUE(write_file(p("file"), "x"));
  // The cases are: the existing temp folder, a fresh chain with and without a trailing slash, a
  // path below a regular file, and a 300-character name component, longer than the usual 255-byte
  // name limit.
  struct Case {
    std::string path;
    int result;
  } cases[] = {
      {dir_.path(), 0}, {p("x/y/z"), 0}, {p("x/y/z/"), 0}, {p("file/sub"), -1}, {p("x/" + std::string(300, 'n')), -1},
  };
  for (const Case &c : cases) {
    lines_.clear();
    EXPECT_EQ(agent_utils::qv_recursive_mkdir(c.path.c_str(), 0755, false, nullptr), c.result) << c.path;
    if (c.result == 0) {
      EXPECT_TRUE(S_ISDIR(mode_of(c.path))) << c.path;
      EXPECT_TRUE(lines_.empty());
    } else {
      // A failure logs exactly one line with the full path as given.
      ASSERT_EQ(lines_.size(), 1u);
      EXPECT_EQ(lines_[0], "Could not create directory " + c.path);
    }
  }
  // An unknown group does not fail the mkdir, while qv_chgrp alone reports it with -1.
  EXPECT_EQ(agent_utils::qv_recursive_mkdir(p("unknown-group").c_str(), 0755, false, "no-such-group-xyz"), 0);
  EXPECT_EQ(agent_utils::qv_chgrp(p("file").c_str(), "no-such-group-xyz"), -1);
}

// Data folders are made 02770; an older one of ours (02775) loses other
// users' access; a folder that is not a data folder of ours is left alone.
TEST_F(Utils, DataFoldersGiveOthersNoAccess) {
  if (geteuid() != 0) GTEST_SKIP() << "chown to another user needs root";
  struct Case {
    const char *what;
    mode_t before;  // 0: none exists
    uid_t owner;
    mode_t after;
    const char *logged;  // start of the line, or null
  } cases[] = {
      {"new", 0, 0, 02770, nullptr},
      {"older installation", 02775, 0, 02770, "DataDir %s: other users' access removed (mode 2770, was 2775)"},
      {"already closed", 02770, 0, 02770, nullptr},
      {"no data folder (not set-group-id)", 0755, 0, 0755, "DataDir %s is open to every user (mode 0755)"},
      {"sticky", 03777, 0, 03777, "DataDir %s is open to every user (mode 3777)"},
      {"another user's", 02775, 65534, 02775, "DataDir %s is open to every user (mode 2775)"},
  };
  // n numbers the cases so that each gets its own parent dN. Because of the post-increment, the
  // parent below is named with n - 1.
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    lines_.clear();
    std::string dir = p("d" + std::to_string(n++) + "/data");
    if (c.before) {
      ASSERT_EQ(mkdir(p("d" + std::to_string(n - 1)).c_str(), 0755), 0);
      // Created 0700, then chowned and chmodded, so the starting mode and owner are exactly
      // c.before and c.owner whatever the umask.
      ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
      ASSERT_EQ(chown(dir.c_str(), c.owner, 0), 0);
      ASSERT_EQ(chmod(dir.c_str(), c.before), 0);
    }
    // Returns 0 in every case, including those it only logs and leaves open.
    EXPECT_EQ(agent_utils::qv_make_data_dir(dir.c_str(), "DataDir"), 0);
    EXPECT_EQ(mode_of(dir) & 07777, c.after);
    if (c.logged) {
      char want[512];
      // Fills the path into the expected text. rfind(want, 0) then checks only that the line
      // starts with it.
      snprintf(want, sizeof want, c.logged, dir.c_str());
      ASSERT_EQ(lines_.size(), 1u);
      EXPECT_EQ(lines_[0].rfind(want, 0), 0u) << lines_[0];
    } else {
      EXPECT_TRUE(lines_.empty()) << lines_[0];
    }
  }
  // The parents it makes are closed as well.
  EXPECT_EQ(agent_utils::qv_make_data_dir(p("new/parents/data").c_str(), "DataKeepDir"), 0);
  EXPECT_EQ(mode_of(p("new/parents")) & 07777, 02770u);
  EXPECT_EQ(mode_of(p("new/parents/data")) & 07777, 02770u);
}

TEST_F(Utils, MkpathCreatesParents) {
  ASSERT_TRUE(write_file(p("file"), "x"));
  EXPECT_TRUE(qv_mkpath(p("m/n/o").c_str()));
  EXPECT_EQ(
      mode_of(p("m/n/o")) & 0777, 0775u & ~[] {
        mode_t m = umask(0);
        umask(m);
        return m;
      }());
  EXPECT_TRUE(qv_mkpath(p("m/n/o").c_str()));
  EXPECT_TRUE(qv_mkpath(p("file").c_str()));  // exists, though no directory
  // A path below a regular file cannot be created.
  EXPECT_FALSE(qv_mkpath(p("file/sub").c_str()));
}

TEST_F(Utils, OpenModeTexts) {
  ASSERT_TRUE(write_file(p("exists"), "old"));
  struct Case {
    const char *name;
    const char *mode;
    bool opens;
    int access;
    const char *content_after;  // null: file must not exist
  } cases[] = {
      {"exists", "r", true, O_RDONLY, "old"}, {"exists", "r+", true, O_RDWR, "old"},
      {"missing-r", "r+", false, 0, nullptr}, {"exists", "a", true, O_WRONLY, "old"},
      {"new-wx", "wx", true, O_WRONLY, ""},   {"exists", "wx", false, 0, "old"},
      {"new-a+", "a+", true, O_RDWR, ""},     {"exists", "q", false, 0, "old"},
      {"exists", "", false, 0, "old"},        {"exists", "w", true, O_WRONLY, ""},
  };
  // Each case opens with mode 0640, then checks the access mode, close-on-exec, and either the
  // content afterwards or the file's absence. For example, "wx" refuses an existing file, while
  // "q" and "" are refused and leave it unchanged.
  for (const Case &c : cases) {
    std::string path = p(c.name);
    int fd = agent_utils::qv_open(path.c_str(), c.mode, 0640);
    EXPECT_EQ(fd >= 0, c.opens) << c.name << " " << c.mode;
    if (fd >= 0) {
      EXPECT_EQ(fcntl(fd, F_GETFL) & O_ACCMODE, c.access) << c.mode;
      EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
      close(fd);
    }
    if (c.content_after) EXPECT_EQ(read_file(path), c.content_after) << c.name << " " << c.mode;
    else EXPECT_FALSE(path_exists(path)) << c.name;
  }
  EXPECT_EQ(mode_of(p("new-wx")) & 0777, 0640u & ~022u & mode_of(p("new-wx")));

  // The "w" case above has already emptied "exists", so appending leaves exactly "appended".
  FILE *f = agent_utils::qv_fopen(p("exists").c_str(), "a", 0664);
  ASSERT_NE(f, nullptr);
  fputs("appended", f);
  fclose(f);
  EXPECT_EQ(read_file(p("exists")), "appended");
  // "x" without "w" is refused.
  EXPECT_EQ(agent_utils::qv_fopen(p("exists").c_str(), "x", 0664), nullptr);
}

TEST_F(Utils, UnlinkRemovesTreesButNeverThroughLinks) {
  ASSERT_EQ(mkdir(p("outside").c_str(), 0755), 0);
  ASSERT_TRUE(write_file(p("outside/precious"), "keep"));
  ASSERT_EQ(mkdir(p("tree").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(p("tree/sub").c_str(), 0755), 0);
  ASSERT_TRUE(write_file(p("tree/sub/f"), "x"));
  ASSERT_TRUE(write_file(p("tree/g"), "x"));
  ASSERT_EQ(symlink(p("outside").c_str(), p("tree/sub/dirlink").c_str()), 0);
  ASSERT_EQ(symlink(p("outside/precious").c_str(), p("tree/filelink").c_str()), 0);
  ASSERT_EQ(symlink(p("outside").c_str(), p("toplink").c_str()), 0);

  // A path that does not exist counts as removed.
  EXPECT_TRUE(qv_unlink(p("does-not-exist").c_str()));
  // qv_unlink_dir refuses a link, even one that points to a folder.
  EXPECT_FALSE(qv_unlink_dir(p("toplink").c_str()));  // a link is no directory
  // The tree holds links to "outside". Removing the tree removes the links themselves, and the
  // check below shows precious survives.
  EXPECT_TRUE(qv_unlink(p("tree").c_str()));
  EXPECT_FALSE(path_exists(p("tree")));
  // Removing toplink deletes only the link.
  EXPECT_TRUE(qv_unlink(p("toplink").c_str()));
  EXPECT_EQ(read_file(p("outside/precious")), "keep");
  EXPECT_TRUE(path_exists(p("outside")));
}

// A copy is made only from a regular file, opened once without following a
// link or blocking, within its size bound, and always into a new file of
// its own: a device, a pipe with a writer, a link or a folder as source is
// refused at once, and a link, pipe or folder at the destination is cleared
// (logged), never written through. No set-id or execute bit is copied.
TEST_F(Utils, CopyFileCopiesOnlyARegularFileIntoANewFile) {
  std::string body;
  // 50000 bytes, so the size-bound case can set its bound one byte below.
  for (int i = 0; i < 50000; i++) body += static_cast<char>('a' + i % 26);
  // A 0600 source: every successful copy must also come out 0600.
  ASSERT_TRUE(write_file(p("src"), body, 0600));
  ASSERT_EQ(chmod(p("src").c_str(), 0600), 0);
  ASSERT_TRUE(write_file(p("setid"), "x"));
  ASSERT_EQ(chmod(p("setid").c_str(), 04775), 0);
  ASSERT_TRUE(write_file(p("victim"), "keep"));
  ASSERT_EQ(symlink(p("src").c_str(), p("srclink").c_str()), 0);
  ASSERT_EQ(mkdir(p("dir").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo(p("fifo").c_str(), 0666), 0);
  // A writer holds the pipe open, so a reader would wait for ever.
  int writer = open(p("fifo").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(write(writer, "x", 1), 1);

  struct Case {
    const char *name;
    std::string src;
    std::function<void()> plant_dst;  // at p("out")
    uint64_t max_bytes;
    bool copied;
    std::string line;  // the line it logs, at its start ("": none)
  } cases[] = {
      {"regular", p("src"), [] {}, QV_COPY_MAX_BYTES, true, ""},
      {"missing", p("missing"), [] {}, QV_COPY_MAX_BYTES, false, "unable to open file for reading : "},
      {"link as source", p("srclink"), [] {}, QV_COPY_MAX_BYTES, false, "unable to open file for reading : "},
      {"folder as source", p("dir"), [] {}, QV_COPY_MAX_BYTES, false, "unable to open file for reading : "},
      {"pipe with a writer", p("fifo"), [] {}, QV_COPY_MAX_BYTES, false, "unable to open file for reading : "},
      {"device", "/dev/zero", [] {}, QV_COPY_MAX_BYTES, false, "unable to open file for reading : "},
      {"larger than its bound", p("src"), [] {}, body.size() - 1, false, p("src") + " holds 50000 bytes"},
      {"link as destination", p("src"), [&] { ASSERT_EQ(symlink(p("victim").c_str(), p("out").c_str()), 0); },
       QV_COPY_MAX_BYTES, true, p("out") + " was a link: removed"},
      {"pipe as destination", p("src"), [&] { ASSERT_EQ(mkfifo(p("out").c_str(), 0666), 0); }, QV_COPY_MAX_BYTES, true,
       p("out") + " was a pipe: removed"},
      {"folder as destination", p("src"),
       [&] {
         ASSERT_EQ(mkdir(p("out").c_str(), 0777), 0);
         ASSERT_TRUE(write_file(p("out/inside"), "x"));
       },
       QV_COPY_MAX_BYTES, true, p("out") + " was a folder: moved aside to "},
  };
  // Each case starts from a cleared "out", plants its own destination and clears the logs.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    qv_unlink(p("out").c_str());
    c.plant_dst();
    lines_.clear();
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(qv_copy_file(c.src.c_str(), p("out").c_str(), c.max_bytes), c.copied);
    // The time bound catches a copy that waits on the pipe or keeps reading /dev/zero.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    if (!c.line.empty()) {
      ASSERT_FALSE(lines_.empty());
      EXPECT_EQ(lines_[0].rfind(c.line, 0), 0u) << lines_[0];
    } else {
      EXPECT_TRUE(lines_.empty()) << tavrix_test::joined_lines(lines_);
    }
    struct stat st;
    // A copy must be a regular file, mode 0600, holding the whole body.
    if (c.copied) {
      ASSERT_EQ(lstat(p("out").c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_mode & 07777, 0600u);
      EXPECT_EQ(read_file(p("out")), body);
    } else {
      EXPECT_FALSE(path_exists(p("out")));
    }
  }
  close(writer);
  // The link destination was replaced, so the file it pointed to is untouched.
  EXPECT_EQ(read_file(p("victim")), "keep");
  // The set-id source, 04775, loses its set-id and execute bits: rwxrwxr-x becomes rw-rw-r--,
  // 0664.
  EXPECT_TRUE(qv_copy_file(p("setid").c_str(), p("out").c_str()));
  EXPECT_EQ(mode_of(p("out")) & 07777, 0664u);
}

// The kernel's ways of copying refuse some pairs of files (two file
// systems) and answer 0 for kernel files that hold less than their size
// says; the copy still holds exactly what reading the source gives.
TEST_F(Utils, CopyFileCopiesAcrossFileSystemsAndKernelFiles) {
  const std::string kernel_file = "/sys/devices/system/cpu/online";
  // The copy is compared with what plain reading of the source gives.
  std::string expected = read_file(kernel_file);
  ASSERT_FALSE(expected.empty()) << kernel_file;
  EXPECT_TRUE(qv_copy_file(kernel_file.c_str(), p("online").c_str()));
  EXPECT_EQ(read_file(p("online")), expected);

  std::string body;
  for (int i = 0; i < 300000; i++) body += static_cast<char>('a' + i % 23);
  ASSERT_TRUE(write_file(p("src"), body, 0600));
  ASSERT_EQ(mkdir(p("tmpfs").c_str(), 0755), 0);
  // A 4 MiB tmpfs (4u << 20) holds the 300000-byte body. Each failed step sets its own bit, so rc
  // 6 means the tmpfs copy had wrong content and the copy back failed.
  int rc = full_disk::with_small_tmpfs(p("tmpfs"), 4u << 20, [&] {
    int bad = 0;
    if (!qv_copy_file(p("src").c_str(), p("tmpfs/in").c_str())) bad |= 1;
    if (read_file(p("tmpfs/in")) != body) bad |= 2;
    if (!qv_copy_file(p("tmpfs/in").c_str(), p("back").c_str())) bad |= 4;
    if (read_file(p("back")) != body) bad |= 8;
    if (!lines_.empty()) bad |= 16;
    return bad;
  });
  // kSkipped means the mount was not permitted.
  if (rc == full_disk::kSkipped) GTEST_SKIP() << "mounting a tmpfs needs root (CAP_SYS_ADMIN)";
  EXPECT_EQ(rc, 0);
}

TEST_F(Utils, CopyDirCopiesOneLevelOfFiles) {
  ASSERT_EQ(mkdir(p("src").c_str(), 0750), 0);
  ASSERT_TRUE(write_file(p("src/a"), "A"));
  ASSERT_TRUE(write_file(p("src/b"), "B"));
  // The missing parent "out" is created, and the destination takes the source's 0750.
  EXPECT_TRUE(qv_copy_dir(p("src").c_str(), p("out/dst").c_str()));
  EXPECT_EQ(read_file(p("out/dst/a")), "A");
  EXPECT_EQ(read_file(p("out/dst/b")), "B");
  EXPECT_EQ(mode_of(p("out/dst")) & 0777, 0750u);

  ASSERT_EQ(mkdir(p("src/sub").c_str(), 0755), 0);
  ASSERT_TRUE(write_file(p("outside"), "secret"));
  ASSERT_EQ(symlink(p("outside").c_str(), p("src/link").c_str()), 0);
  // A subfolder or link in the source makes the result false. The regular files are still copied,
  // and neither the link nor the subfolder appears.
  EXPECT_FALSE(qv_copy_dir(p("src").c_str(), p("dst2").c_str()));
  EXPECT_EQ(read_file(p("dst2/a")), "A");
  EXPECT_EQ(read_file(p("dst2/b")), "B");
  EXPECT_FALSE(path_exists(p("dst2/link")));
  EXPECT_FALSE(path_exists(p("dst2/sub")));

  ASSERT_EQ(mkdir(p("empty").c_str(), 0755), 0);
  // An empty source copies successfully, and a missing source fails.
  EXPECT_TRUE(qv_copy_dir(p("empty").c_str(), p("dst3").c_str()));
  EXPECT_FALSE(qv_copy_dir(p("no-such-dir").c_str(), p("dst4").c_str()));
}

TEST_F(Utils, DirUsageCountsBlocksWithoutFollowingLinks) {
  ASSERT_EQ(mkdir(p("u").c_str(), 0755), 0);
  ASSERT_TRUE(write_file(p("u/one"), "1"));
  ASSERT_EQ(mkdir(p("big").c_str(), 0755), 0);
  ASSERT_TRUE(write_file(p("big/blob"), std::string(1 << 20, 'z')));
  ASSERT_EQ(symlink(p("big").c_str(), p("u/link").c_str()), 0);
  struct stat dir_st, file_st, link_st;
  ASSERT_EQ(lstat(p("u").c_str(), &dir_st), 0);
  ASSERT_EQ(lstat(p("u/one").c_str(), &file_st), 0);
  ASSERT_EQ(lstat(p("u/link").c_str(), &link_st), 0);
  // Counts the folder, the file and the link itself in 512-byte st_blocks units. The 1 MiB blob
  // behind the link is left out, which the bound below confirms.
  uint64_t expect = static_cast<uint64_t>(dir_st.st_blocks + file_st.st_blocks + link_st.st_blocks) * 512;
  EXPECT_EQ(qv_calc_dir_usage(p("u").c_str()), expect);
  EXPECT_GE(static_cast<uint64_t>(file_st.st_blocks) * 512, 512u);
  EXPECT_LT(expect, 1u << 20);
  // UINT64_MAX marks failure, both for a missing path and for a link given as the root.
  EXPECT_EQ(qv_calc_dir_usage(p("missing").c_str()), UINT64_MAX);
  EXPECT_EQ(qv_calc_dir_usage(p("u/link").c_str()), UINT64_MAX);
}

TEST(UtilsText, CombinePathFile) {
  struct Case {
    const char *dir, *file, *alt, *expect;
  } cases[] = {
      {"/a", "b", "c", "/a/b"},   {"/a", nullptr, "c", "/a/c"},         {nullptr, "b", "c", "b"},
      {"", "", nullptr, nullptr}, {nullptr, nullptr, nullptr, nullptr}, {"/a", nullptr, nullptr, "/a/"},
  };
  for (const Case &c : cases) {
    char *got = agent_utils::qv_combine_path_file(c.dir, c.file, c.alt);
    if (c.expect) {
      ASSERT_NE(got, nullptr);
      EXPECT_STREQ(got, c.expect);
    } else {
      EXPECT_EQ(got, nullptr);
    }
    free(got);
  }
}

TEST_F(Utils, ExecCmdRunsAnArgumentVectorWithoutAShell) {
  // Every metacharacter reaches the program as it is.
  std::string odd = p("x; $(echo y) `id` > z &");
  // The argument vector ends in null and is run directly, so the odd name is one argument.
  const char *touch[] = {"touch", odd.c_str(), nullptr};
  EXPECT_EQ(agent_utils::qv_exec_cmd(touch), 0);
  EXPECT_TRUE(path_exists(odd));

  const char *fail[] = {"/bin/sh", "-c", "exit 3", nullptr};
  // The raw wait status comes back, decoded here with WIFEXITED and WEXITSTATUS.
  int status = agent_utils::qv_exec_cmd(fail);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);

  const char *missing[] = {"no-such-program-xyz", "arg", nullptr};
  // An unstartable program gives -1 and one line with the words joined by spaces and errno 2
  // (ENOENT).
  EXPECT_EQ(agent_utils::qv_exec_cmd(missing), -1);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0], "popen() failed for 'no-such-program-xyz arg' : 2");
  EXPECT_EQ(agent_utils::qv_exec_cmd(nullptr), -1);
}

TEST(UtilsTicks, TickLengthFromClockRate) {
  long hz = sysconf(_SC_CLK_TCK);
  // 100 Hz gives 10000 and 1000 Hz gives 1000, microseconds per tick at those rates. Any other
  // rate expects 100.
  EXPECT_EQ(qv_get_ticks(), hz == 100 ? 10000 : hz == 1000 ? 1000 : 100);
}

}  // namespace

// Asking the kernel whether other users may read a file: the answer for
// each user, and the daemon's own identity left as it was, on the calling
// thread and every other.
#include "qv_read_as.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "qv_fd.h"
#include "test_support.h"

namespace {

using agent_utils::qv_reader;

constexpr uid_t kAlice = 1501, kBob = 1502, kNobody = 65534;
constexpr gid_t kTeam = 4130;

qv_reader reader(uid_t uid, std::vector<gid_t> groups = {}) {
  qv_reader r;
  r.uid = uid;
  r.groups = std::move(groups);
  r.no_group = 0xfffffff0u;
  return r;
}

// What identifies this thread to the kernel's checks.
std::string identity() {
  // thread-self gives the calling thread's identity, which matters because the check under test
  // changes identity on a single thread only.
  std::string status = tavrix_test::read_file("/proc/thread-self/status");
  std::string out;
  for (const char *key : {"Uid:", "Gid:", "Groups:", "CapEff:"}) {
    size_t at = status.find(std::string("\n") + key);
    // Each search starts at the newline before the key, so a key only matches at the start of a
    // line. The field is then taken up to the next newline.
    out += status.substr(at, status.find('\n', at + 1) - at);
  }
  // setfsuid with -1 changes nothing and returns the thread's current filesystem uid.
  return out + " fsuid " + std::to_string(syscall(SYS_setfsuid, -1));
}

TEST(ReadAs, OnlyTheJudgingThreadTakesTheIdentity) {
  if (geteuid() != 0) GTEST_SKIP() << "taking other users' identities needs root";
  tavrix_test::TempDir tmp;
  const std::string base = tmp.path();
  ASSERT_EQ(chmod(base.c_str(), 0755), 0);
  struct node {
    const char *name;
    mode_t mode;
    uid_t owner;
    gid_t group;
  };
  // Folders with one file "f" each.
  for (const node &n : {node{"open", 0755, 0, 0}, node{"private", 0700, 0, 0}, node{"alices", 0700, kAlice, kAlice},
                        node{"team", 0750, 0, kTeam}}) {
    std::string dir = base + "/" + n.name;
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    ASSERT_TRUE(tavrix_test::write_file(dir + "/f", "text\n", 0644));
    ASSERT_EQ(chown((dir + "/f").c_str(), n.owner, n.group), 0);
    // Alice's file gets 0600, the team file 0640 and the others 0644; each folder then gets its
    // owner, group and mode.
    ASSERT_EQ(chmod((dir + "/f").c_str(), n.owner == kAlice ? 0600 : n.group == kTeam ? 0640 : 0644), 0);
    ASSERT_EQ(chown(dir.c_str(), n.owner, n.group), 0);
    ASSERT_EQ(chmod(dir.c_str(), n.mode), 0);
  }
  const struct {
    const char *name;
    std::vector<qv_reader> readers;
    const char *folder;
    int expected;
  } cases[] = {
      {"a file every user reaches", {reader(kNobody)}, "open", 1},
      {"a file every user reads behind root's private folder", {reader(kNobody)}, "private", 0},
      {"the owner's own file in its private folder", {reader(kAlice)}, "alices", 1},
      {"another user's file in its private folder", {reader(kNobody)}, "alices", 0},
      {"a member of the folder's and the file's group", {reader(kBob, {kTeam})}, "team", 1},
      {"a member of the group as fsgid or supplementary", {reader(kBob, {kBob, kTeam})}, "team", 1},
      {"no member of the group", {reader(kBob, {kBob})}, "team", 0},
      {"one of two may not", {reader(kNobody), reader(kBob, {kTeam})}, "team", 0},
      {"root is not asked", {reader(0)}, "private", 1},
  };
  // The identity and groups are recorded once, so each case can check that judging left the
  // caller's identity unchanged.
  const std::string before = identity();
  gid_t groups_before[64];
  int n_before = getgroups(64, groups_before);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string dir = base + "/" + c.folder;
    // Each directory from "/" down to the folder is passed as an O_PATH descriptor, and only the
    // file itself is opened for reading.
    agent_utils::qv_fd root(open("/", O_PATH | O_CLOEXEC)), top(open(base.c_str(), O_PATH | O_CLOEXEC)),
        folder(open(dir.c_str(), O_PATH | O_CLOEXEC)), file(open((dir + "/f").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(file.valid());
    // errno is cleared so the failure message shows only what this call set.
    errno = 0;
    EXPECT_EQ(agent_utils::qv_all_may_read(c.readers, {root.get(), top.get(), folder.get()}, file.get()), c.expected)
        << strerror(errno);
    EXPECT_EQ(identity(), before);
    gid_t groups_after[64];
    ASSERT_EQ(getgroups(64, groups_after), n_before);
    EXPECT_TRUE(std::equal(groups_before, groups_before + n_before, groups_after));
  }
}

// A process that may not take another identity is told so, and asks
// nothing of the kernel for others.
TEST(ReadAs, WithoutThePrivilegeItSaysSo) {
  if (geteuid() != 0) GTEST_SKIP() << "becoming another user needs root";
  // Privileges are dropped in a forked child so the test process keeps root.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setgroups(0, nullptr) != 0 || setresgid(kAlice, kAlice, kAlice) != 0 || setresuid(kAlice, kAlice, kAlice) != 0)
      _exit(2);
    agent_utils::qv_fd file(open("/", O_PATH | O_CLOEXEC));
    int verdict = agent_utils::qv_all_may_read({reader(kNobody)}, {}, file.get());
    // With no directory chain and no privilege, the expected answer is -1 with EPERM.
    _exit(verdict == -1 && errno == EPERM ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace

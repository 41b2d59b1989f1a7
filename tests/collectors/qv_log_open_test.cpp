// Opening followed files: the rule on who could have placed a file at its
// path (links, folders, accounts and groups, ACLs), link loops, pipes and a
// link swapped in by a user.
//
// Followed paths through /proc: /proc/PID/root and /proc/PID/cwd name what a
// process sees, perhaps in another mount namespace. The follower opens them
// through the kernel and resolves the rest beneath that process's root
// (absolute links and ".." included), so it reads the process's file, never
// the file of the same name in the daemon's own namespace.
#include "qv_log_open.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "log_files_fixture.h"
#include "qv_fd.h"
#include "qv_path_rule.h"
#include "qv_time.h"
#include "test_support.h"

namespace {

using tavrix_test::TempDir;

// A child in its own mount namespace, where a tmpfs covers `dir` and holds
// its own app.log (and a link to it by absolute path); it waits in `dir`
// until the test ends.
class NamespacedChild {
 public:
  explicit NamespacedChild(const std::string &dir) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(hold_, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      close(hold_[1]);
      std::string log = dir + "/app.log";
      const char *why = nullptr;
      if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        why = "no private mount namespace";
      else if (mount("tmpfs", dir.c_str(), "tmpfs", 0, "mode=0755") != 0) why = "no tmpfs mount";
      else if (!tavrix_test::write_file(log, "the process's own line\n") ||
               symlink(log.c_str(), (dir + "/by-absolute-link.log").c_str()) != 0 || chdir(dir.c_str()) != 0)
        why = "cannot lay out the namespace";
      std::string reply = why ? std::string(why) + ": " + strerror(errno) : "ready";
      if (write(ready[1], reply.data(), reply.size()) < 0) _exit(1);
      close(ready[1]);
      char c;
      while (read(hold_[0], &c, 1) > 0) {}
      _exit(0);
    }
    close(ready[1]);
    close(hold_[0]);
    hold_[0] = -1;
    char buf[256];
    ssize_t n = pid_ > 0 ? read(ready[0], buf, sizeof buf) : -1;
    close(ready[0]);
    state_ = n > 0 ? std::string(buf, static_cast<size_t>(n)) : "the child did not answer";
  }
  ~NamespacedChild() {
    if (hold_[1] >= 0) close(hold_[1]);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  bool ready() const { return state_ == "ready"; }
  const std::string &why() const { return state_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int hold_[2] = {-1, -1};
  std::string state_;
};

std::string read_followed(const std::string &path) {
  struct stat st;
  agent_utils::qv_fd fd(qv_log_follow::open_followed(path.c_str(), &st));
  if (!fd.valid()) return "open failed: " + std::string(strerror(errno));
  std::string text;
  if (!agent_utils::qv_read_fd(fd.get(), 4096, &text)) return "read failed";
  return text;
}

TEST(ProcPaths, AProcessRootIsResolvedInThatProcessesNamespace) {
  TempDir tmp;
  const std::string dir = tmp / "logs";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  ASSERT_TRUE(tavrix_test::write_file(dir + "/app.log", "the host's line\n"));
  ASSERT_EQ(symlink((dir + "/app.log").c_str(), (dir + "/by-absolute-link.log").c_str()), 0);
  NamespacedChild child(dir);
  if (!child.ready()) GTEST_SKIP() << "this machine cannot make a mount namespace here: " << child.why();
  const std::string proc = "/proc/" + std::to_string(child.pid());
  const struct {
    const char *name;
    std::string path;
    const char *expected;
  } cases[] = {
      {"the daemon's own namespace", dir + "/app.log", "the host's line\n"},
      {"through the process's root", proc + "/root" + dir + "/app.log", "the process's own line\n"},
      {"an absolute link beneath its root", proc + "/root" + dir + "/by-absolute-link.log", "the process's own line\n"},
      {"\"..\" above its root stays at its root", proc + "/root/../../.." + dir + "/app.log",
       "the process's own line\n"},
      {"through its working directory", proc + "/cwd/app.log", "the process's own line\n"},
      {"/proc/self", "/proc/self/root" + dir + "/app.log", "the host's line\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_followed(c.path), c.expected) << c.path;
  }
}

}  // namespace

namespace {

constexpr uid_t kNobody = 65534;

struct LinkCase {
  const char *name;
  uid_t link_owner, folder_owner, target_owner;
  bool followed;
};

void PrintTo(const LinkCase &c, std::ostream *os) { *os << c.name; }

class LinkRule : public LogFiles, public ::testing::WithParamInterface<LinkCase> {};

// A followed file that is a link is read only when the link and its folder
// belong to root or to the owner of the file it names.
TEST_P(LinkRule, LinkFollowedOnlyForTheOwnersOfItsTarget) {
  if (geteuid() != 0) GTEST_SKIP() << "making files of other users needs root";
  const LinkCase &c = GetParam();
  std::string folder = logs_dir_ + "/folder", target = logs_dir_ + "/target.log", link = folder + "/app.log";
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  ASSERT_TRUE(tavrix_test::write_file(target, "old\n", 0600));
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  ASSERT_EQ(chown(folder.c_str(), c.folder_owner, c.folder_owner), 0);
  ASSERT_EQ(chown(target.c_str(), c.target_owner, c.target_owner), 0);
  ASSERT_EQ(lchown(link.c_str(), c.link_owner, c.link_owner), 0);
  expect_followed(link, target, c.followed);
}

INSTANTIATE_TEST_SUITE_P(Owners, LinkRule,
                         ::testing::Values(LinkCase{"RootLinkToAUsersFile", 0, 0, kNobody, true},
                                           LinkCase{"RootLinkToRootsFile", 0, 0, 0, true},
                                           LinkCase{"UsersLinkToOwnFile", kNobody, kNobody, kNobody, true},
                                           LinkCase{"UsersLinkToRootsFile", kNobody, kNobody, 0, false},
                                           LinkCase{"RootLinkInAUsersFolder", 0, kNobody, 0, false},
                                           LinkCase{"UsersLinkInRootsFolder", kNobody, 0, 0, false}),
                         [](const ::testing::TestParamInfo<LinkCase> &i) { return std::string(i.param.name); });

// Builders of the trees below: a folder, a file and a link of the given
// owner (group: the same id unless told).
void folder_of(const std::string &path, mode_t mode, uid_t owner, gid_t group) {
  ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path;
  ASSERT_EQ(chown(path.c_str(), owner, group), 0);
  ASSERT_EQ(chmod(path.c_str(), mode), 0);
}
void file_as(const std::string &path, uid_t owner, gid_t group, mode_t mode) {
  ASSERT_TRUE(tavrix_test::write_file(path, "old\n", 0600));
  ASSERT_EQ(chown(path.c_str(), owner, group), 0);
  ASSERT_EQ(chmod(path.c_str(), mode), 0);
}
void file_of(const std::string &path, uid_t owner) { file_as(path, owner, owner, 0600); }
void link_of(const std::string &target, const std::string &path, uid_t owner) {
  ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << path;
  ASSERT_EQ(lchown(path.c_str(), owner, owner), 0);
}
void acl_with_user(const std::string &path, uint32_t user, unsigned user_perm, unsigned mask) {
  std::string why;
  ASSERT_TRUE(tavrix_test::set_acl_with_user(path, user, user_perm, mask, &why)) << why;
}

// nobody's link at base + link to a file every user may read (its target)
// in the folder base/folder of owner with mode.
void link_to_shared_file(const std::string &base, const char *folder, mode_t mode, uid_t owner, const char *link,
                         std::string *source, std::string *target) {
  folder_of(base + "/" + folder, mode, owner, owner);
  file_as(*target = base + "/" + folder + "/shared", owner, owner, 0644);
  link_of(*target, *source = base + link, kNobody);
}

// A tree below base: sets the followed path and the file its lines go to.
using TreeBuilder = void (*)(const std::string &base, std::string *source, std::string *target);

struct PathCase {
  const char *name;
  TreeBuilder build;
  bool followed;
  // Entries of the private password and group databases, before root's and
  // nobody's (a look-up takes the first entry of an id).
  const char *passwd = "";
  const char *group = "";
  // setpriv options of a process kept running meanwhile (none when empty).
  std::vector<std::string> holder = {};
  bool group_lookup_fails = false;  // an entry of group 4122 too long to read
  // The holder ends once the path was looked at (and refused) while it ran.
  bool holder_ends = false;
  // Run once the path was looked at (and refused); may name another target.
  void (*after_first_look)(const std::string &base, std::string *target) = nullptr;
};

void PrintTo(const PathCase &c, std::ostream *os) { *os << c.name; }

class PathRule : public LogFiles, public ::testing::WithParamInterface<PathCase> {
 protected:
  void TearDown() override {
    if (holder_ > 0) {
      kill(holder_, SIGKILL);
      waitpid(holder_, nullptr, 0);
    }
    LogFiles::TearDown();
    // Back to the mount namespace the case started in, so the next case
    // of this process makes its accounts afresh.
    if (host_ns_ >= 0) {
      EXPECT_EQ(setns(host_ns_, CLONE_NEWNS), 0) << strerror(errno);
      close(host_ns_);
    }
  }
  // Gives this thread private password and group databases.
  void use_accounts(const std::string &passwd, const std::string &group) {
    // A thread started and ended first: under ThreadSanitizer the first
    // one also starts the runtime's own, which would otherwise share the
    // private namespace's file-system context and keep setns from leaving.
    std::thread([] {}).join();
    host_ns_ = open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(host_ns_, 0);
    std::string why;
    if (!tavrix_test::use_private_accounts(accounts_, passwd, group, &why)) GTEST_SKIP() << why;
  }
  // Starts sleep under setpriv with options, and waits until it runs with
  // the credentials they give (skips when it cannot run: no user
  // namespaces here).
  void start_holder(const std::vector<std::string> &options) {
    std::vector<std::string> argv = {"setpriv"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {"sleep", "600"});
    int status = 0;
    holder_ = tavrix_test::start_until_running(argv, "sleep", &status);
    if (holder_ < 0)
      GTEST_SKIP() << "the holder ended at once (status " << status
                   << "): this machine does not let it run (a user namespace?)";
  }
  void end_holder() {
    ASSERT_EQ(kill(holder_, SIGKILL), 0);
    ASSERT_EQ(waitpid(holder_, nullptr, 0), holder_);
    holder_ = -1;
  }
  pid_t holder_ = -1;
  int host_ns_ = -1;
  tavrix_test::TempDir accounts_;
};

// Accounts ids of the table. Groups get numbers no process of the host
// holds; each holder case uses a group of its own, as cases may run at the
// same time.
constexpr uid_t kUser = 1501, kService = 990, kSyslog = 104, kWwwData = 33, kPostgres = 105;
constexpr gid_t kAdm = 4104, kSyslogGroup = 4110, kUtmp = 4143, kPostgresGroup = 4115, kHeld = 4120,
                kHeldCapable = 4125, kHeldInNamespace = 4126, kHeldEnded = 4127, kWeb = 4121, kBroken = 4122,
                kTeam = 4123, kEmpty = 4124;

// A followed file is read only when nobody but root and its owner could have
// placed it at its path, or everyone else who could may read it anyway;
// what is refused is logged once and nothing of it is uploaded. The table
// runs with private password and group databases.
TEST_P(PathRule, FileReadOnlyWhereOnlyRootAndItsOwnerCouldPlaceIt) {
  if (geteuid() != 0) GTEST_SKIP() << "making files of other users needs root";
  const PathCase &c = GetParam();
  std::string passwd =
      std::string(c.passwd) + "root:x:0:0:root:/root:/bin/sh\nnobody:x:65534:65534::/nonexistent:/usr/sbin/nologin\n";
  std::string group = std::string(c.group) + "root:x:0:\nnogroup:x:65534:\n";
  if (c.group_lookup_fails) group += "broken:x:4122:" + std::string(5 << 20, 'b') + "\n";
  use_accounts(passwd, group);
  if (IsSkipped() || HasFatalFailure()) return;
  std::string source, target;
  c.build(logs_dir_, &source, &target);
  if (HasFatalFailure()) return;
  if (!c.holder.empty()) start_holder(c.holder);
  if (IsSkipped() || HasFatalFailure()) return;
  if (std::find(c.holder.begin(), c.holder.end(), "unshare") != c.holder.end()) {
    // Seen from here, the holder has its real uid and groups, and every
    // capability (of its own user namespace).
    std::string status = tavrix_test::read_file("/proc/" + std::to_string(holder_) + "/status");
    EXPECT_FALSE(tavrix_test::contains(status, "CapEff:\t0000000000000000")) << status;
  }
  agent_utils::qv_trusted_forget();
  if (c.holder_ends || c.after_first_look) {
    struct stat st;
    errno = 0;
    EXPECT_EQ(agent_utils::qv_open_trusted(source.c_str(), &st), agent_utils::QV_UNTRUSTED_PATH) << strerror(errno);
    if (c.holder_ends) end_holder();
    if (c.after_first_look) c.after_first_look(logs_dir_, &target);
    if (HasFatalFailure()) return;
    agent_utils::qv_trusted_forget();
  }
  expect_followed(source, target, c.followed);
}

constexpr gid_t kNogroup = 65534;  // nobody's primary group

INSTANTIATE_TEST_SUITE_P(
    Trees, PathRule,
    ::testing::Values(
        // A link placed by nobody to a file every user may read, but in a
        // folder only its owner may search: nobody's own `cat` of the path
        // fails, and so must the daemon's reading for nobody.
        PathCase{"UsersLinkToAFileBehindRootsPrivateFolder",
                 [](const std::string &b, std::string *s, std::string *t) {
                   folder_of(b + "/app", 0755, kNobody, kNobody);
                   link_to_shared_file(b, "private", 0700, 0, "/app/app.log", s, t);
                 },
                 false},
        PathCase{"UsersLinkToAFileBehindAnotherUsersPrivateFolder",
                 [](const std::string &b, std::string *s, std::string *t) {
                   folder_of(b + "/app", 0755, kNobody, kNobody);
                   link_to_shared_file(b, "alice", 0700, kUser, "/app/app.log", s, t);
                 },
                 false, "alice:x:1501:1501::/home/alice:/bin/sh\n", "alice:x:1501:\n"},
        PathCase{"UsersLinkToAFileEveryUserReaches",
                 [](const std::string &b, std::string *s, std::string *t) {
                   folder_of(b + "/app", 0755, kNobody, kNobody);
                   link_to_shared_file(b, "public", 0755, 0, "/app/app.log", s, t);
                 },
                 true},
        // A name missing in a sticky folder, where nobody put a link.
        PathCase{"StickyFolderUsersLinkToAFileBehindAPrivateFolder",
                 [](const std::string &b, std::string *s, std::string *t) {
                   folder_of(b + "/tmp", 01777, 0, 0);
                   link_to_shared_file(b, "private", 0700, 0, "/tmp/app.log", s, t);
                 },
                 false},
        // Root's link to a file in a folder of nobody, which nobody swapped
        // for a link to root's file.
        PathCase{"LinkChainThroughAUsersLink",
                 [](const std::string &b, std::string *s, std::string *t) {
                   folder_of(b + "/rootdir", 0755, 0, 0);
                   folder_of(b + "/app", 0755, kNobody, kNobody);
                   file_of(*t = b + "/secret", 0);
                   link_of(*t, b + "/app/current.log", kNobody);
                   link_of(b + "/app/current.log", *s = b + "/rootdir/app.log", 0);
                 },
                 false},
        PathCase{"LinkChainToTheUsersOwnFile",
                 [](const std::string &b, std::string *s, std::string *t) {
                   folder_of(b + "/rootdir", 0755, 0, 0);
                   folder_of(b + "/app", 0755, kNobody, kNobody);
                   file_of(*t = b + "/app/current.log", kNobody);
                   link_of("../app/current.log", *s = b + "/rootdir/app.log", 0);
                 },
                 true},
        // nobody's folder whose subfolder became a link to root's folder.
        PathCase{"ParentSwappedForALink",
                 [](const std::string &b, std::string *s, std::string *t) {
                   folder_of(b + "/rootonly", 0700, 0, 0);
                   file_of(*t = b + "/rootonly/app.log", 0);
                   folder_of(b + "/app2", 0755, kNobody, kNobody);
                   link_of(b + "/rootonly", b + "/app2/sub", kNobody);
                   *s = b + "/app2/sub/app.log";
                 },
                 false},
        PathCase{"RootsFileInAUsersFolder",
                 [](const std::string &b, std::string *s, std::string *t) {
                   folder_of(b + "/app2", 0755, kNobody, kNobody);
                   folder_of(b + "/app2/sub", 0755, 0, 0);
                   file_of(*t = *s = b + "/app2/sub/app.log", 0);
                 },
                 false},
        PathCase{"StickyFolderRootsFile",
                 [](const std::string &b, std::string *s, std::string *t) {
                   folder_of(b + "/tmp", 01777, 0, 0);
                   file_of(*t = *s = b + "/tmp/app.log", 0);
                 },
                 true},
        PathCase{"StickyFolderUsersOwnFile",
                 [](const std::string &b, std::string *s, std::string *t) {
                   folder_of(b + "/tmp", 01777, 0, 0);
                   file_of(*t = *s = b + "/tmp/app.log", kNobody);
                 },
                 true},
        PathCase{"StickyFolderUsersLinkToRootsFile",
                 [](const std::string &b, std::string *s, std::string *t) {
                   folder_of(b + "/tmp", 01777, 0, 0);
                   file_of(*t = b + "/secret", 0);
                   link_of(*t, *s = b + "/tmp/app.log", kNobody);
                 },
                 false},
        // A user's hard link to root's file (where fs.protected_hardlinks
        // is 0) is an entry of root's in the sticky folder.
        PathCase{"StickyFolderHardLinkToRootsFile",
                 [](const std::string &b, std::string *s, std::string *t) {
                   folder_of(b + "/tmp", 01777, 0, 0);
                   file_of(*t = b + "/secret", 0);
                   ASSERT_EQ(link(t->c_str(), (*s = b + "/tmp/app.log").c_str()), 0);
                 },
                 false},
        // The same once root's own name is gone (rotated away): the link
        // is all that is left, with one link again.
        PathCase{.name = "StickyFolderHardLinkWhoseOriginalIsRemoved",
                 .build =
                     [](const std::string &b, std::string *s, std::string *t) {
                       folder_of(b + "/tmp", 01777, 0, 0);
                       file_of(*t = b + "/secret", 0);
                       ASSERT_EQ(link(t->c_str(), (*s = b + "/tmp/app.log").c_str()), 0);
                     },
                 .followed = false,
                 .after_first_look =
                     [](const std::string &b, std::string *t) {
                       ASSERT_EQ(unlink(t->c_str()), 0);
                       *t = b + "/tmp/app.log";
                     }},
        PathCase{"StickyFolderUsersFolderWithRootsFile",
                 [](const std::string &b, std::string *s, std::string *t) {
                   folder_of(b + "/tmp", 01777, 0, 0);
                   folder_of(b + "/tmp/sub", 0755, kNobody, kNobody);
                   file_of(*t = *s = b + "/tmp/sub/app.log", 0);
                 },
                 false},
        PathCase{"FolderEveryUserWrites",
                 [](const std::string &b, std::string *s, std::string *t) {
                   folder_of(b + "/open", 0777, 0, 0);
                   file_of(*t = *s = b + "/open/app.log", 0);
                 },
                 false},
        // Whoever could place it may read it anyway.
        PathCase{"FolderEveryUserWritesWithAFileEveryUserReads",
                 [](const std::string &b, std::string *s, std::string *t) {
                   folder_of(b + "/open", 0777, 0, 0);
                   file_as(*t = *s = b + "/open/app.log", 0, 0, 0644);
                 },
                 true},
        PathCase{"FolderOfAGroupNobodyIsIn",
                 [](const std::string &b, std::string *s, std::string *t) {
                   folder_of(b + "/log", 0775, 0, kEmpty);
                   file_of(*t = *s = b + "/log/app.log", 0);
                 },
                 true, "", "empty:x:4124:\n"},
        PathCase{"FolderOfAGroupAUserIsIn",
                 [](const std::string &b, std::string *s, std::string *t) {
                   folder_of(b + "/log", 0775, 0, kNogroup);
                   file_of(*t = *s = b + "/log/app.log", 0);
                 },
                 false},
        PathCase{"FolderOfRootsGroupThatListsAUser",
                 [](const std::string &b, std::string *s, std::string *t) {
                   folder_of(b + "/log", 0775, 0, 0);
                   file_of(*t = *s = b + "/log/app.log", 0);
                 },
                 false, "alice:x:1501:1501::/home/alice:/bin/sh\n", "root:x:0:alice\nalice:x:1501:\n"},
        PathCase{"AclLetsAUserWriteRootsFolder",
                 [](const std::string &b, std::string *s, std::string *t) {
                   folder_of(b + "/log", 0755, 0, 0);
                   acl_with_user(b + "/log", kUser, 7, 7);
                   file_of(*t = *s = b + "/log/app.log", 0);
                 },
                 false, "alice:x:1501:1501::/home/alice:/bin/sh\n", "alice:x:1501:\n"},
        PathCase{"AclMaskTakesTheUsersWritingAway",
                 [](const std::string &b, std::string *s, std::string *t) {
                   folder_of(b + "/log", 0755, 0, 0);
                   acl_with_user(b + "/log", kUser, 7, 5);
                   file_of(*t = *s = b + "/log/app.log", 0);
                 },
                 true, "alice:x:1501:1501::/home/alice:/bin/sh\n", "alice:x:1501:\n"},
        // A group that lists nobody, given to a running process (as
        // systemd's SupplementaryGroups= or setpriv --groups do).
        PathCase{"GroupHeldOnlyByARunningProcess",
                 [](const std::string &b, std::string *s, std::string *t) {
                   folder_of(b + "/log", 0775, 0, kHeld);
                   file_of(*t = *s = b + "/log/app.log", 0);
                 },
                 false, "", "held:x:4120:\n", {"--reuid=1501", "--regid=1501", "--groups=4120"}},
        PathCase{"GroupHeldOnlyByAProcessWithRootsCapability",
                 [](const std::string &b, std::string *s, std::string *t) {
                   folder_of(b + "/log", 0775, 0, kHeldCapable);
                   file_of(*t = *s = b + "/log/app.log", 0);
                 },
                 true, "", "held2:x:4125:\n",
                 {"--reuid=1501", "--regid=1501", "--groups=4125", "--inh-caps=+dac_override",
                  "--ambient-caps=+dac_override"}},
        // The same group given to a process that has ended since the
        // daemon saw it.
        PathCase{.name = "GroupHeldByAProcessThatHasEnded",
                 .build =
                     [](const std::string &b, std::string *s, std::string *t) {
                       folder_of(b + "/log", 0775, 0, kHeldEnded);
                       file_of(*t = *s = b + "/log/app.log", 0);
                     },
                 .followed = false,
                 .group = "held4:x:4127:\n",
                 .holder = {"--reuid=1501", "--regid=1501", "--groups=4127"},
                 .holder_ends = true},
        // The same group held by a process in a user namespace of its own
        // (unshare -U -r): all capabilities there, none over root's files.
        PathCase{"GroupHeldByAProcessInAnotherUserNamespace",
                 [](const std::string &b, std::string *s, std::string *t) {
                   folder_of(b + "/log", 0775, 0, kHeldInNamespace);
                   file_of(*t = *s = b + "/log/app.log", 0);
                 },
                 false, "", "held3:x:4126:\n",
                 {"--reuid=1501", "--regid=1501", "--groups=4126", "unshare", "-U", "-r"}},
        PathCase{"ServiceAccountInTheFoldersGroup",
                 [](const std::string &b, std::string *s, std::string *t) {
                   folder_of(b + "/log", 0775, 0, kWeb);
                   file_of(*t = *s = b + "/log/app.log", 0);
                 },
                 false, "websvc:x:990:990::/var/www:/usr/sbin/nologin\n", "websvc:x:990:\nweb:x:4121:websvc\n"},
        PathCase{"GroupLookUpFails",
                 [](const std::string &b, std::string *s, std::string *t) {
                   folder_of(b + "/log", 0775, 0, kBroken);
                   file_of(*t = *s = b + "/log/app.log", 0);
                 },
                 false, "", "", {}, true},
        PathCase{"ServiceAccountsOwnFolder",
                 [](const std::string &b, std::string *s, std::string *t) {
                   folder_of(b + "/svc", 0755, kService, kService);
                   file_as(*t = *s = b + "/svc/app.log", kService, kService, 0640);
                 },
                 true, "websvc:x:990:990::/var/www:/usr/sbin/nologin\n", "websvc:x:990:\n"},
        // A user's own folder writable by a group that holds only the user.
        PathCase{"FolderOfAGroupThatHoldsOnlyTheOwner",
                 [](const std::string &b, std::string *s, std::string *t) {
                   folder_of(b + "/home", 0750, kUser, kTeam);
                   folder_of(b + "/home/logs", 0775, kUser, kTeam);
                   file_of(*t = *s = b + "/home/logs/app.log", kUser);
                 },
                 true, "alice:x:1501:1501::/home/alice:/bin/sh\n", "alice:x:1501:\nteam:x:4123:alice\n"},
        // Debian 12: rsyslog runs as root.
        PathCase{"DebianVarLog",
                 [](const std::string &b, std::string *s, std::string *t) {
                   folder_of(b + "/var", 0755, 0, 0);
                   folder_of(b + "/var/log", 0755, 0, 0);
                   file_as(*t = *s = b + "/var/log/syslog", 0, kAdm, 0640);
                 },
                 true, "", "adm:x:4104:\n"},
        // Ubuntu: rsyslog drops to user syslog, which writes /var/log.
        PathCase{"UbuntuVarLogSyslogsFile",
                 [](const std::string &b, std::string *s, std::string *t) {
                   folder_of(b + "/var", 0755, 0, 0);
                   folder_of(b + "/var/log", 0775, 0, kSyslogGroup);
                   file_as(*t = *s = b + "/var/log/syslog", kSyslog, kAdm, 0640);
                 },
                 true, "syslog:x:104:4110::/nonexistent:/usr/sbin/nologin\n", "syslog:x:4110:\nadm:x:4104:syslog\n"},
        PathCase{"UbuntuVarLogRootsFileSyslogReads",
                 [](const std::string &b, std::string *s, std::string *t) {
                   folder_of(b + "/var", 0755, 0, 0);
                   folder_of(b + "/var/log", 0775, 0, kSyslogGroup);
                   file_as(*t = *s = b + "/var/log/kern.log", 0, kAdm, 0640);
                 },
                 true, "syslog:x:104:4110::/nonexistent:/usr/sbin/nologin\n", "syslog:x:4110:\nadm:x:4104:syslog\n"},
        PathCase{"UbuntuVarLogRootsFileSyslogCannotRead",
                 [](const std::string &b, std::string *s, std::string *t) {
                   folder_of(b + "/var", 0755, 0, 0);
                   folder_of(b + "/var/log", 0775, 0, kSyslogGroup);
                   file_as(*t = *s = b + "/var/log/kern.log", 0, kAdm, 0640);
                 },
                 false, "syslog:x:104:4110::/nonexistent:/usr/sbin/nologin\n", "syslog:x:4110:\nadm:x:4104:\n"},
        PathCase{"UbuntuVarLogBtmp",
                 [](const std::string &b, std::string *s, std::string *t) {
                   folder_of(b + "/var", 0755, 0, 0);
                   folder_of(b + "/var/log", 0775, 0, kSyslogGroup);
                   file_as(*t = *s = b + "/var/log/btmp", 0, kUtmp, 0660);
                 },
                 false, "syslog:x:104:4110::/nonexistent:/usr/sbin/nologin\n",
                 "syslog:x:4110:\nadm:x:4104:syslog\nutmp:x:4143:\n"},
        PathCase{"NginxFolder",
                 [](const std::string &b, std::string *s, std::string *t) {
                   folder_of(b + "/var", 0755, 0, 0);
                   folder_of(b + "/var/log", 0755, 0, 0);
                   folder_of(b + "/var/log/nginx", 0755, 0, kAdm);
                   file_as(*t = *s = b + "/var/log/nginx/access.log", kWwwData, kAdm, 0640);
                 },
                 true, "www-data:x:33:4133::/var/www:/usr/sbin/nologin\n", "www-data:x:4133:\nadm:x:4104:\n"},
        PathCase{"PostgresqlFolder",
                 [](const std::string &b, std::string *s, std::string *t) {
                   folder_of(b + "/var", 0755, 0, 0);
                   folder_of(b + "/var/log", 0755, 0, 0);
                   folder_of(b + "/var/log/postgresql", 01775, 0, kPostgresGroup);
                   file_as(*t = *s = b + "/var/log/postgresql/postgresql-15-main.log", kPostgres, kAdm, 0640);
                 },
                 true, "postgres:x:105:4115::/var/lib/postgresql:/bin/bash\n", "postgres:x:4115:\nadm:x:4104:\n"},
        // Container log folders: root's links to root's links to root's files.
        PathCase{"RootsLinksToRootsFile",
                 [](const std::string &b, std::string *s, std::string *t) {
                   folder_of(b + "/pods", 0755, 0, 0);
                   folder_of(b + "/containers", 0755, 0, 0);
                   file_of(*t = b + "/pods/0.log", 0);
                   link_of(*t, b + "/pods/current", 0);
                   link_of("../pods/current", *s = b + "/containers/app.log", 0);
                 },
                 true}),
    [](const ::testing::TestParamInfo<PathCase> &i) { return std::string(i.param.name); });

// A daemon that may not take another user's identity (not root) judges
// the same rule from the modes and ACLs it reads: here as user 1501, with a
// link placed by nobody to a file of 1501's behind 1501's private folder.
TEST(PathRuleWithoutPrivilege, JudgedFromModesAndAcls) {
  if (geteuid() != 0) GTEST_SKIP() << "making files of other users needs root";
  TempDir tmp;
  const std::string b = tmp.path();
  ASSERT_EQ(chmod(b.c_str(), 0755), 0);
  folder_of(b + "/app", 0755, kNobody, kNobody);
  folder_of(b + "/alices", 0700, kUser, kUser);
  folder_of(b + "/public", 0755, 0, 0);
  file_as(b + "/alices/notes", kUser, kUser, 0644);
  file_as(b + "/public/shared", 0, 0, 0644);
  link_of(b + "/alices/notes", b + "/app/secret.log", kNobody);
  link_of(b + "/public/shared", b + "/app/shared.log", kNobody);
  link_of(b + "/alices/notes", b + "/alices/own.log", kUser);
  if (HasFatalFailure()) return;
  const struct {
    const char *path;
    bool followed;
  } cases[] = {{"/app/secret.log", false}, {"/app/shared.log", true}, {"/alices/own.log", true}};
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setgroups(0, nullptr) != 0 || setresgid(kUser, kUser, kUser) != 0 || setresuid(kUser, kUser, kUser) != 0)
      _exit(100);
    int wrong = 0;
    for (size_t i = 0; i < std::size(cases); ++i) {
      struct stat st;
      int fd = agent_utils::qv_open_trusted((b + cases[i].path).c_str(), &st);
      if ((fd >= 0) != cases[i].followed || (!cases[i].followed && fd != agent_utils::QV_UNTRUSTED_PATH))
        wrong |= 1 << i;
      if (fd >= 0) close(fd);
    }
    _exit(wrong);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_FALSE(WEXITSTATUS(status) & (1 << i)) << cases[i].path << (cases[i].followed ? " refused" : " read");
}

// Links that never end in a file are given up after a bounded number, with
// nothing read and no refusal (nobody broke the rule).
TEST_F(LogFiles, LinkLoopEndsTheLookup) {
  std::string a = logs_dir_ + "/a.log", b = logs_dir_ + "/b.log";
  ASSERT_EQ(symlink(b.c_str(), a.c_str()), 0);
  ASSERT_EQ(symlink(a.c_str(), b.c_str()), 0);
  load(config({{"8", "0", a}}));
  qv_log_file_monitor_begin();
  qv_log_file_monitor_pass();
  qv_log_file_monitor_end();
  EXPECT_TRUE(all_event_texts().empty());
  EXPECT_EQ(refusals(), 0u);
}

// A followed name linked into links chained with "x/../" parts costs a
// bounded look-up: it is skipped and logged once, not refused by the rule,
// however many passes meet it. A check under a budget ends at its deadline
// or on its stop, for the next pass to take up.
bool stop_now() { return true; }

TEST_F(LogFiles, ChainedLinksAndBudgetsEndTheLookup) {
  std::string head = tavrix_test::make_link_chain(work_ / "chain", "END of the chain\n");
  ASSERT_FALSE(head.empty());
  std::string a = logs_dir_ + "/a.log", plain = logs_dir_ + "/plain.log";
  ASSERT_EQ(symlink(head.c_str(), a.c_str()), 0);
  ASSERT_TRUE(tavrix_test::write_file(plain, "plain\n"));
  load(config({{"8", "0", a}}));
  qv_log_file_monitor_begin();
  append(head, "more\n");
  qv_log_file_monitor_pass();
  qv_log_file_monitor_pass();
  qv_log_file_monitor_end();
  EXPECT_TRUE(all_event_texts().empty());
  EXPECT_EQ(refusals(), 0u);
  std::string logs = all_logs(), text = "[" + a + "] takes more than 40 links or 256 components to reach: not followed";
  EXPECT_NE(logs.find(text), std::string::npos) << logs;
  EXPECT_EQ(logs.find(text), logs.rfind(text)) << "logged more than once";

  struct Case {
    const char *name;
    agent_utils::qv_path_budget budget;
  } cases[] = {
      {"stop", {.deadline_ms = 0, .stop = stop_now}},
      {"deadline passed", {.deadline_ms = 1, .stop = nullptr}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    struct stat st;
    errno = 0;
    EXPECT_EQ(agent_utils::qv_open_trusted(plain.c_str(), &st, &c.budget), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
  }
  struct stat st;
  agent_utils::qv_path_budget ample{.deadline_ms = qvi_time_monotonic_ms() + 600000, .stop = nullptr};
  agent_utils::qv_fd fd(agent_utils::qv_open_trusted(plain.c_str(), &st, &ample));
  EXPECT_TRUE(fd.valid()) << strerror(errno);
}

// Named pipes in a watched directory, directly and behind a link, and one
// in place of a followed file, are never opened: opening a pipe or device
// can block, wake a writer or act on the device. The kernel reports every
// open to an inotify watch as the open happens, so once the passes have
// returned the watch holds each open they made: the folder's own (proof the
// passes looked) and none of a pipe.
TEST_F(LogFiles, PipesAreNeverOpened) {
  std::string dir = logs_dir_ + "/d", fifo = dir + "/pipe.log", file = logs_dir_ + "/f.log";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  ASSERT_EQ(symlink(fifo.c_str(), (dir + "/link.log").c_str()), 0);
  ASSERT_EQ(mkfifo(file.c_str(), 0644), 0);
  agent_utils::qv_fd watch(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  ASSERT_GE(watch.get(), 0) << strerror(errno);
  int dir_watch = inotify_add_watch(watch.get(), dir.c_str(), IN_OPEN);
  ASSERT_GE(dir_watch, 0) << strerror(errno);
  ASSERT_GE(inotify_add_watch(watch.get(), file.c_str(), IN_OPEN), 0) << strerror(errno);
  // A writer's open returns once anything opens its pipe for reading.
  std::atomic<int> opened{0};
  std::vector<std::thread> writers;
  for (const std::string &p : {fifo, file})
    writers.emplace_back([&opened, p] {
      int fd = open(p.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd >= 0) {
        ++opened;
        close(fd);
      }
    });
  load(config({{"5", "0", dir}, {"6", "0", file}}));
  qv_log_file_monitor_begin();
  ASSERT_EQ(mkfifo((dir + "/later.log").c_str(), 0644), 0);
  qv_log_file_monitor_pass();
  qv_log_file_monitor_pass();
  qv_log_file_monitor_end();
  bool folder_listed = false;
  std::vector<std::string> pipes_opened;
  alignas(inotify_event) char events[4096];
  for (ssize_t n; (n = read(watch.get(), events, sizeof events)) > 0;) {
    for (char *at = events; at < events + n;) {
      const auto *e = reinterpret_cast<const inotify_event *>(at);
      if (e->wd == dir_watch && e->len == 0) folder_listed = true;
      else pipes_opened.push_back(e->len ? e->name : file);
      at += sizeof *e + e->len;
    }
  }
  EXPECT_TRUE(folder_listed) << "the passes did not look into " << dir;
  EXPECT_EQ(pipes_opened, std::vector<std::string>{});
  int expected = 0;
  for (const std::string &p : {fifo, file}) {
    int fd = open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ++expected;
    tavrix_test::wait_until([&] { return opened.load() >= expected; });
    close(fd);
  }
  for (auto &w : writers) w.join();
  EXPECT_TRUE(all_event_texts().empty());
}

// An unprivileged user swaps its own followed log for a link to a file only
// root may read, first in the file's place, then as its rotated sibling.
TEST_F(LogFiles, LinkSwappedInByAUserRevealsNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "running as another user needs root";
  const std::vector<std::string> as_nobody = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
  auto as_user = [&](const std::vector<std::string> &argv) {
    std::vector<std::string> full = as_nobody;
    full.insert(full.end(), argv.begin(), argv.end());
    must_run(full);
  };
  ASSERT_EQ(chmod(work_.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(logs_dir_.c_str(), 0755), 0);
  std::string secret = work_ / "secret", mine = logs_dir_ + "/mine", log = mine + "/app.log";
  ASSERT_TRUE(tavrix_test::write_file(secret, "SECRET\n", 0600));
  ASSERT_EQ(mkdir(mine.c_str(), 0755), 0);
  ASSERT_EQ(chown(mine.c_str(), kNobody, kNobody), 0);
  as_user({"sh", "-c", "echo first > \"$1\"", "sh", log});
  load(config({{"4", "0", log}}));
  qv_log_file_monitor_begin();
  as_user({"sh", "-c", "echo mine >> \"$1\"", "sh", log});
  qv_log_file_monitor_pass();
  as_user({"ln", "-sfn", secret, log});
  qv_log_file_monitor_pass();
  qv_log_file_monitor_pass();
  // Moved away with a link to the secret as its rotated file.
  as_user({"rm", "-f", log});
  as_user({"ln", "-s", secret, log + ".1"});
  as_user({"touch", log});
  qv_log_file_monitor_pass();
  qv_log_file_monitor_end();
  EXPECT_EQ(all_event_texts(), (std::vector<std::string>{"mine"}));
}

}  // namespace

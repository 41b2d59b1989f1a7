// The daemon's subprocess layer with real programs: users, output cap,
// timeouts that take the whole process group, and what the child inherits.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "agent_utils.h"
#include "qv_spawn.h"
#include "test_support.h"

namespace {

using agent_utils::qv_run_as;
using agent_utils::qv_spawn_options;
using agent_utils::qv_spawn_output;
using agent_utils::qv_spawn_result;

qv_spawn_options capture(uint64_t timeout_ms = 60000) {
  qv_spawn_options o;
  o.output = qv_spawn_output::capture;
  o.timeout_ms = timeout_ms;
  o.cwd = "/";
  return o;
}

TEST(Spawn, StatusOutputAndArgumentsAsGiven) {
  struct Case {
    const char *what;
    std::vector<const char *> argv;
    std::string output;
    int exit_code;  // -1: killed by SIGKILL
  } cases[] = {
      {"exit code", {"/bin/sh", "-c", "exit 3"}, "", 3},
      {"stdout and stderr in order", {"/bin/sh", "-c", "echo out; echo err >&2"}, "out\nerr\n", 0},
      {"killed", {"/bin/sh", "-c", "echo before; kill -9 $$"}, "before\n", -1},
      {"no expansion by us", {"printf", "%s", "$(id) `id` \"q\" 'x' $HOME;|&"}, "$(id) `id` \"q\" 'x' $HOME;|&", 0},
      {"searched in PATH", {"true"}, "", 0},
  };
  for (Case &c : cases) {
    SCOPED_TRACE(c.what);
    c.argv.push_back(nullptr);
    qv_spawn_result r;
    ASSERT_TRUE(agent_utils::qv_spawn_wait(c.argv.data(), capture(), &r)) << r.error_text;
    EXPECT_EQ(r.output, c.output);
    EXPECT_FALSE(r.timed_out);
    EXPECT_FALSE(r.output_truncated);
    if (c.exit_code >= 0) {
      ASSERT_TRUE(WIFEXITED(r.status));
      EXPECT_EQ(WEXITSTATUS(r.status), c.exit_code);
    } else {
      ASSERT_TRUE(WIFSIGNALED(r.status));
      EXPECT_EQ(WTERMSIG(r.status), SIGKILL);
    }
  }
}

TEST(Spawn, FailuresBeforeExecAreReportedNotRun) {
  const char *missing[] = {"no-such-program-xyz", nullptr};
  qv_spawn_result r;
  EXPECT_FALSE(agent_utils::qv_spawn_wait(missing, capture(), &r));
  EXPECT_EQ(r.status, -1);
  EXPECT_EQ(r.error, ENOENT);
  EXPECT_EQ(r.error_text, "execve no-such-program-xyz: No such file or directory");

  const char *sh[] = {"/bin/sh", "-c", "true", nullptr};
  qv_spawn_options o = capture();
  o.cwd = "/no/such/dir";
  qv_spawn_result r2;
  EXPECT_FALSE(agent_utils::qv_spawn_wait(sh, o, &r2));
  EXPECT_EQ(r2.error, ENOENT);
  EXPECT_EQ(r2.error_text.rfind("chdir /no/such/dir", 0), 0u) << r2.error_text;

  qv_spawn_result r3;
  EXPECT_FALSE(agent_utils::qv_spawn_wait(nullptr, capture(), &r3));
  EXPECT_EQ(r3.error, EINVAL);
}

TEST(Spawn, OutputBeyondTheCapIsDrainedAndDropped) {
  // 100 MB: the child must be able to finish (its writes are read), and we
  // keep only the cap.
  const char *argv[] = {"/bin/sh", "-c", "head -c 100000000 /dev/zero; echo done >&2; exit 4", nullptr};
  qv_spawn_result r;
  ASSERT_TRUE(agent_utils::qv_spawn_wait(argv, capture(), &r));
  EXPECT_EQ(r.output.size(), 1u << 20);
  EXPECT_TRUE(r.output_truncated);
  EXPECT_EQ(r.output.find_first_not_of('\0'), std::string::npos);
  ASSERT_TRUE(WIFEXITED(r.status));
  EXPECT_EQ(WEXITSTATUS(r.status), 4);
}

TEST(Spawn, TimeoutKillsTheWholeProcessGroup) {
  // The shell starts a background sleep that holds the output pipe too.
  const char *argv[] = {"/bin/sh", "-c", "sleep 1000 & echo started; sleep 1000", nullptr};
  qv_spawn_options o = capture(300);
  agent_utils::qv_spawn_child child;
  qv_spawn_result r;
  ASSERT_TRUE(agent_utils::qv_spawn_start(argv, o, &child, &r));
  pid_t pgid = child.pid;
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(agent_utils::qv_spawn_finish(&child, o, &r));
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.output, "started\n");
  ASSERT_TRUE(WIFSIGNALED(r.status));
  EXPECT_EQ(WTERMSIG(r.status), SIGKILL);
  EXPECT_GE(took, std::chrono::milliseconds(300));
  EXPECT_LT(took, std::chrono::seconds(60));
  // The orphaned sleep was killed with its group (its zombie is the
  // reaper's); wait for the kernel to finish it.
  tavrix_test::wait_until([&] { return tavrix_test::process_group_gone(pgid); }, 30);
  EXPECT_TRUE(tavrix_test::process_group_gone(pgid));
}

TEST(Spawn, ChildGetsNoDescriptorOfTheDaemonButThePassedOne) {
  tavrix_test::TempDir dir;
  // Deliberately without O_CLOEXEC, and at a number that neither the passed
  // descriptor (3 in the child) nor the shell's own ones take, whichever
  // descriptors the test runner holds.
  int opened = open(dir.path().c_str(), O_RDONLY);
  ASSERT_GE(opened, 0);
  int leaked = fcntl(opened, F_DUPFD, 50);
  close(opened);
  ASSERT_GE(leaked, 50);
  ASSERT_TRUE(tavrix_test::write_file(dir / "passed", "passed text"));
  int passed = open((dir / "passed").c_str(), O_RDONLY | O_CLOEXEC);
  qv_spawn_options o = capture();
  o.pass_fd = passed;
  const char *argv[] = {"/bin/sh", "-c", "ls /proc/$$/fd | sort -n | tr '\\n' ' '; cat /dev/fd/3", nullptr};
  qv_spawn_result r;
  ASSERT_TRUE(agent_utils::qv_spawn_wait(argv, o, &r)) << r.error_text;
  // 0-2, 3 (passed), and 10 or so for the shell's own pipeline are all that
  // may be there; the leaked descriptor number must not be.
  EXPECT_EQ(r.output.find(" " + std::to_string(leaked) + " "), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("passed text"), std::string::npos) << r.output;
  close(leaked);
  close(passed);
}

// Output files of tools whose complaints must not end up in the file
// itself: standard output and standard error go to different descriptors.
TEST(Spawn, ToFdSendsStandardErrorElsewhereWhenAsked) {
  tavrix_test::TempDir dir;
  int out = open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  int err = open((dir / "err").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(out, 0);
  ASSERT_GE(err, 0);
  qv_spawn_options o;
  o.output = qv_spawn_output::to_fd;
  o.output_fd = out;
  o.error_fd = err;
  o.timeout_ms = 60000;
  const char *argv[] = {"/bin/sh", "-c", "echo out; echo err >&2", nullptr};
  qv_spawn_result r;
  ASSERT_TRUE(agent_utils::qv_spawn_wait(argv, o, &r)) << r.error_text;
  close(out);
  close(err);
  EXPECT_EQ(tavrix_test::read_file(dir / "out"), "out\n");
  EXPECT_EQ(tavrix_test::read_file(dir / "err"), "err\n");
}

class SpawnAsUser : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "switching users needs root";
  }
  // Runs argv as `user` and returns its output.
  std::string run_as(const qv_run_as &user, std::vector<const char *> argv, int pass_fd = -1) {
    argv.push_back(nullptr);
    qv_spawn_options o = capture();
    o.run_as = &user;
    o.pass_fd = pass_fd;
    qv_spawn_result r;
    EXPECT_TRUE(agent_utils::qv_spawn_wait(argv.data(), o, &r)) << r.error_text;
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.output;
    return r.output;
  }
};

TEST_F(SpawnAsUser, Nobody) {
  qv_run_as nobody;
  std::string err;
  ASSERT_TRUE(agent_utils::qv_lookup_user("nobody", &nobody, &err)) << err;
  EXPECT_EQ(run_as(nobody, {"id", "-u"}), std::to_string(nobody.uid) + "\n");
  EXPECT_EQ(run_as(nobody, {"id", "-g"}), std::to_string(nobody.gid) + "\n");
  EXPECT_EQ(run_as(nobody, {"/bin/sh", "-c", "echo $HOME $USER $LOGNAME"}), nobody.home + " nobody nobody\n");

  // A script file the user may not reach by path (root's 0700 directory)
  // but owns, handed over as descriptor 3.
  tavrix_test::TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0700), 0);
  ASSERT_TRUE(tavrix_test::write_file(dir / "script", "id -u\n", 0700));
  ASSERT_EQ(chown((dir / "script").c_str(), nobody.uid, nobody.gid), 0);
  int fd = open((dir / "script").c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_EQ(run_as(nobody, {"/bin/sh", "-c", "/bin/sh \"$1\"", "sh", "/dev/fd/3"}, fd),
            std::to_string(nobody.uid) + "\n");
  close(fd);
}

TEST_F(SpawnAsUser, UserThatExistsOnlyInThisTest) {
  tavrix_test::TempDir dir;
  std::string why;
  if (!tavrix_test::add_private_user(dir, "tvxspawn", 42123, &why)) GTEST_SKIP() << why;
  qv_run_as user;
  std::string err;
  ASSERT_TRUE(agent_utils::qv_lookup_user("tvxspawn", &user, &err)) << err;
  EXPECT_EQ(user.uid, 42123u);
  EXPECT_EQ(run_as(user, {"id", "-u"}), "42123\n");
  EXPECT_EQ(run_as(user, {"id", "-G"}), "42123\n");  // no group of root's kept

  EXPECT_FALSE(agent_utils::qv_lookup_user("tvx-no-such-user", &user, &err));
  EXPECT_EQ(err, "unknown user 'tvx-no-such-user'");
  EXPECT_FALSE(agent_utils::qv_lookup_user("", &user, &err));
}

}  // namespace

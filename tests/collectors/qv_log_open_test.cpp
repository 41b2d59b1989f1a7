// Followed paths through /proc: /proc/PID/root and /proc/PID/cwd name what a
// process sees, perhaps in another mount namespace. The follower opens them
// through the kernel and resolves the rest beneath that process's root
// (absolute links and ".." included), so it reads the process's file, never
// the file of the same name in the daemon's own namespace.
#include "qv_log_open.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "qv_fd.h"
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

// Process and thread readers: processes the test starts (named threads,
// awkward arguments, a zombie, another user, another pid namespace) checked
// against ps, fixture /proc trees for malformed files, and bad pids.
#include "qv_os_process_daemon.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qv_log.h"
#include "qv_os_roots.h"
#include "qv_os_sys.h"
#include "test_support.h"

using namespace qv_os;
using tavrix_test::run;

extern char **environ;

namespace {

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  size_t b = s.find_first_not_of(' ');
  return b == std::string::npos ? "" : s.substr(b);
}

// One field of `ps -o <field>= -p <pid>`.
std::string ps(int pid, const char *field) {
  return trim(run({"ps", "-o", std::string(field) + "=", "-p", std::to_string(pid)}).out);
}

// A started program, killed and reaped at the end.
class Child {
 public:
  explicit Child(const std::vector<std::string> &argv) {
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    // A process group of its own, so that its children go with it, and no
    // inherited output, which would keep the test's pipe open.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, args[0], &files, &attr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attr);
  }
  ~Child() {
    if (pid_ > 0) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  int pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Waits until the process has exec'd (its exe differs from ours, or ends in
// "/" + `program` when given) or for 5 s.
void wait_exec(int pid, const char *program = nullptr) {
  char self[4096] = "", other[4096] = "";
  qv_os_get_proc_name(getpid(), self, sizeof self);
  std::string tail = program ? std::string("/") + program : "";
  tavrix_test::wait_until([&] {
    if (!qv_os_get_proc_name(pid, other, sizeof other)) return false;
    std::string exe = other;
    return program ? exe.size() >= tail.size() && exe.compare(exe.size() - tail.size(), tail.size(), tail) == 0
                   : exe != self;
  });
}

// The first process whose parent is `ppid`, waiting up to a minute; 0 if none.
int child_of(int ppid) {
  std::string out;
  tavrix_test::wait_until([&] {
    out = trim(run({"ps", "-o", "pid=", "--ppid", std::to_string(ppid)}).out);
    return !out.empty();
  });
  return out.empty() ? 0 : std::stoi(out);
}

std::string take(char *heap) {
  std::string s = heap ? heap : "<null>";
  free(heap);
  return s;
}

TEST(BadPid, EveryReaderFails) {
  pid_t exited = fork();
  if (exited == 0) _exit(0);
  ASSERT_GT(exited, 0);
  waitpid(exited, nullptr, 0);
  for (int pid : {0, -1, 99999999, (int)exited}) {
    SCOPED_TRACE(pid);
    proc_stat st;
    memset(&st, 0, sizeof st);
    EXPECT_EQ(qv_os_get_proc_stat(pid, &st), 0);
    EXPECT_EQ(qv_os_get_proc_stat(pid, nullptr), 0);
    EXPECT_EQ(qv_os_get_thread_stat(pid, pid, &st), 0);
    EXPECT_EQ(qv_os_get_thread_stat(pid, 0, &st), 0);
    char buf[64] = "x";
    EXPECT_EQ(qv_os_get_proc_name(pid, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(qv_os_get_proc_cmdline(pid, buf, sizeof buf), 0);
    EXPECT_EQ(qv_os_get_process_cmdline(pid), nullptr);
    EXPECT_EQ(qv_os_get_cmdline_len(pid), 0);
    EXPECT_EQ(qv_os_get_process_user(pid), nullptr);
    char state[8], line[64];
    EXPECT_EQ(qv_os_get_proc_state(pid, state, line, sizeof line), 0);
    EXPECT_EQ(qv_os_get_proc_starttime(pid, nullptr), 0u);
    EXPECT_EQ(qv_os_proc_in_global_zone(pid), 1);
    Tracks t;
    memset(&t, 0, sizeof t);
    t.id.pid = pid;
    unsigned long size = 7;
    EXPECT_EQ(qv_os_get_stack_size(&t, &size), 0);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(qv_os_find_lib_start("libc", pid), 0u);
    EXPECT_EQ(qv_injection_filter("libc", pid), 0);
    qv_proc_info info;
    EXPECT_EQ(qv_os_read_process(pid, &info), 0);
  }
}

TEST(Process, ArgumentsWithSpacesAndEmptyOnes) {
  Child c({"/bin/sh", "-c", "sleep 100; :", "a b", "", "c"});
  ASSERT_GT(c.pid(), 0);
  wait_exec(c.pid());
  ASSERT_GT(child_of(c.pid()), 0);
  // Once its child is there the shell goes on to wait for it and then holds
  // still; a loaded machine may show it a while longer busy (running, or
  // in disk sleep), so wait for it to sleep.
  const std::string stat_path = "/proc/" + std::to_string(c.pid()) + "/stat";
  tavrix_test::wait_until([&] { return tavrix_test::read_file(stat_path).find(") S ") != std::string::npos; });
  const std::string want = "/bin/sh -c sleep 100; : a b  c";
  EXPECT_EQ(take(qv_os_get_process_cmdline(c.pid())), want);
  EXPECT_EQ(ps(c.pid(), "args"), want);
  EXPECT_EQ(qv_os_get_cmdline_len(c.pid()), (int)want.size());
  char small[8];
  EXPECT_EQ(qv_os_get_proc_cmdline(c.pid(), small, sizeof small), (int)want.size());
  EXPECT_STREQ(small, "/bin/sh");

  proc_stat st;
  memset(&st, 0, sizeof st);
  ASSERT_EQ(qv_os_get_proc_stat(c.pid(), &st), 1);
  EXPECT_EQ(st.pid, c.pid());
  EXPECT_EQ(st.ppid, getpid());
  EXPECT_EQ(std::to_string(st.pgrp), ps(c.pid(), "pgid"));
  EXPECT_EQ(std::to_string(st.session), ps(c.pid(), "sid"));
  EXPECT_EQ(std::string(st.comm), ps(c.pid(), "comm"));
  EXPECT_EQ(std::string(1, st.state), ps(c.pid(), "state"));
  EXPECT_EQ(std::to_string(st.num_threads), ps(c.pid(), "nlwp"));
  EXPECT_EQ(std::to_string(st.nice), ps(c.pid(), "ni"));
  long page_kib = sysconf(_SC_PAGESIZE) / 1024;
  // The kernel sums resident pages lazily, so two readers may differ a little.
  EXPECT_NEAR(st.rss * page_kib, std::stol(ps(c.pid(), "rss")), 512);
  EXPECT_EQ(std::to_string(st.vsize * page_kib), ps(c.pid(), "vsz"));

  char exe[4096];
  ASSERT_EQ(qv_os_get_proc_name(c.pid(), exe, sizeof exe), 1);
  char real[4096];
  ASSERT_TRUE(realpath("/bin/sh", real));
  EXPECT_STREQ(exe, real);
  char state[8], line[64];
  ASSERT_EQ(qv_os_get_proc_state(c.pid(), state, line, sizeof line), 1);
  EXPECT_STREQ(state, "sleep");
  std::string uid = std::to_string(getuid()), euid = std::to_string(geteuid());
  EXPECT_EQ(std::string(line), "Uid:   " + uid + "   " + euid + "   " + euid + "   " + euid);
  EXPECT_EQ(take(qv_os_get_process_user(c.pid())), ps(c.pid(), "euser"));
  EXPECT_EQ(qv_os_proc_in_global_zone(c.pid()), 1);
  Tracks t;
  memset(&t, 0, sizeof t);
  t.id.pid = c.pid();
  unsigned long stack = 0;
  EXPECT_EQ(qv_os_get_stack_size(&t, &stack), 1);
  EXPECT_GT(stack, 0u);

  // The one-pass read agrees with the single readers.
  qv_proc_info info;
  ASSERT_EQ(qv_os_read_process(c.pid(), &info), 1);
  EXPECT_EQ(info.stat.pid, c.pid());
  EXPECT_STREQ(info.exe, exe);
  EXPECT_EQ(std::string(info.cmdline), want);
  EXPECT_STREQ(info.state, state);
  EXPECT_STREQ(info.uid_line, line);
  EXPECT_EQ(std::string(info.user), ps(c.pid(), "euser"));
  EXPECT_EQ(info.global_zone, 1);
  qv_os_free_process(&info);
  EXPECT_EQ(info.cmdline, nullptr);

  // Reads that leave parts out, in turn on one cached image: what one read
  // left out is never handed to a later read that asks for it as empty.
  // The seccomp mode is read only where the status file is: for the user
  // of an image read first, or when asked for (then read for it alone).
  qv_os_forget_processes();
  std::string status = tavrix_test::read_file("/proc/" + std::to_string(c.pid()) + "/status");
  size_t at = status.find("\nSeccomp:\t");
  ASSERT_NE(at, std::string::npos);
  const int mode = status[at + 10] - '0';
  enum { NOT_READ, READ, EITHER };
  struct Step {
    unsigned what;
    bool cmdline, user, rss;
    int seccomp;
  } steps[] = {
      {QV_PROC_READ_RSS, false, false, true, NOT_READ},
      {QV_PROC_READ_CMDLINE, true, false, false, NOT_READ},
      {QV_PROC_READ_USER | QV_PROC_READ_IO, false, true, false, READ},
      {QV_PROC_READ_ALL, true, true, true, EITHER},
      {QV_PROC_READ_SECCOMP, false, false, false, READ},
  };
  for (const Step &st : steps) {
    SCOPED_TRACE(st.what);
    ASSERT_EQ(qv_os_read_process(c.pid(), &info, st.what), 1);
    EXPECT_STREQ(info.exe, exe);
    EXPECT_EQ(info.cmdline ? std::string(info.cmdline) : "(none)", st.cmdline ? want : "(none)");
    EXPECT_EQ(info.user ? std::string(info.user) : "(none)", st.user ? ps(c.pid(), "euser") : "(none)");
    EXPECT_STREQ(info.uid_line, st.user ? line : "");
    EXPECT_EQ(info.rss_pages > 0, st.rss);
    if (st.seccomp != EITHER) { EXPECT_EQ(info.seccomp, st.seccomp == READ ? mode : -1); }
    qv_os_free_process(&info);
  }
}

// The "Seccomp:" line of a status text, and only a whole value of it.
TEST(Process, SeccompModeOfAStatusText) {
  static const struct {
    const char *text;
    int mode;
  } k_cases[] = {
      {"Name:\tx\nSeccomp:\t0\nSeccomp_filters:\t0\n", 0},
      {"Name:\tx\nSeccomp:\t2\nSeccomp_filters:\t3\n", 2},
      {"Seccomp:\t1\n", 1},
      {"Name:\tx\nSeccomp:\t2", 2},  // cut after the value
      {"Name:\tx\nSeccomp_filters:\t2\n", -1},
      {"Name:\tSeccomp:\t2\n", -1},
      {"Seccomp:\t3\n", -1},
      {"Seccomp:\t22\n", -1},
      {"Seccomp:\t\n", -1},
      {"Seccomp:", -1},
      {"", -1},
  };
  for (const auto &c : k_cases) EXPECT_EQ(qv_os_status_seccomp(c.text), c.mode) << c.text;
  EXPECT_EQ(qv_os_status_seccomp(nullptr), -1);
}

// A program whose file was removed after it started is named by its path
// without the kernel's " (deleted)" mark, whatever room the caller gives:
// too little keeps the path's first bytes, never a piece of the mark.
TEST(Process, DeletedExecutable) {
  tavrix_test::TempDir dir;
  std::string exe = dir / "sleeper";
  char sleep_path[PATH_MAX];
  ASSERT_TRUE(realpath("/bin/sleep", sleep_path));
  ASSERT_EQ(run({"cp", sleep_path, exe}).status, 0);
  Child c({exe, "100"});
  ASSERT_GT(c.pid(), 0);
  wait_exec(c.pid(), "sleeper");
  ASSERT_EQ(unlink(exe.c_str()), 0);
  const size_t n = exe.size();
  // Sizes around the path's length, around it plus the mark, and large.
  for (size_t size : {n - 3, n, n + 1, n + 5, n + 10, n + 11, n + 12, (size_t)300, (size_t)4096}) {
    std::vector<char> buf(size, 'x');
    ASSERT_EQ(qv_os_get_proc_name(c.pid(), buf.data(), (int)size), 1) << size;
    EXPECT_EQ(std::string(buf.data()), exe.substr(0, size - 1)) << size;
  }
}

TEST(Process, NamedThreads) {
  const int n = 3;
  std::atomic<int> ready{0};
  std::atomic<bool> stop{false};
  std::vector<int> tids(n);
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      std::string name = "tvx-worker-" + std::to_string(i);
      pthread_setname_np(pthread_self(), name.c_str());
      tids[i] = qv_os_get_threadID();
      ready++;
      while (!stop) usleep(1000);
    });
  }
  if (!tavrix_test::wait_until([&] { return ready == n; })) {
    stop = true;
    for (std::thread &t : threads) t.join();
    FAIL() << ready << " of " << n << " threads started";
  }
  proc_stat whole;
  memset(&whole, 0, sizeof whole);
  ASSERT_EQ(qv_os_get_proc_stat(getpid(), &whole), 1);
  EXPECT_EQ(std::to_string(whole.num_threads), ps(getpid(), "nlwp"));
  for (int i = 0; i < n; ++i) {
    proc_stat st;
    memset(&st, 0, sizeof st);
    st.processor = -7;
    ASSERT_EQ(qv_os_get_thread_stat(getpid(), tids[i], &st), 1);
    EXPECT_EQ(std::string(st.comm), "tvx-worker-" + std::to_string(i));
    EXPECT_EQ(st.tid, tids[i]);
    EXPECT_EQ(st.pid, getpid());
    EXPECT_EQ(st.ppid, getppid());
    EXPECT_EQ(st.num_threads, whole.num_threads);
    EXPECT_EQ(st.processor, -7);
    EXPECT_GE(st.starttime, whole.starttime);
  }
  // A thread of another process is not one of ours.
  EXPECT_EQ(qv_os_get_thread_stat(getppid(), tids[0], nullptr), 0);
  stop = true;
  for (std::thread &t : threads) t.join();
}

TEST(Process, Zombie) {
  pid_t pid = fork();
  if (pid == 0) _exit(3);
  ASSERT_GT(pid, 0);
  char state[8] = "", line[64];
  tavrix_test::wait_until([&] {
    qv_os_get_proc_state(pid, state, line, sizeof line);
    return strcmp(state, "zombie") == 0;
  });
  EXPECT_STREQ(state, "zombie");
  EXPECT_EQ(ps(pid, "state"), "Z");
  // No arguments and no executable left: the command name stands in.
  proc_stat st;
  memset(&st, 0, sizeof st);
  ASSERT_EQ(qv_os_get_proc_stat(pid, &st), 1);
  EXPECT_EQ(st.state, 'Z');
  EXPECT_EQ(take(qv_os_get_process_cmdline(pid)), std::string(st.comm));
  char buf[64];
  EXPECT_EQ(qv_os_get_proc_cmdline(pid, buf, sizeof buf), 0);
  EXPECT_EQ(qv_os_get_proc_name(pid, buf, sizeof buf), 0);
  qv_proc_info info;
  ASSERT_EQ(qv_os_read_process(pid, &info), 1);
  EXPECT_STREQ(info.state, "zombie");
  EXPECT_STREQ(info.exe, "");
  EXPECT_EQ(std::string(info.cmdline), std::string(st.comm));
  qv_os_free_process(&info);
  waitpid(pid, nullptr, 0);
}

TEST(Process, AnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for runuser";
  Child c({"runuser", "-u", "nobody", "--", "sleep", "100"});
  ASSERT_GT(c.pid(), 0);
  int sleeper = child_of(c.pid());
  if (sleeper == 0) sleeper = c.pid();  // runuser may exec without forking
  // runuser's child is runuser until it has changed user and exec'd.
  wait_exec(sleeper, "sleep");
  EXPECT_EQ(take(qv_os_get_process_user(sleeper)), "nobody");
  EXPECT_EQ(ps(sleeper, "euser"), "nobody");
  char state[8], line[64];
  ASSERT_EQ(qv_os_get_proc_state(sleeper, state, line, sizeof line), 1);
  std::string nobody = ps(sleeper, "euid");
  EXPECT_EQ(std::string(line), "Uid:   " + nobody + "   " + nobody + "   " + nobody + "   " + nobody);
  EXPECT_EQ(take(qv_os_get_process_cmdline(sleeper)), "sleep 100");
}

// What the one-pass read keeps of a process must not outlive its program:
// an exec under the same command name, pid and start time still shows the
// new executable and arguments.
// An image's executable and pid namespace stay what its first read found;
// its command line, which the process may rewrite at any time, is read
// again once it is a minute old.
TEST(Process, RewrittenTitleIsReadAgainAfterAMinute) {
  tavrix_test::TempDir tmp;
  const std::string flag = tmp / "go";
  // perl rewrites its argument text when $0 is set (and its command name,
  // here the same 15 characters both times).
  Child c({"perl", "-e",
           "$0 = 'tavrix title test, first'; select(undef, undef, undef, 0.02) until -e $ARGV[0]; "
           "$0 = 'tavrix title test, second'; sleep 100",
           flag});
  ASSERT_GT(c.pid(), 0);
  const std::string cmdline_path = "/proc/" + std::to_string(c.pid()) + "/cmdline";
  auto title_is = [&](const std::string &want) {
    return tavrix_test::wait_until([&] {
      std::string now = tavrix_test::read_file(cmdline_path);
      while (!now.empty() && now.back() == '\0') now.pop_back();
      return now == want;
    });
  };
  ASSERT_TRUE(title_is("tavrix title test, first"));
  char exe[4096];
  ASSERT_EQ(qv_os_get_proc_name(c.pid(), exe, sizeof exe), 1);
  qv_os_forget_processes();
  qv_proc_info info;
  ASSERT_EQ(qv_os_read_process(c.pid(), &info), 1);
  EXPECT_EQ(std::string(info.cmdline ? info.cmdline : "(none)"), "tavrix title test, first");
  qv_os_free_process(&info);

  ASSERT_TRUE(tavrix_test::write_file(flag, ""));
  ASSERT_TRUE(title_is("tavrix title test, second"));
  struct Step {
    time_t ahead;      // seconds the cache's clock moves on first
    const char *want;  // the command line the read gives
  } steps[] = {
      {0, "tavrix title test, first"},    // kept: less than a minute old
      {61, "tavrix title test, second"},  // read again
      {30, "tavrix title test, second"},  // kept from that read
  };
  for (const Step &st : steps) {
    SCOPED_TRACE(st.want);
    qv_os_process_cache_clock_ahead(st.ahead);
    ASSERT_EQ(qv_os_read_process(c.pid(), &info), 1);
    EXPECT_EQ(std::string(info.cmdline ? info.cmdline : "(none)"), st.want);
    EXPECT_STREQ(info.exe, exe);
    EXPECT_EQ(info.global_zone, 1);
    EXPECT_EQ(std::string(info.user ? info.user : "(none)"), ps(c.pid(), "euser"));
    qv_os_free_process(&info);
  }
  qv_os_forget_processes();
}

TEST(Process, ExecUnderTheSameNameIsSeen) {
  proc_stat me;
  memset(&me, 0, sizeof me);
  ASSERT_EQ(qv_os_get_proc_stat(getpid(), &me), 1);
  char my_exe[4096], sleep_exe[4096];
  ASSERT_EQ(qv_os_get_proc_name(getpid(), my_exe, sizeof my_exe), 1);
  ASSERT_TRUE(realpath("/bin/sleep", sleep_exe));
  tavrix_test::TempDir tmp;
  const std::string link = tmp / me.comm;  // the new program gets our command name
  ASSERT_EQ(symlink(sleep_exe, link.c_str()), 0);
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  pid_t pid = fork();
  if (pid == 0) {
    char c;
    close(go[1]);
    if (read(go[0], &c, 1) == 1) execl(link.c_str(), link.c_str(), "100", (char *)nullptr);
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  close(go[0]);
  qv_proc_info info;
  for (int pass = 0; pass < 2; ++pass) {  // first sight, then what was kept
    ASSERT_EQ(qv_os_read_process(pid, &info), 1);
    EXPECT_STREQ(info.exe, my_exe) << pass;
    EXPECT_EQ(std::string(info.cmdline), take(qv_os_get_process_cmdline(getpid()))) << pass;
    qv_os_free_process(&info);
  }
  int64_t started = info.stat.starttime;
  ASSERT_EQ(write(go[1], "x", 1), 1);
  close(go[1]);
  // The executable link changes early in an exec, the command line only once
  // the new program's arguments are laid out: wait for the command line.
  const std::string want = link + " 100";
  tavrix_test::wait_until([&] { return take(qv_os_get_process_cmdline(pid)) == want; });
  ASSERT_EQ(take(qv_os_get_process_cmdline(pid)), want);
  for (int pass = 0; pass < 2; ++pass) {
    ASSERT_EQ(qv_os_read_process(pid, &info), 1);
    EXPECT_STREQ(info.stat.comm, me.comm);
    EXPECT_EQ(info.stat.starttime, started);
    EXPECT_STREQ(info.exe, sleep_exe) << pass;
    EXPECT_EQ(std::string(info.cmdline), link + " 100") << pass;
    qv_os_free_process(&info);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  // A pid that is gone reads as nothing, and leaves nothing kept behind.
  EXPECT_EQ(qv_os_read_process(pid, &info), 0);
}

// Descriptors of this process open on files under /proc/<pid>/.
int files_held_of(pid_t pid) {
  const std::string prefix = "/proc/" + std::to_string(pid) + "/";
  return tavrix_test::own_descriptors(
      [&](const std::string &, const std::string &target) { return target.rfind(prefix, 0) == 0; });
}

// Pidfds of this process that name pid (their fdinfo's "Pid:" line).
int pidfds_held_of(pid_t pid) {
  const std::string want = "\nPid:\t" + std::to_string(pid) + "\n";
  return tavrix_test::own_descriptors([&](const std::string &fd, const std::string &target) {
    return target.find("pidfd") != std::string::npos &&
           tavrix_test::read_file("/proc/self/fdinfo/" + fd).find(want) != std::string::npos;
  });
}

// Whether this kernel tells a process's uids through its pidfd
// (PIDFD_GET_INFO, Linux 6.13 and later).
bool pidfd_tells_uids() {
  int fd = (int)syscall(SYS_pidfd_open, getpid(), 0);
  if (fd < 0) return false;
  unsigned char info[64] = {};
  bool ok = ioctl(fd, _IOWR(0xFF, 11, unsigned char[64]), info) == 0 && (info[0] & 2u);
  close(fd);
  return ok;
}

// The stat and statm files (and the pidfd asked for the uids) a repeated
// read keeps open give the process's current figures at every read, and
// nothing once it has ended: the read fails and they are closed. With too
// few descriptors allowed none is kept.
TEST(Process, KeptFilesFollowTheProcessAndEndWithIt) {
  struct rlimit was;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &was), 0);
  if (was.rlim_cur != RLIM_INFINITY && was.rlim_cur <= 512 && was.rlim_max <= 512)
    GTEST_SKIP() << "descriptor limit too low to keep files";
  struct Case {
    const char *what;
    rlim_t limit;  // soft descriptor limit during the reads; 0: as it is
    int kept;      // files held while the process lives
    int pidfds;    // pidfds held while it lives
  } cases[] = {{"kept", 0, 2, pidfd_tells_uids() ? 1 : 0}, {"no room to keep", 256, 0, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    int go[2], ready[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(ready), 0);
    pid_t pid = fork();
    if (pid == 0) {
      char x;
      close(go[1]);
      close(ready[0]);
      if (read(go[0], &x, 1) != 1) _exit(1);
      // 64 MiB touched: the resident size grows.
      size_t n = 64u << 20;
      char *p = (char *)malloc(n);
      if (!p) _exit(2);
      memset(p, 1, n);
      if (write(ready[1], "y", 1) != 1) _exit(3);
      if (read(go[0], &x, 1) != 1) _exit(0);
      _exit(p[n / 2] == 1 ? 0 : 4);
    }
    ASSERT_GT(pid, 0);
    close(go[0]);
    close(ready[1]);
    qv_os_forget_processes();
    if (c.limit) {
      struct rlimit low = was;
      low.rlim_cur = c.limit;
      ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    }
    qv_proc_info info;
    ASSERT_EQ(qv_os_read_process(pid, &info, QV_PROC_READ_RSS | QV_PROC_READ_USER), 1);
    uint64_t before = info.rss_pages;
    qv_os_free_process(&info);
    EXPECT_EQ(files_held_of(pid), c.kept);
    // A first sight reads the status file; later reads ask the pidfd.
    EXPECT_EQ(pidfds_held_of(pid), 0);
    ASSERT_EQ(write(go[1], "x", 1), 1);
    char y;
    ASSERT_EQ(read(ready[0], &y, 1), 1);
    ASSERT_EQ(qv_os_read_process(pid, &info, QV_PROC_READ_RSS | QV_PROC_READ_USER), 1);
    EXPECT_GE(info.rss_pages, before + (60u << 20) / (uint64_t)getpagesize());
    EXPECT_EQ(info.stat.pid, pid);
    qv_os_free_process(&info);
    EXPECT_EQ(files_held_of(pid), c.kept);
    EXPECT_EQ(pidfds_held_of(pid), c.pidfds);
    close(go[1]);
    close(ready[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(qv_os_read_process(pid, &info, QV_PROC_READ_RSS | QV_PROC_READ_USER), 0);
    EXPECT_EQ(files_held_of(pid), 0);
    EXPECT_EQ(pidfds_held_of(pid), 0);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &was), 0);
  }
  qv_os_forget_processes();
}

// The uids are read anew on every call, also when only the real and saved
// uids change; the steady reads (pidfd) agree with the status file.
TEST(Process, UidChangesAreSeen) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to change uids";
  int cmd[2], ack[2];
  ASSERT_EQ(pipe(cmd), 0);
  ASSERT_EQ(pipe(ack), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(cmd[1]);
    close(ack[0]);
    int ids[3];
    while (read(cmd[0], ids, sizeof ids) == (ssize_t)sizeof ids) {
      char r = syscall(SYS_setresuid, ids[0], ids[1], ids[2]) == 0 ? 'y' : 'n';
      if (write(ack[1], &r, 1) != 1) break;
    }
    _exit(0);
  }
  ASSERT_GT(pid, 0);
  struct Step {
    int ruid, euid, suid;
    const char *user;
  } steps[] = {
      {65534, 0, 0, "root"},    // real uid only
      {0, 0, 0, "root"},        // back, the effective uid unchanged
      {1, 65534, 2, "nobody"},  // all three apart
  };
  for (const Step &st : steps) {
    SCOPED_TRACE(st.ruid);
    int ids[3] = {st.ruid, st.euid, st.suid};
    char r = 0;
    ASSERT_EQ(write(cmd[1], ids, sizeof ids), (ssize_t)sizeof ids);
    ASSERT_EQ(read(ack[0], &r, 1), 1);
    ASSERT_EQ(r, 'y');
    const std::string want = "Uid:   " + std::to_string(st.ruid) + "   " + std::to_string(st.euid) + "   " +
                             std::to_string(st.suid) + "   " + std::to_string(st.euid);
    char state[8], line[64];
    ASSERT_EQ(qv_os_get_proc_state(pid, state, line, sizeof line), 1);
    EXPECT_EQ(std::string(line), want);
    for (int pass = 0; pass < 2; ++pass) {
      qv_proc_info info;
      ASSERT_EQ(qv_os_read_process(pid, &info), 1);
      EXPECT_EQ(std::string(info.uid_line), want) << pass;
      EXPECT_EQ(take(info.user ? strdup(info.user) : nullptr), st.user) << pass;
      qv_os_free_process(&info);
    }
  }
  close(cmd[1]);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  close(cmd[0]);
  close(ack[0]);
  close(ack[1]);
}

// A process in a user namespace of its own is told from one in ours; an
// ended one cannot be told.
TEST(Process, OtherUserNamespaceIsToldApart) {
  EXPECT_EQ(qv_os_proc_in_own_user_ns(getpid()), 1);
  EXPECT_EQ(qv_os_proc_in_own_user_ns(INT_MAX), -1);
  Child c({"unshare", "-U", "-r", "sleep", "100"});
  ASSERT_GT(c.pid(), 0);
  std::string status = "/proc/" + std::to_string(c.pid()) + "/status";
  if (!tavrix_test::wait_until([&] { return tavrix_test::contains(tavrix_test::read_file(status), "Name:\tsleep"); }))
    GTEST_SKIP() << "unshare -U -r does not run here: no user namespaces";
  EXPECT_EQ(qv_os_proc_in_own_user_ns(c.pid()), 0);
}

TEST(Process, OtherPidNamespaceIsNotGlobal) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a pid namespace";
  Child c({"unshare", "--pid", "--fork", "sleep", "100"});
  ASSERT_GT(c.pid(), 0);
  int inner = child_of(c.pid());
  ASSERT_GT(inner, 0);
  EXPECT_EQ(qv_os_proc_in_global_zone(inner), 0);
  EXPECT_EQ(qv_os_proc_in_global_zone(c.pid()), 1);
  EXPECT_EQ(qv_os_proc_in_global_zone(getpid()), 1);
  // A read that leaves the user out (and with it the status file) keeps
  // the image's executable; a later read that asks must still find the
  // namespace, not the guess that read left.
  qv_os_forget_processes();
  qv_proc_info info;
  ASSERT_EQ(qv_os_read_process(inner, &info, QV_PROC_READ_RSS), 1);
  EXPECT_EQ(info.user, nullptr);
  EXPECT_STREQ(info.uid_line, "");
  EXPECT_GT(info.rss_pages, 0u);
  qv_os_free_process(&info);
  for (int pass = 0; pass < 2; ++pass) {
    ASSERT_EQ(qv_os_read_process(inner, &info), 1);
    EXPECT_EQ(info.global_zone, 0) << pass;
    EXPECT_STREQ(info.user, "root") << pass;
    qv_os_free_process(&info);
  }
}

TEST(Process, MapsSearches) {
  // The first executable mapping of the C library, as the map lists it.
  std::string maps = tavrix_test::read_file("/proc/self/maps");
  uint64_t want = 0;
  size_t at = 0;
  while ((at = maps.find("r-xp", at)) != std::string::npos) {
    size_t bol = maps.rfind('\n', at);
    bol = bol == std::string::npos ? 0 : bol + 1;
    size_t eol = maps.find('\n', at);
    if (maps.substr(bol, eol - bol).find("libc.so") != std::string::npos) {
      want = std::stoull(maps.substr(bol), nullptr, 16);
      break;
    }
    at = eol;
  }
  ASSERT_NE(want, 0u);
  EXPECT_EQ(qv_os_find_lib_start("libc.so", getpid()), want);
  EXPECT_EQ(qv_os_find_lib_start("no-such-library", getpid()), 0u);

  struct Case {
    const char *pattern;
    int result;
  } cases[] = {{"libc\\.so", 1}, {"^[0-9a-f]+-", 1}, {"no-such-library", 0}, {"LIBC\\.SO", 0}, {"(", -1}};
  for (const Case &c : cases) {
    char err[300] = "untouched";
    EXPECT_EQ(qv_injection_filter(c.pattern, getpid(), err, sizeof err), c.result) << c.pattern;
    if (c.result < 0) EXPECT_EQ(std::string(err).rfind("regcomp of ( failed : ", 0), 0u) << err;
    else EXPECT_STREQ(err, "") << c.pattern;
  }
}

TEST(Process, SystemTotals) {
  sysprocinfo info;
  // Processes come and go meanwhile: ours must lie between two counts of
  // ps taken around it, give or take a few. The rest of the suite starts
  // bursts of processes that can come and go between the counts, so a
  // reading outside them is taken again for a while.
  auto count = [](const std::vector<std::string> &argv) {
    int n = 0;
    for (char c : run(argv).out) n += c == '\n';
    return n;
  };
  // The kernel moves the load average every 5 s, by whole units on a busy
  // machine: ours must be the one read just before or just after it.
  auto load = [] { return std::stod(tavrix_test::read_file("/proc/loadavg")); };
  const std::vector<std::string> procs = {"ps", "-e", "--no-headers", "-o", "pid="};
  const std::vector<std::string> lwps = {"ps", "-eL", "--no-headers", "-o", "lwp="};
  std::string outside = "not read";
  tavrix_test::wait_until(
      [&] {
        memset(&info, 0x5a, sizeof info);
        int p0 = count(procs), t0 = count(lwps);
        double l0 = load();
        qv_os_get_sysinfo(&info);
        double l1 = load();
        int p1 = count(procs), t1 = count(lwps);
        double ours = std::stod(info.load_avg);
        bool procs_ok = (int)info.proc_count >= std::min(p0, p1) - 30 && (int)info.proc_count <= std::max(p0, p1) + 30;
        bool lwps_ok = (int)info.lwp_count >= std::min(t0, t1) - 60 && (int)info.lwp_count <= std::max(t0, t1) + 60;
        bool load_ok = ours >= std::min(l0, l1) - 0.005 && ours <= std::max(l0, l1) + 0.005;
        outside = procs_ok && lwps_ok && load_ok
                      ? ""
                      : "processes " + std::to_string(info.proc_count) + " vs ps " + std::to_string(p0) + ".." +
                            std::to_string(p1) + ", threads " + std::to_string(info.lwp_count) + " vs " +
                            std::to_string(t0) + ".." + std::to_string(t1) + ", load " + info.load_avg + " vs " +
                            std::to_string(l0) + ".." + std::to_string(l1);
        return outside.empty();
      },
      30);
  EXPECT_EQ(outside, "");
  EXPECT_GE(info.lwp_count, info.proc_count);
}

// A fixture /proc with one process, 42.
class ProcFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    proc_ = tmp_ / "proc";
    ASSERT_EQ(mkdir(proc_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((proc_ + "/42").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((proc_ + "/42/task").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((proc_ + "/42/task/43").c_str(), 0755), 0);
    qv_os_set_roots(proc_.c_str(), nullptr);
  }
  void TearDown() override { qv_os_set_roots(nullptr, nullptr); }
  void put(const std::string &rel, const std::string &content) {
    ASSERT_TRUE(tavrix_test::write_file(proc_ + "/42/" + rel, content));
  }
  tavrix_test::TempDir tmp_;
  std::string proc_;
};

std::string stat_line(const std::string &comm, int fields_after_state) {
  std::string s = "42 (" + comm + ") S";
  for (int i = 4; i < 4 + fields_after_state; ++i) s += " " + std::to_string(i);
  return s + "\n";
}

TEST_F(ProcFixture, StatLines) {
  struct Case {
    const char *what;
    std::string text;
    int ok;
    const char *comm;
  } cases[] = {
      {"name with parentheses and blanks", stat_line("a) (b c", 49), 1, "a) (b c"},
      {"name cut at 15", stat_line("0123456789abcdefghij", 49), 1, "0123456789abcde"},
      {"old kernel, fields to rss only", stat_line("x", 21), 1, "x"},
      {"truncated before rss", stat_line("x", 20), 0, ""},
      {"no closing parenthesis", "42 (x S 1 2 3\n", 0, ""},
      {"empty", "", 0, ""},
  };
  for (const Case &c : cases) {
    put("stat", c.text);
    put("task/43/stat", c.text);
    proc_stat st;
    memset(&st, 0, sizeof st);
    EXPECT_EQ(qv_os_get_proc_stat(42, &st), c.ok) << c.what;
    if (c.ok) {
      EXPECT_STREQ(st.comm, c.comm) << c.what;
      EXPECT_EQ(st.ppid, 4) << c.what;
      EXPECT_EQ(st.num_threads, 20) << c.what;
      EXPECT_EQ(st.rss, 24) << c.what;
    }
    memset(&st, 0, sizeof st);
    EXPECT_EQ(qv_os_get_thread_stat(42, 43, &st), c.ok) << c.what;
    if (c.ok) {
      EXPECT_EQ(st.pid, 42);
      EXPECT_EQ(st.tid, 43);
    }
  }
}

TEST_F(ProcFixture, StatesAndZones) {
  struct Case {
    const char *state;
    const char *word;
  } cases[] = {{"R (running)", "run"},  {"S (sleeping)", "sleep"},    {"D (disk sleep)", "sleep"},
               {"I (idle)", "sleep"},   {"Z (zombie)", "zombie"},     {"X (dead)", "zombie"},
               {"T (stopped)", "stop"}, {"t (tracing stop)", "stop"}, {"Q (new)", "unknown"}};
  for (const Case &c : cases) {
    put("status", std::string("Name:\tx\nState:\t") + c.state + "\nUid:\t1\t2\t3\t4\nNSpid:\t42\nVmStk:\t  132 kB\n");
    char state[8], line[64];
    ASSERT_EQ(qv_os_get_proc_state(42, state, line, sizeof line), 1) << c.state;
    EXPECT_STREQ(state, c.word) << c.state;
    EXPECT_STREQ(line, "Uid:   1   2   3   2");
  }
  // A short line buffer is cut, never overrun.
  char state[8], line[8];
  ASSERT_EQ(qv_os_get_proc_state(42, state, line, sizeof line), 1);
  EXPECT_STREQ(line, "Uid:   ");
  EXPECT_EQ(qv_os_get_proc_state(42, state, nullptr, 8), 0);

  struct Zone {
    const char *status;
    int global;
  } zones[] = {{"Name:\tx\nNSpid:\t42\n", 1}, {"Name:\tx\nNSpid:\t42\t1\n", 0}, {"Name:\tx\n", 1}, {"", 1}};
  for (const Zone &z : zones) {
    put("status", z.status);
    EXPECT_EQ(qv_os_proc_in_global_zone(42), z.global) << z.status;
  }
  put("status", "Name:\tx\nVmStk:\t  132 kB\n");
  Tracks t;
  memset(&t, 0, sizeof t);
  t.id.pid = 42;
  unsigned long size = 0;
  EXPECT_EQ(qv_os_get_stack_size(&t, &size), 1);
  EXPECT_EQ(size, 132u * 1024);
}

TEST_F(ProcFixture, CommandLines) {
  put("stat", stat_line("kworker/0:1", 49));
  struct Case {
    std::string cmdline;
    const char *want;
  } cases[] = {
      {std::string("a\0b c\0\0d\0", 9), "a b c  d"},
      {"rewritten title", "rewritten title"},
      {std::string(5000, 'x') + std::string("\0", 1), nullptr},
      {"", "kworker/0:1"},  // no arguments: the command name
  };
  for (const Case &c : cases) {
    put("cmdline", c.cmdline);
    std::string want = c.want ? c.want : std::string(5000, 'x');
    EXPECT_EQ(take(qv_os_get_process_cmdline(42)), want);
  }
}

TEST_F(ProcFixture, ExecutablePath) {
  struct Case {
    const char *target;
    int size;
    const char *want;
  } cases[] = {
      {"/usr/bin/tool (deleted)", 64, "/usr/bin/tool"},
      {"/usr/bin/tool", 64, "/usr/bin/tool"},
      {"/usr/bin/t\xc3\xa9st", 64, "/usr/bin/t"},
      {"/usr/bin/tool", 9, "/usr/bin"},
  };
  for (const Case &c : cases) {
    unlink((proc_ + "/42/exe").c_str());
    ASSERT_EQ(symlink(c.target, (proc_ + "/42/exe").c_str()), 0);
    std::vector<char> buf((size_t)c.size);
    EXPECT_EQ(qv_os_get_proc_name(42, buf.data(), c.size), 1);
    EXPECT_STREQ(buf.data(), c.want);
  }
}

TEST_F(ProcFixture, Credentials) {
  const std::string ids = "Uid:\t1000\t1001\t1002\t1003\nGid:\t100\t101\t102\t103\n";
  // A list of groups past one page, as a user in many groups has.
  std::string many = "Groups:";
  for (int g = 5000; g < 7000; g++) many += " " + std::to_string(g);
  struct Case {
    const char *what;
    std::string text;
    int got;
    size_t groups;
    uint64_t cap;
  } cases[] = {
      {"plain", "Name:\tx\n" + ids + "Groups:\t4 24 27 \nCapEff:\t0000000000000006\n", 1, 3, 6},
      {"no groups", ids + "Groups:\t\nCapEff:\t000001ffffffffff\n", 1, 0, 0x1ffffffffffull},
      {"groups past a page", ids + many + "\nCapEff:\t0\n", 1, 2000, 0},
      {"ended meanwhile", "", 0, 0, 0},
      {"no capabilities line", ids + "Groups:\n", -1, 0, 0},
      {"three uids", "Uid:\t1\t2\t3\nGid:\t1\t2\t3\t4\nGroups:\nCapEff:\t0\n", -1, 0, 0},
      {"text in the groups", ids + "Groups:\t4 x\nCapEff:\t0\n", -1, 0, 0},
  };
  for (const Case &c : cases) {
    put("status", c.text);
    qv_proc_credentials cr = {};
    ASSERT_EQ(qv_os_read_credentials(42, &cr), c.got) << c.what;
    if (c.got != 1) continue;
    EXPECT_EQ(cr.uids[1], 1001u) << c.what;
    EXPECT_EQ(cr.gids[3], 103u) << c.what;
    EXPECT_EQ(cr.groups.size(), c.groups) << c.what;
    EXPECT_EQ(cr.cap_eff, c.cap) << c.what;
  }
  EXPECT_EQ(qv_os_read_credentials(43, nullptr), 0) << "no such process";
  put("status", ids + "Groups:\t4 27\nCapEff:\t0\n");
  qv_proc_credentials cr = {};
  ASSERT_EQ(qv_os_read_credentials(42, &cr), 1);
  EXPECT_EQ(cr.groups, (std::vector<unsigned>{4, 27}));
}

TEST(Process, StartTimeSince1601) {
  proc_stat st;
  memset(&st, 0, sizeof st);
  st.starttime = 10;
  EXPECT_EQ(qv_os_get_proc_starttime(0, &st), 11644473610000000ULL);
}

TEST(ThreadRecord, Layout) {
  Tracks t;
  memset(&t, 0, sizeof t);
  t.flags.exited = 1;
  uint64_t word;
  memcpy(&word, reinterpret_cast<char *>(&t) + 8, 8);
  EXPECT_EQ(word, 1ULL << 63);
  memset(&t, 0, sizeof t);
  t.flags.slp = 1;
  memcpy(&word, reinterpret_cast<char *>(&t) + 8, 8);
  EXPECT_EQ(word, 1ULL << 62);
}

}  // namespace

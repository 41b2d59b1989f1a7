// The start-up's helpers called in-process: segment 'X' made safe, the
// daemon's own group list against a fixture group database, the signal
// wake of the main thread's sleep.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "qv_shm_utils.h"
#include "qv_startup.h"
#include "qv_time.h"
#include "qv_tlv.h"
#include "test_support.h"

namespace {

key_t x_key() { return qv_shm::qv_os_ftok(QV_TLV_SEG_ID); }

// A segment 'X' left as the case wants it, attached by nobody.
int make_segment(size_t size, bool laid_out, uid_t owner) {
  int id = shmget(x_key(), size, IPC_CREAT | IPC_EXCL | 0666);
  if (id < 0) return -1;
  if (laid_out) {
    void *a = shmat(id, nullptr, 0);
    if (a == reinterpret_cast<void *>(-1)) return -1;
    static_cast<tlvSharedSegType_t *>(a)->tlvLastOffset = QV_TLV_LOOPTOP_OFFSET;
    shmdt(a);
  }
  if (owner != 0) {
    struct shmid_ds ds;
    shmctl(id, IPC_STAT, &ds);
    ds.shm_perm.uid = owner;
    if (shmctl(id, IPC_SET, &ds) != 0) return -1;
  }
  return id;
}

// What the start-up reported: segment, result, removals and why.
std::vector<std::string> g_start_reports;
void record_start_report(int proj, const qv_shm_faults *f, int result) {
  g_start_reports.push_back(std::string(1, static_cast<char>(proj)) + " " + std::to_string(result) + " " +
                            std::to_string(f->removed) + ": " + f->why);
}

// A segment that cannot be trusted as it is gets replaced; a sound one is
// kept. Either way 'X' is attached and laid out afterwards.
TEST(DaemonSegment, UntrustedOrUnfinishedSegmentIsMadeAfresh) {
  struct Case {
    const char *what;
    size_t size;
    bool laid_out;
    uid_t owner;
    const char *replaced;  // null: kept
  } cases[] = {
      {"none", 0, false, 0, nullptr},
      {"sound", QV_TLV_SEG_SIZE, true, 0, nullptr},
      {"creator died before the layout", QV_TLV_SEG_SIZE, false, 0, "never completed"},
      {"owned by another user", QV_TLV_SEG_SIZE, true, 4242, "owned by another user"},
      {"of another size", 4096, false, 0, "of another size"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    int old = c.size ? make_segment(c.size, c.laid_out, c.owner) : -1;
    if (c.size) { ASSERT_GE(old, 0) << strerror(errno); }
    g_start_reports.clear();
    ASSERT_TRUE(qv_shm_init_daemon(0, record_start_report));
    if (c.replaced) {
      ASSERT_EQ(g_start_reports.size(), 1u);
      EXPECT_EQ(g_start_reports[0], std::string("X 2 1: ") + c.replaced);
    } else {
      EXPECT_TRUE(g_start_reports.empty());
    }
    int now = shmget(x_key(), 0, 0);
    ASSERT_GE(now, 0);
    if (c.size) { EXPECT_EQ(now == old, c.replaced == nullptr); }
    tlvSharedSegType_t *seg = qv_tlv_segment_get();
    ASSERT_NE(seg, nullptr);
    EXPECT_EQ(seg->tlvLastOffset, QV_TLV_LOOPTOP_OFFSET);
    struct shmid_ds ds;
    ASSERT_EQ(shmctl(now, IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.shm_perm.uid, 0u);
    // Later processes attach the layout as it is: an attacher that found
    // none would wait for it and then fail, nobody else making one.
    qv_shm::_tlv_detach_handle();
    EXPECT_TRUE(qv_shm_init(0));
    qv_shm::_tlv_detach_handle();
    shmctl(now, IPC_RMID, nullptr);
  }
}

// The group list reads the group database: a fixture /etc/group in a private
// mount namespace of a child process (the host's file is never changed).
TEST(DaemonGroups, GroupListAndMembershipFromTheGroupDatabase) {
  tavrix_test::TempDir dir;
  pid_t pid = fork();
  if (pid == 0) {
    std::string why;
    if (!tavrix_test::add_private_user(dir, "qvtest", 54321, &why)) _exit(77);
    // root in 20 further groups, tavrix the last of them; qvtest in two.
    std::string group = tavrix_test::read_file("/etc/group");
    for (int i = 0; i < 19; i++)
      group += "qvg" + std::to_string(i) + ":x:" + std::to_string(60000 + i) + ":qvtest,root\n";
    group += "tavrix:x:60100:daemon,root\nqvother:x:60101:daemon\n";
    if (!tavrix_test::write_file(dir / "group", group)) _exit(3);
    gid_t groups[64];
    int count = 64;
    int n = qv_control::qv_getgrouplist("qvtest", 54321, groups, &count);
    if (n != 20 || count != 20 || groups[0] != 54321) _exit(4);
    // Each group once, the primary one first, however often it is named.
    count = 3;
    if (qv_control::qv_getgrouplist("qvtest", 54321, groups, &count) != -1 || count != 3) _exit(5);
    if (qv_control::qv_getgrouplist("nobody-here", 7, groups, &(count = 4)) != 1 || groups[0] != 7) _exit(6);
    // Twenty further groups do not hide a membership.
    if (!qv_control::is_user_in_group("tavrix")) _exit(7);
    if (qv_control::is_user_in_group("qvother")) _exit(8);
    if (qv_control::is_user_in_group("no-such-group")) _exit(9);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mount namespace on this machine";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "failed step " << WEXITSTATUS(status);
}

// The main thread's sleep ends as soon as a signal handler wakes it, with
// the real clocks; other threads' sleeps do not end on it.
TEST(SignalWake, HandlerEndsTheWatchingThreadsSleep) {
  ASSERT_TRUE(qv_sleep_signal_init());
  // Another thread, asleep before the wake comes, until its own stop flag.
  std::atomic<bool> other_stop{false};
  std::atomic<int> other_full{-1};
  std::thread other([&] {
    qv_sleep_set_thread_stop_flag(&other_stop);
    other_full = qv_sleep_ms(60000);
    qv_sleep_set_thread_stop_flag(nullptr);
  });
  EXPECT_TRUE(tavrix_test::wait_until([] { return qv_time_test_real_sleepers() == 1; }, 10));
  // The wake comes once this thread waits in its sleep's poll.
  const std::string syscall_file = "/proc/self/task/" + std::to_string(gettid()) + "/syscall";
  std::thread waker([&] {
    EXPECT_TRUE(tavrix_test::wait_until([&] {
      std::string call = tavrix_test::read_file(syscall_file);
      return call.rfind(std::to_string(SYS_poll) + " ", 0) == 0 || call.rfind(std::to_string(SYS_ppoll) + " ", 0) == 0;
    })) << tavrix_test::read_file(syscall_file);
    qv_sleep_signal_wake();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(qv_sleep_ms(30000));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  waker.join();
  // Woken now, the other sleep looks at its conditions and sleeps on: the
  // signal's wake left it nothing to end on.
  uint64_t resumed = qv_time_test_sleeps_resumed();
  qv_sleep_wake_all();
  EXPECT_TRUE(tavrix_test::wait_until([&] { return qv_time_test_sleeps_resumed() > resumed; }, 10));
  EXPECT_EQ(other_full.load(), -1);
  other_stop = true;
  qv_sleep_wake_all();
  other.join();
  EXPECT_EQ(other_full.load(), 0) << "ended by its own flag";
  // A wake that came while nobody slept ends the next sleep; then sleeps are
  // whole again.
  qv_sleep_signal_wake();
  EXPECT_FALSE(qv_sleep_ms(30000));
  EXPECT_TRUE(qv_sleep_ms(50));
}

}  // namespace

#include "qv_tid.h"

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

namespace {

int kernel_tid() { return static_cast<int>(syscall(SYS_gettid)); }

TEST(ThreadId, CachedPerThread) {
  EXPECT_EQ(qv_get_tid(), kernel_tid());
  EXPECT_EQ(qv_get_tid(), getpid());  // the test runs on the main thread
  int other = 0, other_kernel = 0;
  std::thread t([&] {
    other = qv_get_tid();
    other_kernel = kernel_tid();
  });
  t.join();
  EXPECT_EQ(other, other_kernel);
  EXPECT_NE(other, qv_get_tid());
}

TEST(ThreadId, RefreshAfterFork) {
  int parent = qv_get_tid();
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The cache still holds the parent's id until it is refreshed.
    bool stale = qv_get_tid() == parent;
    bool fresh = qv_refresh_tid() == getpid() && qv_get_tid() == getpid();
    _exit(stale && fresh ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace

// gtest main for tests that touch System V shared memory: the process (and
// every child it starts) gets its own IPC namespace before any test runs.
#include <sched.h>
#include <unistd.h>

#include <cstdio>

#include <gtest/gtest.h>

#if defined(__i386__)
#include "test_support.h"
#endif

int main(int argc, char **argv) {
  if (unshare(CLONE_NEWIPC) != 0) {
    // Not root: a user namespace lets an ordinary user own an IPC namespace.
    if (unshare(CLONE_NEWUSER | CLONE_NEWIPC) != 0) {
      std::perror("unshare(CLONE_NEWIPC)");
      return 2;
    }
  }
  testing::InitGoogleTest(&argc, argv);
#if defined(__i386__)
  tavrix_test::note_32bit_cases();  // a 32-bit test program says how its cases ran
#endif
  return RUN_ALL_TESTS();
}

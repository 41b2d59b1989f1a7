// Other threads keep calling the functions while they are patched: every
// call returns the right result, before, during and after the patch.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <thread>
#include <vector>

#include "patch_targets.h"
#include "qv_patch.h"
#include "test_support.h"

namespace {

using IntFn = int (*)(int);

qv_trampoline_t *g_tramp[3];
std::atomic<long> g_hits[3];

template <int I>
int intercept(int x) {
  g_hits[I].fetch_add(1, std::memory_order_relaxed);
  qv_trampoline_t *t = std::atomic_ref<qv_trampoline_t *>(g_tramp[I]).load(std::memory_order_acquire);
  return reinterpret_cast<IntFn>(t->trampoline_func)(x);
}

int call(IntFn f, int x) {
  IntFn volatile p = f;
  return p(x);
}

TEST(PatchThreads, CallersDuringThePatchNeverCrash) {
  struct Target {
    const char *name;
    IntFn fn;
    int add;
    void *interceptor;
  } targets[] = {
      // its 5 bytes share one aligned word: a single swap
      {"qvt_wide_first", qvt_wide_first, 7, reinterpret_cast<void *>(intercept<0>)},
      // its 5 bytes cross a word: the guard protocol
      {"qvt_wide_unaligned", qvt_wide_unaligned, 9, reinterpret_cast<void *>(intercept<1>)},
  };
  std::atomic<bool> stop{false};
  std::atomic<long> calls{0}, wrong{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; t++)
    callers.emplace_back([&, t] {
      for (int i = t; !stop.load(std::memory_order_relaxed); i = (i + 1) & 1023) {
        for (const Target &tg : targets)
          if (call(tg.fn, i) != i + tg.add) wrong.fetch_add(1);
        calls.fetch_add(1, std::memory_order_relaxed);
      }
    });
  ASSERT_TRUE(tavrix_test::wait_until([&] { return calls.load() > 10000; }));

  // with other threads running, an entry whose first instruction is shorter
  // than the patch could have a thread inside it: refused
  EXPECT_EQ(
      qv_install_call_patch_copy_call(reinterpret_cast<void *>(qvt_push_frame), reinterpret_cast<void *>(intercept<0>)),
      nullptr);
  for (int i = 0; i < 2; i++)
    EXPECT_EQ(qv_install_patch(RTLD_DEFAULT, targets[i].name, targets[i].interceptor, &g_tramp[i]), 1)
        << targets[i].name;
  bool reached = tavrix_test::wait_until([&] { return g_hits[0].load() > 10000 && g_hits[1].load() > 10000; });
  stop = true;
  for (auto &th : callers) th.join();
  EXPECT_TRUE(reached) << g_hits[0].load() << " and " << g_hits[1].load() << " calls intercepted";
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(call(qvt_push_frame, 1), 2);
}

std::atomic<long> g_handler_calls;
std::atomic<long> g_handler_wrong;

void call_from_handler(int) {
  if (call(qvt_signal_target, 1) != 16) g_handler_wrong.fetch_add(1);
  g_handler_calls.fetch_add(1);
}

// A signal handler that calls the function interrupts the patching thread
// as often as it can: the patch still completes (the handler never spins on
// the patching thread's own guard) and every call returns the right value.
TEST(PatchThreads, SignalHandlerCallingTheFunctionDuringThePatch) {
  struct sigaction sa = {}, old = {};
  sa.sa_handler = call_from_handler;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
  std::atomic<bool> stop{false};
  pthread_t patcher = pthread_self();
  std::thread sender([&] {
    while (!stop.load()) pthread_kill(patcher, SIGUSR1);
  });
  ASSERT_TRUE(tavrix_test::wait_until([] { return g_handler_calls.load() > 1000; }));
  EXPECT_EQ(qv_install_patch(RTLD_DEFAULT, "qvt_signal_target", reinterpret_cast<void *>(intercept<2>), &g_tramp[2]),
            1);
  long at_patch = g_handler_calls.load();
  bool more = tavrix_test::wait_until([&] { return g_handler_calls.load() > at_patch + 1000 && g_hits[2].load() > 0; });
  stop = true;
  sender.join();
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_TRUE(more);
  EXPECT_EQ(g_handler_wrong.load(), 0);
}

}  // namespace

// Held-back byte counts inside one process: the bounds after which a thread
// moves what it holds, the harvest stamp, and flushes by several threads of
// the same blocks at once (thread exit, sweeps, the exit step) that must
// land every byte exactly once.
#include "qv_thread_counts.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "qv_intercept.h"

namespace {

class ThreadCounts : public ::testing::Test {
 protected:
  void SetUp() override {
    // A second thread for the whole test: the process is multi-threaded.
    keep_ = std::thread([this] {
      while (!stop_) usleep(1000);
    });
    memset(&proc_, 0, sizeof proc_);
    qvi_tc_init();
    qvi_tc_watch_harvest(nullptr);
    qv_pid = getpid();
    g_self = &proc_;
    g_include = 1;
  }
  void TearDown() override {
    g_include = 0;
    g_self = nullptr;
    stop_ = true;
    keep_.join();
  }
  uint64_t written() const { return __atomic_load_n(&proc_.fio.bytesWr, __ATOMIC_RELAXED); }
  uint64_t read() const { return __atomic_load_n(&proc_.fio.bytesRd, __ATOMIC_RELAXED); }

  TrackProcess proc_;
  std::atomic<bool> stop_{false};
  std::thread keep_;
};

// Runs `f` on a fresh thread (a fresh block) and joins it.
template <class F>
void on_new_thread(F f) {
  std::thread t(f);
  t.join();
}

// Far in the future: no sweep by time during a case.
void no_time_sweeps() { __atomic_store_n(&qvi_tc_next_sweep, ~0ULL, __ATOMIC_RELAXED); }

TEST_F(ThreadCounts, AThreadHoldsBackUpToEachBoundAndNoFurther) {
  struct Case {
    const char *name;
    std::vector<uint64_t> held;  // calls that stay below every bound
    uint64_t last;               // the call that reaches one
  };
  const Case cases[] = {
      {"calls", std::vector<uint64_t>(QVI_TC_CALLS - 1, 1), 1},
      {"bytes", {QVI_TC_BYTES - 1}, 1},
      {"bytes in one call", {10, 20}, QVI_TC_BYTES},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    memset(&proc_.fio, 0, sizeof proc_.fio);
    uint64_t sum = 0;
    on_new_thread([&] {
      no_time_sweeps();
      for (uint64_t n : c.held) {
        qvi_tc_add(&proc_, QVI_TC_WR, n);
        sum += n;
      }
      EXPECT_EQ(written(), 0u);
      qvi_tc_add(&proc_, QVI_TC_WR, c.last);
      sum += c.last;
      EXPECT_EQ(written(), sum);
      EXPECT_EQ(read(), 0u);
    });
  }
}

// A change of the daemon's harvest stamp flushes every thread's block at the
// next call of any thread; so does the sweep that the time bound starts.
TEST_F(ThreadCounts, HarvestStampAndTimeSweepFlushEveryThread) {
  for (bool by_harvest : {true, false}) {
    SCOPED_TRACE(by_harvest ? "harvest" : "time");
    memset(&proc_.fio, 0, sizeof proc_.fio);
    uint64_t stamp = 1000;
    qvi_tc_watch_harvest(&stamp);
    no_time_sweeps();
    std::atomic<int> step{0};
    std::thread idle([&] {
      qvi_tc_add(&proc_, QVI_TC_RD, 300);
      step = 1;
      while (step != 2) usleep(100);
    });
    while (step != 1) usleep(100);
    EXPECT_EQ(read(), 0u);
    on_new_thread([&] {
      if (by_harvest)
        __atomic_store_n(&stamp, 2000, __ATOMIC_RELAXED);
      else
        __atomic_store_n(&qvi_tc_next_sweep, 0ULL, __ATOMIC_RELAXED);
      qvi_tc_add(&proc_, QVI_TC_RD, 5);
      EXPECT_EQ(read(), 305u);
    });
    step = 2;
    idle.join();
    qvi_tc_watch_harvest(nullptr);
  }
}

// Eight threads count while another sweeps over and over, then half of them
// end (their exit steps) and the process exit step takes the rest: the
// record ends up with exactly what was counted.
TEST_F(ThreadCounts, ConcurrentFlushesLandEveryByteOnce) {
  memset(&proc_.fio, 0, sizeof proc_.fio);
  constexpr int kThreads = 8;
  constexpr uint64_t kCalls = 20000;
  std::atomic<int> counted{0};
  std::atomic<bool> release{false}, sweeping{true};
  std::thread sweeper([&] {
    while (sweeping) qvi_tc_flush_all(&proc_);
  });
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; i++)
    threads.emplace_back([&, i] {
      for (uint64_t k = 0; k < kCalls; k++) {
        qvi_tc_add(&proc_, QVI_TC_WR, 1 + (k + i) % 700);
        qvi_tc_add(&proc_, QVI_TC_RD, 1);
      }
      counted++;
      if (i % 2) return;  // ends: its exit step flushes
      while (!release) usleep(100);
    });
  uint64_t expected = 0;
  for (int i = 0; i < kThreads; i++)
    for (uint64_t k = 0; k < kCalls; k++) expected += 1 + (k + i) % 700;
  while (counted != kThreads) usleep(100);
  sweeping = false;
  sweeper.join();
  for (int i = 1; i < kThreads; i += 2) threads[i].join();
  qvi_tc_process_exit(&proc_);
  EXPECT_EQ(written(), expected);
  EXPECT_EQ(read(), kThreads * kCalls);
  release = true;
  for (int i = 0; i < kThreads; i += 2) threads[i].join();
  // Nothing is counted twice by the exit steps of threads already swept.
  EXPECT_EQ(written(), expected);
}

}  // namespace

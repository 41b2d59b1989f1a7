#include "qv_thread_executor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "qv_log.h"
#include "qv_time.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;

// What the fake work did, in order, for assertions across threads.
struct Journal {
  std::mutex mu;
  std::vector<std::string> events;
  void add(const std::string &e) {
    std::lock_guard<std::mutex> lock(mu);
    events.push_back(e);
  }
  std::vector<std::string> get() {
    std::lock_guard<std::mutex> lock(mu);
    return events;
  }
  int count(const std::string &e) {
    std::lock_guard<std::mutex> lock(mu);
    int n = 0;
    for (const auto &x : events) n += x == e;
    return n;
  }
};

// How each step behaves: a script of run_once outcomes shared by all the
// Threads a factory makes (the failure count spans new Threads).
enum Step { kWork, kThrow, kSleepLong };

struct Script {
  std::mutex mu;
  std::vector<Step> steps;  // consumed in order; then kWork forever
  size_t next = 0;
  Step take() {
    std::lock_guard<std::mutex> lock(mu);
    return next < steps.size() ? steps[next++] : kWork;
  }
};

class FakeThread : public Thread {
 public:
  FakeThread(int id, Journal &j, Script &s) : id_(id), journal_(j), script_(s) {
    journal_.add("new " + std::to_string(id_));
  }
  ~FakeThread() override { journal_.add("delete " + std::to_string(id_)); }
  void run_once() override {
    switch (script_.take()) {
      case kThrow: throw std::runtime_error("step failed in " + std::to_string(id_));
      case kSleepLong:
        journal_.add("sleeping");
        journal_.add(qv_sleep_ms(600000) ? "slept" : "woken");
        break;
      case kWork:
        journal_.add("step");
        std::this_thread::sleep_for(1ms);
        break;
    }
  }

 private:
  int id_;
  Journal &journal_;
  Script &script_;
};

class FakeFactory : public ThreadFactory {
 public:
  FakeFactory(Journal &j, Script &s, bool fail = false) : journal_(j), script_(s), fail_(fail) {}
  ~FakeFactory() override { journal_.add("factory deleted"); }
  std::unique_ptr<Thread> instantiate() override {
    {
      std::lock_guard<std::mutex> lock(times_mu);
      made_at.push_back(std::chrono::steady_clock::now());
    }
    if (fail_) throw std::runtime_error("no resources");
    return std::make_unique<FakeThread>(++made_, journal_, script_);
  }
  // Short delays keep the cases quick; their growth is what is checked.
  uint64_t restart_delay_first_ms() const override { return 40; }
  uint64_t restart_delay_max_ms() const override { return 100; }

  std::mutex times_mu;
  std::vector<std::chrono::steady_clock::time_point> made_at;  // every instantiate

 private:
  Journal &journal_;
  Script &script_;
  bool fail_;
  int made_ = 0;
};

class ExecutorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qv_clear_stop_request();
    // The throttle of constant texts starts afresh for every case.
    qv_log_reset_for_tests();
    qv_log_set_test_sink([this](int level, const std::string &text) {
      std::lock_guard<std::mutex> lock(log_mu_);
      log_.push_back(std::to_string(level) + " " + text);
    });
  }
  void TearDown() override {
    qv_log_set_test_sink({});
    qv_clear_stop_request();
  }
  std::vector<std::string> log() {
    std::lock_guard<std::mutex> lock(log_mu_);
    return log_;
  }
  // Waits (up to 10 s of real time) until the journal holds `n` events
  // equal to `e`.
  bool wait_for(const std::string &e, int n = 1) {
    return tavrix_test::wait_until([&] { return journal_.count(e) >= n; }, 10);
  }
  std::unique_ptr<ThreadFactory> factory(bool fail = false) {
    return std::make_unique<FakeFactory>(journal_, script_, fail);
  }

  Journal journal_;
  Script script_;
  std::mutex log_mu_;
  std::vector<std::string> log_;
};

TEST_F(ExecutorTest, StartTwiceRunsOneWorkerAndRestartMakesANewThread) {
  ThreadExecutor ex(factory());
  ex.stop();  // nothing to stop
  ex.start();
  ex.start();
  ASSERT_TRUE(wait_for("step", 3));
  ex.stop();
  EXPECT_FALSE(ex.has_worker());
  EXPECT_EQ(journal_.count("new 1"), 1);
  EXPECT_EQ(journal_.count("new 2"), 0) << "a second start must not start a second worker";
  EXPECT_EQ(journal_.get().back(), "delete 1") << "stop returns after the Thread is gone";

  ex.start();
  ASSERT_TRUE(wait_for("new 2"));
  ex.stop();
  EXPECT_EQ(journal_.get().back(), "delete 2");
  EXPECT_FALSE(ex.worker_failed());
}

TEST_F(ExecutorTest, EmptyFactoryNeverStarts) {
  ThreadExecutor ex(nullptr);
  ex.start();
  EXPECT_FALSE(ex.has_worker());
  ex.stop();
}

struct FailureCase {
  const char *name;
  std::vector<Step> steps;
  bool factory_fails;
  bool gives_up;
  std::vector<std::string> errors;  // error lines logged, in order
};

void PrintTo(const FailureCase &c, std::ostream *os) { *os << c.name; }

class ExecutorFailureTest : public ExecutorTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ExecutorFailureTest, FailuresAreLoggedAndFlagged) {
  const FailureCase &c = GetParam();
  script_.steps = c.steps;
  ThreadExecutor ex(factory(c.factory_fails));
  ex.start();
  if (c.gives_up) {
    tavrix_test::wait_until([&] { return ex.worker_failed(); }, 10);
  } else {
    ASSERT_TRUE(wait_for("step", 3));
  }
  EXPECT_EQ(ex.worker_failed(), c.gives_up);
  EXPECT_TRUE(ex.has_worker()) << "a worker that gave up stays until stop joins it";
  ex.start();  // does nothing until stop
  ex.stop();
  EXPECT_EQ(ex.worker_failed(), c.gives_up) << "the flag survives stop for the main loop";

  std::vector<std::string> errors;
  for (const auto &line : log())
    if (line.rfind("2 ", 0) == 0) errors.push_back(line.substr(2));
  EXPECT_EQ(errors, c.errors);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExecutorFailureTest,
    ::testing::Values(
        // Failures within a minute of the first line are counted, not
        // logged one by one.
        FailureCase{
            "TwoExceptionsThenWork", {kThrow, kWork, kThrow}, false, false, {"Exception Occurred : step failed in 1"}},
        FailureCase{"ThreeExceptionsOverTheWorkersLife",
                    {kThrow, kWork, kWork, kThrow, kThrow, kWork},
                    false,
                    true,
                    {"Exception Occurred : step failed in 1", "Thread killed due to too many exceptions"}},
        FailureCase{"FactoryFails", {}, true, true, {"Exception Occurred (Thread Initialization) : no resources"}}),
    [](const ::testing::TestParamInfo<FailureCase> &info) { return std::string(info.param.name); });

TEST_F(ExecutorTest, RestartClearsTheFailureFlag) {
  script_.steps = {kThrow, kThrow, kThrow};
  ThreadExecutor ex(factory());
  ex.start();
  tavrix_test::wait_until([&] { return ex.worker_failed(); }, 10);
  ASSERT_TRUE(ex.worker_failed());
  ex.stop();
  ex.start();
  ASSERT_TRUE(wait_for("step"));
  EXPECT_FALSE(ex.worker_failed());
  ex.stop();
}

// Each failure doubles the wait before the next Thread, up to the factory's
// longest, also across a start after the worker gave up (as the main loop
// does); a stop cuts a wait short.
TEST_F(ExecutorTest, RestartsWaitGrowingDelays) {
  script_.steps = {kThrow, kThrow, kThrow, kThrow};
  auto owned = std::make_unique<FakeFactory>(journal_, script_);
  FakeFactory *f = owned.get();
  ThreadExecutor ex(std::move(owned));
  ex.start();
  ASSERT_TRUE(tavrix_test::wait_until([&] { return ex.worker_failed(); }));
  EXPECT_EQ(ex.restart_delay_ms(), 100u);
  ex.stop();
  ex.start();
  ASSERT_TRUE(wait_for("step"));
  ex.stop();
  std::vector<std::chrono::steady_clock::time_point> at;
  {
    std::lock_guard<std::mutex> lock(f->times_mu);
    at = f->made_at;
  }
  ASSERT_EQ(at.size(), 5u);
  // Waits of at least 40, 80, 100 (the longest) and 100 ms.
  const int least[] = {40, 80, 100, 100};
  for (size_t i = 1; i < at.size(); ++i)
    EXPECT_GE(at[i] - at[i - 1], std::chrono::milliseconds(least[i - 1])) << "restart " << i;
  std::vector<std::string> errors;
  for (const auto &line : log())
    if (line.rfind("2 Exception", 0) == 0) errors.push_back(line.substr(2));
  EXPECT_EQ(errors, std::vector<std::string>{"Exception Occurred : step failed in 1"}) << "once a minute at most";

  // A stop during a wait ends it at once.
  script_.steps = {kThrow};
  script_.next = 0;
  ex.start();
  ASSERT_TRUE(tavrix_test::wait_until([&] { return ex.restart_delay_ms() > 0 && journal_.count("delete 5") == 1; }));
  auto t0 = std::chrono::steady_clock::now();
  ex.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

TEST_F(ExecutorTest, StopWakesASleepingStepPromptly) {
  script_.steps = {kSleepLong};
  ThreadExecutor ex(factory());
  ex.start();
  ASSERT_TRUE(wait_for("sleeping"));
  auto t0 = std::chrono::steady_clock::now();
  ex.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_EQ(journal_.count("woken"), 1);
  EXPECT_FALSE(qv_stop_requested()) << "stopping one executor is not a stop of the process";
}

TEST_F(ExecutorTest, StoppingOneExecutorLeavesAnotherAsleep) {
  Journal other_journal;
  Script other_script;
  other_script.steps = {kSleepLong};
  script_.steps = {kSleepLong};
  ThreadExecutor a(factory());
  ThreadExecutor b(std::make_unique<FakeFactory>(other_journal, other_script));
  a.start();
  b.start();
  // Both steps are blocked in their sleeps before a's stop wakes every
  // sleeper; b's must look at its stop condition and sleep on.
  ASSERT_TRUE(tavrix_test::wait_until([] { return qv_time_test_real_sleepers() == 2; }, 10));
  uint64_t resumed = qv_time_test_sleeps_resumed();
  a.stop();
  EXPECT_TRUE(tavrix_test::wait_until([&] { return qv_time_test_sleeps_resumed() > resumed; }, 10))
      << "b's sleep did not sleep on after a's stop";
  EXPECT_EQ(qv_time_test_real_sleepers(), 1);
  EXPECT_EQ(other_journal.count("woken"), 0);
  // A stop of the whole process wakes it and ends its worker by itself.
  qv_request_stop();
  tavrix_test::wait_until([&] { return other_journal.count("delete 1") > 0; }, 10);
  EXPECT_EQ(other_journal.count("woken"), 1);
  EXPECT_EQ(other_journal.count("delete 1"), 1);
  EXPECT_FALSE(b.worker_failed());
  b.stop();
}

TEST_F(ExecutorTest, DestroyingARunningExecutorJoinsBeforeDeletingTheFactory) {
  {
    ThreadExecutor ex(factory());
    ex.start();
    ASSERT_TRUE(wait_for("step"));
  }
  auto events = journal_.get();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[events.size() - 2], "delete 1");
  EXPECT_EQ(events.back(), "factory deleted");
}

}  // namespace

/*
 * Tests the qv_time clock readings, conversions, text forms, deadlines, Timer and sleeps against a
 * fake wall and monotonic clock installed with qv_time_set_test_clock. Each case sets the fake
 * clocks, calls the functions and compares their results and the log lines captured by the
 * fixture's sink. Sleep cases run each sleeper on its own thread and poll the test counters for
 * sleepers, real sleepers and resumed sleeps, so the test acts only once a sleep is blocked or has
 * slept on. The fixture clears the process stop request at both ends and removes the fake clock
 * and sink afterwards, so no case inherits another's state.
 */
#include "qv_time.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qv_log.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;

// 2024-02-29 00:00:00 UTC and 2024-03-01 00:00:00 UTC, Unix seconds.
constexpr time_t kLeapDay = 1709164800;
// Seconds in a day, so kLeapDay + kDay - 1 is the last second of the leap day.
constexpr time_t kDay = 86400;

// nsec defaults to 0, so ts(500) is exactly 500 s.
timespec ts(time_t sec, long nsec = 0) { return timespec{sec, nsec}; }

// Installs a fake clock and captures log lines; removes both afterwards.
class TimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A stop left pending by an earlier case would make every qv_sleep_ms here return false at
    // once.
    qv_clear_stop_request();
    qv_log_set_test_sink([this](int level, const std::string &text) {
      std::lock_guard<std::mutex> lock(mu_);
      // Lines are stored as "level text", so count() must match the level prefix too, as in "2
      // ...".
      log_.push_back(std::to_string(level) + " " + text);
    });
  }
  void TearDown() override {
    // Clearing the fake clock also ends any sleep still waiting on it, so no sleeper thread is
    // left blocked.
    qv_time_clear_test_clock();
    qv_log_set_test_sink({});
    qv_clear_stop_request();
  }
  std::vector<std::string> log() {
    std::lock_guard<std::mutex> lock(mu_);
    return log_;
  }
  // Counts whole-line matches only; a line that merely contains the text does not count.
  int count(const std::string &line) {
    int n = 0;
    for (const auto &l : log()) n += l == line;
    return n;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> log_;
};

TEST_F(TimeTest, ReadingsFromTheClocks) {
  struct Case {
    timespec wall, mono;
    uint64_t wall_100ns, wall_ms, mono_100ns, mono_ms, mono_sec;
  } cases[] = {
      {ts(0, 100), ts(0, 0), 116444736000000001ULL, 11644473600000ULL, 0, 0, 0},
      {ts(0, 0), ts(5, 999999999), 0, 0, 59999999, 5999, 5},  // wall reading of 0 means no time
      {ts(1, 5000), ts(3600, 1000), 116444736010000050ULL, 11644473601000ULL, 36000000010ULL, 3600000, 3600},
  };
  for (const auto &c : cases) {
    qv_time_set_test_clock(c.wall, c.mono);
    EXPECT_EQ(qv_time_since_win_epoch_100ns(), c.wall_100ns);
    EXPECT_EQ(qv_time_systime_ms(), c.wall_ms);
    EXPECT_EQ(qvi_time_monotonic_100ns(), c.mono_100ns);
    EXPECT_EQ(qvi_time_monotonic_ms(), c.mono_ms);
    EXPECT_EQ(qvi_time_monotonic_sec(), c.mono_sec);
  }
  // 1 s and 5 µs give 10000050 units beyond the epoch offset, the same as the wall reading ts(1,
  // 5000) in the third case.
  EXPECT_EQ(qv_time_convert_to_win_epoch_100ns(timeval{1, 5}), 116444736010000050ULL);
  // 15000000 units is 1.5 s past the Unix epoch; the half second is dropped, giving exactly 1.0.
  EXPECT_EQ(qv_convert_windows_100ns_to_unix_sec(116444736015000000ULL), 1.0);
  EXPECT_EQ(qv_convert_windows_100ns_to_unix_sec(0), 0.0);
  EXPECT_EQ(qv_system_uptime_ms(), 0u);
}

TEST_F(TimeTest, UnreadableClocks) {
  qv_time_set_test_clock(ts(1000, 0), ts(77, 0));
  // The first flag makes the wall reading fail, so both wall readings are 0 and the text forms
  // fall back to the Unix epoch.
  qv_time_set_test_clock_failure(true, false);
  EXPECT_EQ(qv_time_since_win_epoch_100ns(), 0u);
  EXPECT_EQ(qv_time_systime_ms(), 0u);
  char buf[64];
  EXPECT_STREQ(qv_time_fname_string(buf, sizeof buf), "1970-01-01-H00-M00-S00-US000000");
  EXPECT_STREQ(qv_time_system_file_string(buf, sizeof buf), "1970-01-01T00:00:00:000Z");

  // A failed monotonic reading is logged and falls back to whole wall seconds.
  qv_time_set_test_clock_failure(false, true);
  EXPECT_EQ(qvi_time_monotonic_100ns(), 1000 * QV_100NS_PER_SEC);
  EXPECT_EQ(count("2 clock_gettime(), " + std::to_string(EINVAL)), 1);
}

TEST_F(TimeTest, TextForms) {
  struct Case {
    timespec wall;
    const char *text, *fname, *system_file;
  } cases[] = {
      // Milliseconds are cut, not rounded.
      {ts(kLeapDay + kDay - 1, 999600000), "2024:02:29:23:59:59:999600", "2024-02-29-H23-M59-S59-US999600",
       "2024-02-29T23:59:59:999Z"},
      {ts(kLeapDay + kDay, 1000), "2024:03:01:00:00:00:000001", "2024-03-01-H00-M00-S00-US000001",
       "2024-03-01T00:00:00:000Z"},
      {ts(0, 100), "1970:01:01:00:00:00:000000", "1970-01-01-H00-M00-S00-US000000", "1970-01-01T00:00:00:000Z"},
  };
  for (const auto &c : cases) {
    qv_time_set_test_clock(c.wall, ts(1));
    char buf[64];
    uint64_t wall = qv_time_since_win_epoch_100ns();
    EXPECT_STREQ(qv_time_to_string(wall, buf, sizeof buf), c.text);
    EXPECT_STREQ(qv_time_to_string(0, buf, sizeof buf), c.text) << "0 means now";
    EXPECT_STREQ(qv_time_fname_string(buf, sizeof buf), c.fname);
    EXPECT_STREQ(qv_time_system_file_string(buf, sizeof buf), c.system_file);
  }
  // Short buffers are cut and terminated; no buffer writes nothing.
  char exact[27], short_by_one[26];
  // 27 bytes hold the 26 characters and the terminator; with 26 bytes the last digit is dropped to
  // keep the terminator.
  EXPECT_STREQ(qv_time_to_string(0, exact, sizeof exact), "1970:01:01:00:00:00:000000");
  EXPECT_STREQ(qv_time_to_string(0, short_by_one, sizeof short_by_one), "1970:01:01:00:00:00:00000");
  char small[11];
  EXPECT_STREQ(qv_time_fname_string(small, sizeof small), "1970-01-01");
  EXPECT_EQ(qv_time_to_string(0, nullptr, 10), nullptr);
  small[0] = 'x';
  // A size of 0 leaves the buffer untouched, so small[0] keeps its 'x'.
  qv_time_system_file_string(small, 0);
  EXPECT_EQ(small[0], 'x');
}

// The result is the monotonic time in ms (500 s gives 500000) plus the ms left until the wall
// clock reaches the next multiple of the interval; at noon + 7.25 s with 60000 ms that is 60000 -
// 7250 = 52750, logged at level 4 as next 552750.
TEST_F(TimeTest, AlignedDeadlines) {
  const time_t noon = kLeapDay + 12 * 3600;
  struct Case {
    timespec wall;
    uint64_t interval, expect_diff;
  } cases[] = {
      {ts(noon + 7, 250000000), 60000, 52750},
      {ts(noon + 60), 60000, 60000},  // exactly on a multiple: a whole interval
      {ts(noon + 59, 999999999), 60000, 1},
      {ts(noon + 7, 250000000), 3600000, 3600000 - 7250},
      {ts(noon + 7, 250000000), 86400000, 12 * 3600000 - 7250},  // next midnight UTC
  };
  for (const auto &c : cases) {
    qv_time_set_test_clock(c.wall, ts(500));
    EXPECT_EQ(qv_time_monotonic_ms_aligned(c.interval), 500000 + c.expect_diff) << c.interval;
  }
  // An interval of 0 returns 0 rather than a deadline.
  EXPECT_EQ(qv_time_monotonic_ms_aligned(0), 0u);
  EXPECT_EQ(count("4 interval 60000, diff 52750, next 552750"), 1);
}

TEST_F(TimeTest, MonotonicToWallFollowsAWallClockStep) {
  // Wall 1000 s and monotonic 50 s give an offset of 950 s, so monotonic 40 s maps to wall 990 s
  // and monotonic 60 s to 1010 s.
  qv_time_set_test_clock(ts(1000), ts(50));
  // 10 s of monotonic time before now lies 10 s before the wall clock.
  EXPECT_EQ(qv_time_convert_to_win_epoch_100ns(uint64_t{40} * QV_100NS_PER_SEC),
            QV_WIN_EPOCH_DIFF_100NS + 990 * QV_100NS_PER_SEC);
  EXPECT_DOUBLE_EQ(qv_time_convert_to_unix_epoch_sec(uint64_t{60} * QV_100NS_PER_SEC), 1010.0);
  EXPECT_EQ(qv_time_convert_to_win_epoch_100ns(uint64_t{0}), 0u);
  EXPECT_DOUBLE_EQ(qv_time_convert_to_unix_epoch_sec(0), 0.0);

  qv_time_advance_test_clock(500000000);  // both clocks move: no skew
  // Wall minus monotonic is now 1 ns under 950 s; this skew is below 1 s, so the stored offset of
  // 950 s is kept and 50 s still maps to exactly 1000.0.
  qv_time_set_test_wall_clock(ts(1000, 500000000 - 1));
  EXPECT_DOUBLE_EQ(qv_time_convert_to_unix_epoch_sec(uint64_t{50} * QV_100NS_PER_SEC), 1000.0);
  EXPECT_EQ(count("2 Time skewed. Reinitialize."), 0) << "less than 1 s apart";

  // The offset drops to 948 s, a 2 s skew, so the offset is taken anew: 50 s maps to 998, and the
  // skew line is logged once over both calls.
  qv_time_set_test_wall_clock(ts(998, 500000000));  // the wall clock is set back 2 s
  EXPECT_DOUBLE_EQ(qv_time_convert_to_unix_epoch_sec(uint64_t{50} * QV_100NS_PER_SEC), 998.0);
  EXPECT_DOUBLE_EQ(qv_time_convert_to_unix_epoch_sec(uint64_t{50} * QV_100NS_PER_SEC), 998.0);
  EXPECT_EQ(count("2 Time skewed. Reinitialize."), 1);

  qv_time_set_test_clock(ts(1000), ts(50));
  // With the monotonic clock at 50 s, a time at 49 s is 1000000 µs ago; a later time or 0 gives 0.
  EXPECT_EQ(qvi_time_diff_us(uint64_t{49} * QV_100NS_PER_SEC), 1000000u);
  EXPECT_EQ(qvi_time_diff_us(uint64_t{51} * QV_100NS_PER_SEC), 0u) << "a time in the future";
  EXPECT_EQ(qvi_time_diff_us(0), 0u);
}

TEST_F(TimeTest, TimeStampsAreReadAsUtcWithoutTouchingTz) {
  const char *old_tz = getenv("TZ");
  std::string saved = old_tz ? old_tz : "";
  // A zone away from UTC shows whether parsing applies it; every expected value is in UTC, and TZ
  // must read the same after each call.
  setenv("TZ", "US/Pacific", 1);
  tzset();
  struct Case {
    const char *text, *format;
    time_t expect;
  } cases[] = {
      {"2024-02-29 23:59:59", "%Y-%m-%d %H:%M:%S", kLeapDay + kDay - 1},
      {"Feb 29 2024 12:00:00 trailing", "%b %d %Y %H:%M:%S", kLeapDay + 12 * 3600},
      {"1970-01-01T00:00:00", "%Y-%m-%dT%H:%M:%S", 0},
      {"not a time", "%Y-%m-%d %H:%M:%S", -1},
      {"", "%Y", -1},
      {nullptr, "%Y", -1},
      {"2024", nullptr, -1},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(qv_time_to_seconds_since_epoch(c.text, c.format), c.expect) << (c.text ? c.text : "(null)");
    EXPECT_STREQ(getenv("TZ"), "US/Pacific");
  }
  EXPECT_EQ(count("2 strptime(): timestamp:not a time, errono:0"), 1);
  // The two null-pointer cases each log this line; the empty text returns -1 without it.
  EXPECT_EQ(count("2 Invalid pointers"), 2);
  if (old_tz) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

TEST_F(TimeTest, TimerRunsOnTheMonotonicClock) {
  qv_time_set_test_clock(ts(1000), ts(200));
  // Timer::now counts microseconds from its first call, so the monotonic 200 s here becomes 0.
  EXPECT_EQ(Timer::now(), 0u) << "the first call sets the origin";
  Timer t(5000000);
  EXPECT_FALSE(t.has_elapsed());
  // 4999999000 ns is 4999999 µs, one short of the 5000000 µs timer; the next 1000 ns reaches it
  // exactly.
  qv_time_advance_test_clock(4999999000);
  EXPECT_EQ(Timer::now(), 4999999u);
  EXPECT_FALSE(t.has_elapsed());
  qv_time_advance_test_clock(1000);
  EXPECT_TRUE(t.has_elapsed());
  t.reset();
  EXPECT_FALSE(t.has_elapsed());
  qv_time_set_test_wall_clock(ts(0));  // the wall clock does not matter
  qv_time_advance_test_clock(5000000000);
  EXPECT_TRUE(t.has_elapsed());
}

// An hour of a once-a-second loop with a 120 s and a 3600 s deadline runs in
// milliseconds on the fake clock.
TEST_F(TimeTest, SleepsAdvanceTheFakeClock) {
  qv_time_set_test_clock(ts(kLeapDay), ts(100));
  uint64_t start = qvi_time_monotonic_sec();
  // From start the 120 s deadline fires at 120, 240 … 3600 s, 30 times, and the loop ends at 3600
  // s after one more 1 s sleep, so the clock reads start + 3601 and the wall reads 01:00:01.
  uint64_t alive_at = start + 120, hourly_at = start + 3600;
  int alive = 0, hourly = 0;
  auto t0 = std::chrono::steady_clock::now();
  while (hourly == 0) {
    uint64_t now = qvi_time_monotonic_sec();
    if (now >= alive_at) ++alive, alive_at = now + 120;
    if (now >= hourly_at) ++hourly;
    ASSERT_TRUE(qv_sleep_ms(1000));
  }
  EXPECT_EQ(alive, 30);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  char buf[64];
  EXPECT_STREQ(qv_time_system_file_string(buf, sizeof buf), "2024-02-29T01:00:01:000Z");

  qv_request_stop();
  // With a stop pending the sleep returns false and does not advance the fake clock.
  EXPECT_FALSE(qv_sleep_ms(1000));
  EXPECT_EQ(qvi_time_monotonic_sec(), start + 3601) << "a stopped sleep does not move the clock";
}

void wait_for_sleepers(int n) {
  // Waits up to 10 s, then asserts the exact count, so an extra sleeper fails too; the ASSERT
  // returns only from this helper.
  tavrix_test::wait_until([&] { return qv_time_test_sleepers() >= n; }, 10);
  ASSERT_EQ(qv_time_test_sleepers(), n);
}

// The same for sleeps on the real clocks.
void wait_for_real_sleepers(int n) {
  tavrix_test::wait_until([&] { return qv_time_test_real_sleepers() >= n; }, 10);
  ASSERT_EQ(qv_time_test_real_sleepers(), n);
}

// Waits until a sleep woken after `resumed` sleeps were resumed has looked at
// its conditions and slept on; false when none did.
bool a_sleep_resumed_since(uint64_t resumed) {
  return tavrix_test::wait_until([&] { return qv_time_test_sleeps_resumed() > resumed; }, 10);
}

TEST_F(TimeTest, WaitingSleepEndsWhenTheTestMovesTheClock) {
  // In this mode a sleep blocks until the test moves the fake clock past its end; advancing 1 ms
  // short of 60 s wakes it, it sleeps on, and 1 ms more ends it with 1.
  qv_time_set_test_clock(ts(1000), ts(100), QV_TEST_SLEEP_WAIT);
  std::atomic<int> result{-1};
  std::thread sleeper([&] { result = qv_sleep_ms(60000); });
  wait_for_sleepers(1);
  uint64_t resumed = qv_time_test_sleeps_resumed();
  qv_time_advance_test_clock(59999000000ULL);
  EXPECT_TRUE(a_sleep_resumed_since(resumed)) << "woke before its end on the fake clock";
  EXPECT_EQ(qv_time_test_sleepers(), 1);
  EXPECT_EQ(result.load(), -1);
  qv_time_advance_test_clock(1000000);
  sleeper.join();
  EXPECT_EQ(result.load(), 1);

  // Removing the fake clock ends a sleep that waits for it.
  qv_time_set_test_clock(ts(1000), ts(100), QV_TEST_SLEEP_WAIT);
  std::thread orphan([&] { result = qv_sleep_ms(60000); });
  wait_for_sleepers(1);
  // Removing the clock ends the waiting sleep with 0, as if stopped.
  qv_time_clear_test_clock();
  orphan.join();
  EXPECT_EQ(result.load(), 0);
}

TEST_F(TimeTest, StopCutsRealAndFakeSleepsShort) {
  for (bool fake : {false, true}) {
    // Each pass begins clean, since the previous pass leaves a stop pending.
    qv_clear_stop_request();
    if (fake) qv_time_set_test_clock(ts(1000), ts(100), QV_TEST_SLEEP_WAIT);
    std::atomic<int> result{-1};
    auto t0 = std::chrono::steady_clock::now();
    std::thread sleeper([&] { result = qv_sleep_ms(600000); });
    if (fake) wait_for_sleepers(1);
    else wait_for_real_sleepers(1);
    qv_request_stop();
    sleeper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s) << fake;
    EXPECT_EQ(result.load(), 0) << fake;
    EXPECT_TRUE(qv_stop_requested());
    EXPECT_FALSE(qv_sleep_ms(600000)) << "a pending stop ends every later sleep at once";
  }
}

TEST_F(TimeTest, ThreadStopFlagWakesOnlyItsThread) {
  std::atomic<bool> flag_a{false}, flag_b{false};
  std::atomic<int> a{-1}, b{-1};
  std::thread ta([&] {
    qv_sleep_set_thread_stop_flag(&flag_a);
    a = qv_sleep_ms(600000);
    qv_sleep_set_thread_stop_flag(nullptr);
  });
  std::thread tb([&] {
    qv_sleep_set_thread_stop_flag(&flag_b);
    b = qv_sleep_ms(600000);
    qv_sleep_set_thread_stop_flag(nullptr);
  });
  wait_for_real_sleepers(2);
  uint64_t resumed = qv_time_test_sleeps_resumed();
  // qv_sleep_wake_all wakes both sleepers; only a's flag is set, so a returns 0 and b checks its
  // own flag and sleeps on.
  flag_a = true;
  qv_sleep_wake_all();
  ta.join();
  EXPECT_EQ(a.load(), 0);
  EXPECT_TRUE(a_sleep_resumed_since(resumed)) << "b's sleep ended on a's flag";
  EXPECT_EQ(qv_time_test_real_sleepers(), 1);
  EXPECT_EQ(b.load(), -1);
  flag_b = true;
  qv_sleep_wake_all();
  tb.join();
  EXPECT_EQ(b.load(), 0);
}

// The handler only adds to an atomic counter, which keeps it to work allowed in signal context.
std::atomic<int> g_signals{0};
void count_signal(int) { g_signals.fetch_add(1); }

// A signal alone does not end a sleep: it goes on for the remaining time.
TEST_F(TimeTest, SignalResumesTheSleep) {
  struct sigaction sa {
  }, old{};
  sa.sa_handler = count_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: the wait sees the interruption
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
  std::chrono::steady_clock::duration slept{};
  std::thread sleeper([&] {
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(qv_sleep_ms(600));
    slept = std::chrono::steady_clock::now() - t0;
  });
  wait_for_real_sleepers(1);
  // The signal is sent to the sleeping thread alone; the sleep still returns true and lasts at
  // least 595 ms of its 600 ms.
  pthread_kill(sleeper.native_handle(), SIGUSR1);
  sleeper.join();
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_EQ(g_signals.load(), 1);
  EXPECT_GE(slept, 595ms);
}

}  // namespace

// The library clock: both click forms, elapsed times that never underflow,
// and the wall-clock time of a click.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "qv_kclock.h"
#include "qv_shm_utils.h"
#include "qv_timer.h"

// A clock shim in the program itself, as a preloaded time-shifting library
// would be: while on, the exported clock_gettime and gettimeofday run a day
// late; off, they give the kernel's time.
static std::atomic<int> g_shift_clock{0};
constexpr time_t kShiftSeconds = 86400;

extern "C" int clock_gettime(clockid_t id, struct timespec *ts) {
  int r = (int)syscall(SYS_clock_gettime, id, ts);
  if (r == 0 && g_shift_clock.load()) ts->tv_sec -= kShiftSeconds;
  return r;
}

extern "C" int gettimeofday(struct timeval *tv, void *) {
  struct timespec ts;
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return -1;
  tv->tv_sec = ts.tv_sec;
  tv->tv_usec = (suseconds_t)(ts.tv_nsec / 1000);
  return 0;
}

namespace {

// Restores the clock source whatever a test does to it.
class TimerTest : public ::testing::Test {
 protected:
  void TearDown() override { g_tsc_nogood = 0; }
};

ticks packed(uint64_t sec, uint64_t usec) { return sec << 32 | usec; }

struct DiffCase {
  const char *name;
  int nogood;
  ticks start, now;
  uint64_t expect_us;
};

const DiffCase kDiffCases[] = {
    {"packed across a second", 1, packed(5, 999000), packed(6, 1000), 2000},
    {"packed same second", 1, packed(7, 100), packed(7, 350), 250},
    {"packed several seconds", 1, packed(7, 500000), packed(10, 250000), 2750000},
    {"packed equal", 1, packed(9, 5), packed(9, 5), 0},
    {"packed wall clock stepped back", 1, packed(100, 0), packed(99, 999999), 0},
    {"packed stepped back within a second", 1, packed(100, 500), packed(100, 499), 0},
    {"packed no start click", 1, 0, packed(3, 0), 0},
    {"packed no clock now", 1, packed(3, 0), 0, 0},
    {"hires 1.5 ms", 0, 1000000000ULL, 1001500000ULL, 1500},
    {"hires below a microsecond", 0, 1000, 1999, 0},
    {"hires backwards", 0, 5000000, 4000000, 0},
    {"hires no start click", 0, 0, 123456789, 0},
};

TEST_F(TimerTest, DiffTable) {
  for (const auto &c : kDiffCases) {
    g_tsc_nogood = c.nogood;
    EXPECT_EQ(qv_timer_diff(c.start, c.now), c.expect_us) << c.name;
  }
}

// Each form reads its own clock: the high-resolution click is the monotonic
// clock in ns, the packed click the real-time clock.
TEST_F(TimerTest, ClickSources) {
  struct timespec before, after;
  ticks t;

  g_tsc_nogood = 0;
  clock_gettime(CLOCK_MONOTONIC, &before);
  qv_timer_click(&t);
  clock_gettime(CLOCK_MONOTONIC, &after);
  EXPECT_GE(t, (uint64_t)before.tv_sec * 1000000000ULL + before.tv_nsec);
  EXPECT_LE(t, (uint64_t)after.tv_sec * 1000000000ULL + after.tv_nsec);
  EXPECT_GE(qv_getticks(), t);

  g_tsc_nogood = 1;
  clock_gettime(CLOCK_REALTIME, &before);
  qv_timer_init(&t);
  clock_gettime(CLOCK_REALTIME, &after);
  uint64_t us = (t >> 32) * 1000000 + (t & 0xFFFFFFFF);
  EXPECT_LT(t & 0xFFFFFFFF, 1000000u);
  EXPECT_GE(us, (uint64_t)before.tv_sec * 1000000 + before.tv_nsec / 1000);
  EXPECT_LE(us, (uint64_t)after.tv_sec * 1000000 + after.tv_nsec / 1000);
}

TEST_F(TimerTest, ElapsedOverASleepInBothForms) {
  for (int nogood : {0, 1}) {
    g_tsc_nogood = nogood;
    ticks start;
    qv_timer_click(&start);
    ASSERT_NE(start, 0u);
    usleep(20000);
    uint64_t us = qv_timer_now(start);
    EXPECT_GE(us, 20000u) << nogood;
    EXPECT_LT(us, 2000000u) << nogood;
    EXPECT_EQ(qv_timer_now(0), 0u) << nogood;
  }
}

TEST_F(TimerTest, TicksToTimevalGivesTheTimeOfTheClick) {
  for (int nogood : {0, 1}) {
    g_tsc_nogood = nogood;
    struct timeval before = {}, tv = {}, after = {};
    gettimeofday(&before, nullptr);
    ticks click;
    qv_timer_click(&click);
    usleep(30000);
    ASSERT_EQ(qv_ticks_to_timeval(click, &tv), 1);
    gettimeofday(&after, nullptr);
    int64_t b = before.tv_sec * 1000000LL + before.tv_usec;
    int64_t a = after.tv_sec * 1000000LL + after.tv_usec;
    int64_t got = tv.tv_sec * 1000000LL + tv.tv_usec;
    EXPECT_LT(tv.tv_usec, 1000000);
    // The click lies 30 ms before `after`; allow the clocks a few ms of skew.
    EXPECT_GE(got, b - 5000) << nogood;
    EXPECT_LE(got, a - 25000) << nogood;
  }
}

// Every time the library writes comes from the kernel's clock: a shimmed
// clock_gettime (another preloaded library) moves none of them.
TEST_F(TimerTest, AShimmedClockMovesNoTimeTheLibraryWrites) {
  struct timespec real, mono;
  ASSERT_EQ(syscall(SYS_clock_gettime, CLOCK_REALTIME, &real), 0);
  ASSERT_EQ(syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &mono), 0);
  g_shift_clock = 1;
  struct timespec shimmed;
  clock_gettime(CLOCK_REALTIME, &shimmed);
  struct timeval wall;
  int wall_ok = qv_wall_time(&wall);
  uint64_t since_1601 = 0;
  int current_ok = qv_current_time(&since_1601);
  g_tsc_nogood = 1;
  ticks packed_click = 0;
  qv_timer_click(&packed_click);
  g_tsc_nogood = 0;
  ticks hires_click = 0;
  qv_timer_click(&hires_click);
  g_shift_clock = 0;

  ASSERT_LT(shimmed.tv_sec, real.tv_sec - kShiftSeconds / 2) << "the shim is not in force";
  const long long slack = 60;  // seconds: a loaded machine between readings
  ASSERT_EQ(wall_ok, 1);
  EXPECT_NEAR((long long)wall.tv_sec, (long long)real.tv_sec, slack);
  ASSERT_EQ(current_ok, 1);
  EXPECT_NEAR((long long)(since_1601 / 1000000) - 11644473600LL, (long long)real.tv_sec, slack);
  EXPECT_NEAR((long long)(uint32_t)(packed_click >> 32), (long long)(uint32_t)real.tv_sec, slack);
  EXPECT_NEAR((long long)(hires_click / 1000000000ULL), (long long)mono.tv_sec, slack);
}

}  // namespace

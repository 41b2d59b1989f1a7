#include "qv_time.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "qv_log.h"
#include "qv_utils.h"

namespace {

constexpr uint64_t kNsPerSec = 1000000000ULL;
// Longest sleep honoured (about 31 years): keeps deadline arithmetic in
// nanoseconds far from overflow whatever a caller passes.
constexpr uint64_t kMaxSleepMs = 1000000000000ULL;

// Clock readings, sleeps and the fake clock share one mutex and one condition
// variable: a sleeper re-checks its stop conditions and the fake clock under
// the mutex, and every change to them notifies under it.
struct ClockState {
  std::mutex mu;
  std::condition_variable cv;
  bool fake = false;
  qv_test_sleep_mode mode = QV_TEST_SLEEP_ADVANCE;
  timespec wall{};
  timespec mono{};
  bool wall_fails = false;
  bool mono_fails = false;
  // Changes whenever a fake clock is installed or removed, so that a sleeper
  // waiting for one fake clock does not wait on the next.
  uint64_t generation = 0;
  int sleepers = 0;       // sleeps blocked on the fake clock
  int real_sleepers = 0;  // sleeps blocked on the real clocks (not the signal wake's)
  uint64_t resumed = 0;   // wakes that ended no sleep (qv_time_test_sleeps_resumed)
};

ClockState &clock_state() {
  static ClockState state;
  return state;
}

std::atomic<bool> g_fake_on{false};
std::atomic<bool> g_stop{false};
thread_local const std::atomic<bool> *t_stop_flag = nullptr;

// The signal wake (qv_sleep_signal_init); -1 until made. Only its watching
// thread reads it empty, so a wake meant for that thread is never taken by
// another one.
std::atomic<int> g_signal_fd{-1};
thread_local bool t_watches_signal = false;
static_assert(std::atomic<int>::is_always_lock_free, "written from signal handlers");

// Process-wide base of the monotonic-to-wall conversion.
struct ConversionBase {
  std::mutex mu;
  bool set = false;
  uint64_t mono = 0;
  uint64_t wall = 0;
};

ConversionBase &conversion_base() {
  static ConversionBase base;
  return base;
}

// Origin of the Timer clock.
struct TimerOrigin {
  std::mutex mu;
  bool set = false;
  uint64_t origin_us = 0;
};

TimerOrigin &timer_origin() {
  static TimerOrigin origin;
  return origin;
}

uint64_t ts_to_ns(const timespec &ts) {
  return static_cast<uint64_t>(ts.tv_sec) * kNsPerSec + static_cast<uint64_t>(ts.tv_nsec);
}

void ts_add_ns(timespec &ts, uint64_t ns) {
  uint64_t nsec = static_cast<uint64_t>(ts.tv_nsec) + ns % kNsPerSec;
  ts.tv_sec += static_cast<time_t>(ns / kNsPerSec + nsec / kNsPerSec);
  ts.tv_nsec = static_cast<long>(nsec % kNsPerSec);
}

// The one place where this module reads a clock.
int read_clock(clockid_t id, timespec *ts) {
  if (g_fake_on.load(std::memory_order_acquire)) {
    ClockState &s = clock_state();
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.fake) {
      bool wall = id == CLOCK_REALTIME;
      if (wall ? s.wall_fails : s.mono_fails) {
        errno = EINVAL;
        return -1;
      }
      *ts = wall ? s.wall : s.mono;
      return 0;
    }
  }
  return clock_gettime(id, ts);
}

// 100 ns units of a reading; the sum may be 0 or, before 1970, negative.
int64_t ts_to_100ns(const timespec &ts) {
  return static_cast<int64_t>(ts.tv_sec) * static_cast<int64_t>(QV_100NS_PER_SEC) + ts.tv_nsec / 100;
}

bool stop_pending() {
  if (g_stop.load()) return true;
  const std::atomic<bool> *flag = t_stop_flag;
  return flag && flag->load();
}

void forget_clock_derived_state() {
  {
    ConversionBase &b = conversion_base();
    std::lock_guard<std::mutex> lock(b.mu);
    b.set = false;
  }
  TimerOrigin &t = timer_origin();
  std::lock_guard<std::mutex> lock(t.mu);
  t.set = false;
}

// Splits 100 ns since 1970 (possibly negative) into whole seconds and the
// remainder, rounding towards the past so the calendar fields stay right.
void split_unix_100ns(int64_t t, time_t *sec, uint64_t *rem_100ns) {
  int64_t per = static_cast<int64_t>(QV_100NS_PER_SEC);
  int64_t s = t / per;
  int64_t r = t % per;
  if (r < 0) {
    r += per;
    --s;
  }
  *sec = static_cast<time_t>(s);
  *rem_100ns = static_cast<uint64_t>(r);
}

// Calendar fields of whole Unix seconds, UTC; the epoch when out of range.
struct tm utc_fields(time_t sec) {
  struct tm tm {};
  if (!gmtime_r(&sec, &tm)) {
    time_t zero = 0;
    gmtime_r(&zero, &tm);
  }
  return tm;
}

// Present wall reading, or the Unix epoch when the clock cannot be read.
timespec wall_now_or_epoch() {
  timespec ts{};
  if (read_clock(CLOCK_REALTIME, &ts) != 0) ts = timespec{};
  return ts;
}

}  // namespace

// ---- Readings ---------------------------------------------------------------

uint64_t qv_time_since_win_epoch_100ns() {
  timespec ts;
  if (read_clock(CLOCK_REALTIME, &ts) != 0) return 0;
  int64_t t = ts_to_100ns(ts);
  if (t == 0) return 0;
  return static_cast<uint64_t>(t) + QV_WIN_EPOCH_DIFF_100NS;
}

uint64_t qv_time_systime_ms() { return qv_time_since_win_epoch_100ns() / 10000; }

uint64_t qvi_time_monotonic_100ns() {
  timespec ts;
  if (read_clock(CLOCK_MONOTONIC, &ts) == 0) return static_cast<uint64_t>(ts_to_100ns(ts));
  int err = errno;
  // The log may itself read the monotonic clock; one report per failure.
  static thread_local bool reporting = false;
  if (!reporting) {
    reporting = true;
    qv_log(QV_LOG_ERR, 0, "clock_gettime(), %d", err);
    reporting = false;
  }
  timespec wall;
  time_t sec = read_clock(CLOCK_REALTIME, &wall) == 0 ? wall.tv_sec : time(nullptr);
  return static_cast<uint64_t>(sec) * QV_100NS_PER_SEC;
}

uint64_t qvi_time_monotonic_ms() { return qvi_time_monotonic_100ns() / 10000; }

uint64_t qvi_time_monotonic_sec() { return qvi_time_monotonic_100ns() / QV_100NS_PER_SEC; }

uint64_t qv_system_uptime_ms() { return 0; }

// ---- Conversions ------------------------------------------------------------

uint64_t qv_time_convert_to_win_epoch_100ns(struct timeval tv) {
  return static_cast<uint64_t>(tv.tv_sec) * QV_100NS_PER_SEC + static_cast<uint64_t>(tv.tv_usec) * 10 +
         QV_WIN_EPOCH_DIFF_100NS;
}

uint64_t qv_time_convert_to_win_epoch_100ns(uint64_t mono_100ns) {
  if (mono_100ns == 0) return 0;
  uint64_t mono_now = qvi_time_monotonic_100ns();
  uint64_t wall_now = qv_time_since_win_epoch_100ns();
  bool skewed = false;
  uint64_t result;
  {
    ConversionBase &b = conversion_base();
    std::lock_guard<std::mutex> lock(b.mu);
    if (b.set) {
      uint64_t predicted = b.wall + (mono_now - b.mono);
      uint64_t diff = predicted > wall_now ? predicted - wall_now : wall_now - predicted;
      skewed = diff >= QV_100NS_PER_SEC;
    }
    if (!b.set || skewed) {
      b.mono = mono_now;
      b.wall = wall_now;
      b.set = true;
    }
    // Modular arithmetic also gives the right answer for a time before the base.
    result = b.wall + (mono_100ns - b.mono);
  }
  if (skewed) qv_log(QV_LOG_ERR, 0, "Time skewed. Reinitialize.");
  return result;
}

double qv_time_convert_to_unix_epoch_sec(uint64_t mono_100ns) {
  if (mono_100ns == 0) return 0;
  uint64_t wall = qv_time_convert_to_win_epoch_100ns(mono_100ns);
  return static_cast<double>(wall) / static_cast<double>(QV_100NS_PER_SEC) - static_cast<double>(QV_WIN_EPOCH_DIFF_SEC);
}

uint64_t qvi_time_diff_us(uint64_t mono_100ns) {
  if (mono_100ns == 0) return 0;
  ConversionBase &b = conversion_base();
  bool need_base;
  {
    std::lock_guard<std::mutex> lock(b.mu);
    need_base = !b.set;
  }
  if (need_base) {
    uint64_t mono = qvi_time_monotonic_100ns();
    uint64_t wall = qv_time_since_win_epoch_100ns();
    std::lock_guard<std::mutex> lock(b.mu);
    if (!b.set) {
      b.mono = mono;
      b.wall = wall;
      b.set = true;
    }
  }
  uint64_t now = qvi_time_monotonic_100ns();
  return now > mono_100ns ? (now - mono_100ns) / 10 : 0;
}

double qv_convert_windows_100ns_to_unix_sec(uint64_t wall_100ns) {
  if (wall_100ns == 0) return 0.0;
  time_t sec;
  uint64_t rem;
  split_unix_100ns(static_cast<int64_t>(wall_100ns - QV_WIN_EPOCH_DIFF_100NS), &sec, &rem);
  // Whole seconds, truncated towards zero like an integer division.
  if (sec < 0 && rem != 0) ++sec;
  return static_cast<double>(sec);
}

time_t qv_time_to_seconds_since_epoch(const char *text, const char *format) {
  if (!text || !format) {
    qv_log(QV_LOG_ERR, 0, "Invalid pointers");
    return -1;
  }
  struct tm tm {};
  errno = 0;
  if (!strptime(text, format, &tm)) {
    qv_log(QV_LOG_ERR, 0, "strptime(): timestamp:%s, errono:%d", text, errno);
    return -1;
  }
  tm.tm_isdst = -1;
  // timegm instead of switching TZ around mktime: the environment is shared
  // by every thread of the daemon.
  return timegm(&tm);
}

// ---- Text forms -------------------------------------------------------------

char *qv_time_to_string(uint64_t wall_100ns, char *buf, size_t size) {
  if (!buf || size == 0) return buf;
  if (wall_100ns == 0) wall_100ns = qv_time_since_win_epoch_100ns();
  if (wall_100ns == 0) wall_100ns = QV_WIN_EPOCH_DIFF_100NS;  // clock unreadable
  time_t sec;
  uint64_t rem;
  split_unix_100ns(static_cast<int64_t>(wall_100ns - QV_WIN_EPOCH_DIFF_100NS), &sec, &rem);
  struct tm tm = utc_fields(sec);
  const int year = tm.tm_year + 1900;
  const unsigned long us = static_cast<unsigned long>(rem / 10);
  if (size > 26 && year >= 0 && year <= 9999 && us < 1000000) {
    // Every transaction of a report writes two of these: by hand rather
    // than through the format parser.
    qv_put_decimal(buf, 4, static_cast<uint64_t>(year), 4);
    const int fields[5] = {tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
    for (int i = 0; i < 5; ++i) {
      buf[4 + 3 * i] = ':';
      qv_put_decimal(buf + 5 + 3 * i, 2, static_cast<uint64_t>(fields[i]), 2);
    }
    buf[19] = ':';
    qv_put_decimal(buf + 20, 6, us, 6);
    buf[26] = '\0';
    return buf;
  }
  snprintf(buf, size, "%04d:%02d:%02d:%02d:%02d:%02d:%06lu", year, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
           tm.tm_sec, us);
  return buf;
}

// Writes the calendar fields of now and the fraction of its second in units
// of `ns_per_unit` with `format` (six int fields, then an unsigned long).
static char *format_now(char *buf, size_t size, const char *format, long ns_per_unit) {
  if (!buf || size == 0) return buf;
  timespec ts = wall_now_or_epoch();
  struct tm tm = utc_fields(ts.tv_sec);
  snprintf(buf, size, format, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
           static_cast<unsigned long>(ts.tv_nsec / ns_per_unit));
  return buf;
}

char *qv_time_fname_string(char *buf, size_t size) {
  return format_now(buf, size, "%04d-%02d-%02d-H%02d-M%02d-S%02d-US%06lu", 1000);
}

char *qv_time_system_file_string(char *buf, size_t size) {
  return format_now(buf, size, "%04d-%02d-%02dT%02d:%02d:%02d:%03luZ", 1000000);
}

// ---- Schedules --------------------------------------------------------------

uint64_t qv_time_monotonic_ms_aligned(uint64_t interval_ms) {
  if (interval_ms == 0) return 0;
  uint64_t w = qv_time_systime_ms();
  uint64_t m = qvi_time_monotonic_ms();
  uint64_t diff = interval_ms * ((interval_ms + w) / interval_ms) - w;
  qv_log(QV_LOG_INFO, 0, "interval %llu, diff %llu, next %llu", static_cast<unsigned long long>(interval_ms),
         static_cast<unsigned long long>(diff), static_cast<unsigned long long>(m + diff));
  return m + diff;
}

Timer::Timer(uint64_t duration_us) : duration_us_(duration_us), deadline_us_(now() + duration_us) {}

Timer::~Timer() = default;

uint64_t Timer::now() {
  timespec ts;
  uint64_t us = read_clock(CLOCK_MONOTONIC, &ts) == 0 ? ts_to_ns(ts) / 1000 : 0;
  TimerOrigin &t = timer_origin();
  std::lock_guard<std::mutex> lock(t.mu);
  if (!t.set) {
    t.set = true;
    t.origin_us = us;
    return 0;
  }
  return us > t.origin_us ? us - t.origin_us : 0;
}

bool Timer::has_elapsed() const { return now() >= deadline_us_; }

void Timer::reset() { deadline_us_ = now() + duration_us_; }

qv_scope_timer::qv_scope_timer(const char *name) : name_(name) {
  on_ = qv_log_level_get() > 3;
  if (on_) start_ = qvi_time_monotonic_ms();
}

qv_scope_timer::~qv_scope_timer() {
  if (!on_) return;
  qv_log(QV_LOG_INFO, 0, "Timed [%s] [%llu] ms", name_, (unsigned long long)(qvi_time_monotonic_ms() - start_));
}

// ---- Sleep and stop ---------------------------------------------------------

// The watching thread's real-clock sleep: the wake descriptor becomes
// readable when a handler (or a stop request) wrote it. It is emptied here,
// so the next sleep waits again; the writer set its flags before writing, so
// whatever the wake was for is visible to the caller once this returns.
static bool _sleep_on_signal_fd(int fd, uint64_t ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    if (stop_pending()) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return true;
    // Rounded up, so the sleep never ends a little before its time.
    long long wait = left.count() + 1;
    struct pollfd p = {fd, POLLIN, 0};
    int r = poll(&p, 1, wait > INT_MAX ? INT_MAX : static_cast<int>(wait));
    if (r > 0) {
      uint64_t count;
      while (read(fd, &count, sizeof count) > 0) {}
      return false;
    }
  }
}

bool qv_sleep_ms(uint64_t ms) {
  if (ms > kMaxSleepMs) ms = kMaxSleepMs;
  ClockState &s = clock_state();
  std::unique_lock<std::mutex> lock(s.mu);
  if (stop_pending()) return false;
  if (s.fake) {
    if (s.mode == QV_TEST_SLEEP_ADVANCE) {
      ts_add_ns(s.wall, ms * 1000000);
      ts_add_ns(s.mono, ms * 1000000);
      s.cv.notify_all();
      return true;
    }
    uint64_t generation = s.generation;
    uint64_t end_ns = ts_to_ns(s.mono) + ms * 1000000;
    bool full = true;
    ++s.sleepers;
    while (ts_to_ns(s.mono) < end_ns) {
      s.cv.wait(lock);
      if (stop_pending() || s.generation != generation) {
        full = false;
        break;
      }
      if (ts_to_ns(s.mono) < end_ns) ++s.resumed;
    }
    --s.sleepers;
    return full;
  }
  int fd = t_watches_signal ? g_signal_fd.load() : -1;
  if (fd >= 0) {
    lock.unlock();
    return _sleep_on_signal_fd(fd, ms);
  }
  // A condition variable rather than nanosleep, so that a stop wakes the
  // sleeper; a signal only makes the wait return early and the loop resumes
  // it until the deadline, as nanosleep after EINTR would.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  bool full;
  ++s.real_sleepers;
  for (;;) {
    if (s.cv.wait_until(lock, deadline) == std::cv_status::timeout) {
      full = !stop_pending();
      break;
    }
    if (stop_pending()) {
      full = false;
      break;
    }
    ++s.resumed;
  }
  --s.real_sleepers;
  return full;
}

void qv_request_stop() {
  g_stop.store(true);
  qv_sleep_wake_all();
  qv_sleep_signal_wake();
}

bool qv_sleep_signal_init() {
  if (g_signal_fd.load() < 0) {
    int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) return false;
    g_signal_fd.store(fd);
  }
  t_watches_signal = true;
  return true;
}

void qv_sleep_signal_wake() {
  int fd = g_signal_fd.load();
  if (fd < 0) return;
  int saved = errno;
  uint64_t one = 1;
  // A full counter (never in practice) already wakes the sleeper.
  ssize_t n = write(fd, &one, sizeof one);
  (void)n;
  errno = saved;
}

bool qv_stop_requested() { return g_stop.load(); }

void qv_clear_stop_request() { g_stop.store(false); }

void qv_sleep_set_thread_stop_flag(const std::atomic<bool> *flag) { t_stop_flag = flag; }

void qv_sleep_wake_all() {
  ClockState &s = clock_state();
  {
    // Taking the mutex orders this wake after any sleeper's last check of
    // its conditions, so a sleeper that saw nothing set is already waiting.
    std::lock_guard<std::mutex> lock(s.mu);
  }
  s.cv.notify_all();
}

// ---- Test seam --------------------------------------------------------------

void qv_time_set_test_clock(struct timespec wall, struct timespec mono, qv_test_sleep_mode mode) {
  ClockState &s = clock_state();
  {
    std::lock_guard<std::mutex> lock(s.mu);
    s.fake = true;
    s.mode = mode;
    s.wall = wall;
    s.mono = mono;
    s.wall_fails = false;
    s.mono_fails = false;
    ++s.generation;
    g_fake_on.store(true, std::memory_order_release);
  }
  s.cv.notify_all();
  forget_clock_derived_state();
}

void qv_time_advance_test_clock(uint64_t ns) {
  ClockState &s = clock_state();
  {
    std::lock_guard<std::mutex> lock(s.mu);
    ts_add_ns(s.wall, ns);
    ts_add_ns(s.mono, ns);
  }
  s.cv.notify_all();
}

void qv_time_set_test_wall_clock(struct timespec wall) {
  ClockState &s = clock_state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.wall = wall;
}

void qv_time_set_test_clock_failure(bool wall_fails, bool mono_fails) {
  ClockState &s = clock_state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.wall_fails = wall_fails;
  s.mono_fails = mono_fails;
}

void qv_time_clear_test_clock() {
  ClockState &s = clock_state();
  {
    std::lock_guard<std::mutex> lock(s.mu);
    s.fake = false;
    ++s.generation;
    g_fake_on.store(false, std::memory_order_release);
  }
  s.cv.notify_all();
  forget_clock_derived_state();
}

int qv_time_test_sleepers() {
  ClockState &s = clock_state();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.sleepers;
}

int qv_time_test_real_sleepers() {
  ClockState &s = clock_state();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.real_sleepers;
}

uint64_t qv_time_test_sleeps_resumed() {
  ClockState &s = clock_state();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.resumed;
}

// Time of the daemon, in three forms:
//  - wall time: 100 ns units since 1601-01-01 00:00:00 UTC (record times);
//  - monotonic time: CLOCK_MONOTONIC in 100 ns, ms or s (schedules and
//    deadlines; never jumps when the wall clock is set);
//  - wall-clock-aligned deadlines expressed on the monotonic clock.
// Plus the UTC text forms, time-stamp parsing, and the daemon's sleep.
//
// Every clock reading of this module goes through one place, so a test can
// put a fake clock behind all of them (qv_time_set_test_clock), and every
// sleep is cut short by a stop request (qv_request_stop), so that stopping
// the daemon never waits for a long sleep to run out.
//
// Log time stamps are converted as UTC with timegm, never by setting TZ around
// mktime (the environment is shared by every thread). A signal alone still
// resumes a sleep. An elapsed time whose end lies before its start (wall clock
// stepped back) is 0.
#pragma once

#include <sys/time.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>

// 1601-01-01 to 1970-01-01, in 100 ns units and in seconds.
constexpr uint64_t QV_WIN_EPOCH_DIFF_100NS = 116444736000000000ULL;
constexpr uint64_t QV_WIN_EPOCH_DIFF_SEC = 11644473600ULL;
constexpr uint64_t QV_100NS_PER_SEC = 10000000ULL;

// ---- Readings ---------------------------------------------------------------

// Wall time in 100 ns since 1601; 0 when the wall clock cannot be read.
uint64_t qv_time_since_win_epoch_100ns();
// Wall time in ms since 1601 (wall 100 ns / 10000); 0 when unreadable.
uint64_t qv_time_systime_ms();

// Monotonic time in 100 ns, ms and s. When the monotonic clock cannot be
// read, logs "clock_gettime(), <errno>" and falls back to whole wall seconds.
uint64_t qvi_time_monotonic_100ns();
uint64_t qvi_time_monotonic_ms();
uint64_t qvi_time_monotonic_sec();

// Always 0: nothing needs the uptime.
uint64_t qv_system_uptime_ms();

// ---- Conversions ------------------------------------------------------------

// tv_sec x 10^7 + tv_usec x 10 + the 1601 offset.
uint64_t qv_time_convert_to_win_epoch_100ns(struct timeval tv);

// Wall time (100 ns since 1601) of a monotonic time (100 ns); 0 for 0.
// Uses a process-wide pair of base readings, taken on first use and taken
// again (with the error "Time skewed. Reinitialize.") when the wall clock has
// moved 1 s or more against the monotonic clock since.
uint64_t qv_time_convert_to_win_epoch_100ns(uint64_t mono_100ns);
// The same as Unix seconds with fraction; 0 for 0.
double qv_time_convert_to_unix_epoch_sec(uint64_t mono_100ns);
// Microseconds from the given monotonic time (100 ns) to now; 0 for 0 and for
// a time in the future. Takes the conversion base when none is set.
uint64_t qvi_time_diff_us(uint64_t mono_100ns);

// Whole Unix seconds of a wall time (fraction dropped); 0.0 for 0.
double qv_convert_windows_100ns_to_unix_sec(uint64_t wall_100ns);

// Unix seconds of `text` read with the strptime `format` as UTC (timegm; the
// process environment is never touched). -1, with an error logged, when
// either pointer is null or the text does not fit the format.
time_t qv_time_to_seconds_since_epoch(const char *text, const char *format);

// ---- Text forms (all UTC) ---------------------------------------------------
// Each writes at most size - 1 characters and a terminating NUL into buf and
// returns buf. Nothing is written when buf is null or size is 0.

// "%04d:%02d:%02d:%02d:%02d:%02d:%06lu" of wall_100ns, or of now for 0.
char *qv_time_to_string(uint64_t wall_100ns, char *buf, size_t size);
// "%04d-%02d-%02d-H%02d-M%02d-S%02d-US%06lu" of now (data-directory names).
// An unreadable wall clock gives 1970-01-01 00:00:00.000000.
char *qv_time_fname_string(char *buf, size_t size);
// "%04d-%02d-%02dT%02d:%02d:%02d:%03luZ" of now, milliseconds cut, not
// rounded. An unreadable wall clock gives 1970-01-01 00:00:00.000.
char *qv_time_system_file_string(char *buf, size_t size);

// ---- Schedules --------------------------------------------------------------

// Monotonic ms at which the wall clock next reaches a multiple of interval_ms
// (counted from 1601-01-01, which is also a midnight); a whole interval ahead
// when now lies exactly on a multiple. 0 for interval 0.
uint64_t qv_time_monotonic_ms_aligned(uint64_t interval_ms);

// One-shot deadline on a process-wide microsecond clock whose origin is the
// first call of Timer::now.
class Timer {
 public:
  explicit Timer(uint64_t duration_us);
  ~Timer();
  // Microseconds since the first call in the process (which returns 0).
  static uint64_t now();
  bool has_elapsed() const;
  // Sets the deadline to now + duration again.
  void reset();

 private:
  uint64_t duration_us_;
  uint64_t deadline_us_;
};

// Logs "Timed [name] [ms] ms" when the log threshold is above 3, also when
// the scope is left by an exception.
class qv_scope_timer {
 public:
  explicit qv_scope_timer(const char *name);
  ~qv_scope_timer();
  qv_scope_timer(const qv_scope_timer &) = delete;
  qv_scope_timer &operator=(const qv_scope_timer &) = delete;

 private:
  const char *name_;
  uint64_t start_ = 0;
  bool on_ = false;
};

// ---- Sleep and stop ---------------------------------------------------------

// Sleeps `ms` milliseconds. A signal does not end the sleep by itself: it
// goes on for the remaining time. It ends early, returning false, when a stop
// is requested for the whole process (qv_request_stop) or for the calling
// thread (qv_sleep_set_thread_stop_flag), when the fake clock it waits for is
// removed, or, on the thread that watches the signal wake (below) and with
// the real clocks, when a signal handler woke it; returns true after the full
// time. Returns false at once when a stop is already pending. Lengths above
// about 31 years are cut to that.
bool qv_sleep_ms(uint64_t ms);

// Asks every thread to stop: every present and future qv_sleep_ms returns at
// once until qv_clear_stop_request. Not async-signal-safe: a signal handler
// uses qv_sleep_signal_wake and the main thread calls this.
void qv_request_stop();

// The signal wake: an eventfd that a signal handler writes and that the
// sleeps of one thread (the daemon's main thread) also wait on, so that a
// signal is acted on at once instead of after the sleep. Call init once on
// that thread before installing the handlers; false (errno set) when the
// descriptor cannot be made, and sleeps then end only by time or a stop.
bool qv_sleep_signal_init();
// Ends the watching thread's present sleep, or its next one when it is not
// sleeping now. Async-signal-safe; keeps errno. Nothing before init. (The
// watching thread's sleeps see a thread stop flag only when they end or are
// woken this way; the daemon's main thread has none.)
void qv_sleep_signal_wake();
bool qv_stop_requested();
// Withdraws the process-wide stop request (tests; a restart in-process).
void qv_clear_stop_request();

// The sleeps of the calling thread also end when *flag becomes true (null
// removes it). Whoever sets the flag calls qv_sleep_wake_all afterwards, so
// that a sleeper blocked at that moment re-checks it. The flag must outlive
// its registration.
void qv_sleep_set_thread_stop_flag(const std::atomic<bool> *flag);
// Makes every sleeping thread re-check its stop conditions.
void qv_sleep_wake_all();

// ---- Test seam: a fake clock ------------------------------------------------
// While a fake clock is installed, every reading of this module (wall,
// monotonic, Timer) returns the fake readings, and qv_sleep_ms follows it:
//   QV_TEST_SLEEP_ADVANCE: a sleep moves both fake clocks forward by its
//     length and returns at once, so a loop that sleeps 1 s reaches its 60 s,
//     120 s or 3600 s deadlines in a few milliseconds;
//   QV_TEST_SLEEP_WAIT: a sleep blocks until the test has moved the fake
//     monotonic clock (qv_time_advance_test_clock) past its end, or a stop.
// Installing or removing the fake clock forgets the monotonic-to-wall
// conversion base and the Timer origin, which belong to the clock they were
// read from. Removing it ends the sleeps that wait for the fake clock.

enum qv_test_sleep_mode { QV_TEST_SLEEP_ADVANCE, QV_TEST_SLEEP_WAIT };

void qv_time_set_test_clock(struct timespec wall, struct timespec mono,
                            qv_test_sleep_mode mode = QV_TEST_SLEEP_ADVANCE);
// Moves both fake clocks forward by `ns` and wakes the sleepers.
void qv_time_advance_test_clock(uint64_t ns);
// Sets the fake wall clock alone, as when an administrator sets the clock.
void qv_time_set_test_wall_clock(struct timespec wall);
// Makes the fake wall or monotonic reading fail (errno EINVAL).
void qv_time_set_test_clock_failure(bool wall_fails, bool mono_fails);
// Back to the real clocks.
void qv_time_clear_test_clock();
// Number of sleeps now blocked on the fake clock (QV_TEST_SLEEP_WAIT), so a
// test can wait until the code under test sleeps before it moves the clock.
int qv_time_test_sleepers();
// The same for sleeps blocked on the real clocks (the signal-watching
// thread's excepted).
int qv_time_test_real_sleepers();
// Times a blocked sleep was woken, found neither its end nor a stop, and
// slept on. A test that wakes a sleep which must go on waits for this count
// to grow: it proves the sleep looked, where a fixed pause proves nothing.
uint64_t qv_time_test_sleeps_resumed();

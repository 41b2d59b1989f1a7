/*
 * Runs the executor's worker. _execute makes a Thread through the factory and calls run_once with
 * a yield until stopped. When run_once throws, the Thread is dropped, _failed sets the restart
 * delay and throttles the log, and _wait_delay sleeps before the next Thread. stop sets stop_,
 * which _execute registers as the thread's sleep stop flag, so a pending qv_sleep_ms returns early
 * once woken.
 */
#include "qv_thread_executor.h"

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <exception>

#include "qv_log.h"
#include "qv_time.h"

namespace {
// run_once exceptions over one worker's life before it gives up.
constexpr int kMaxFailures = 3;
// Failures are logged at most this often (ms).
constexpr uint64_t kLogEvery = 60000;
// The delay starts again after the work ran this many longest delays.
constexpr uint64_t kQuietDelays = 10;

// The real monotonic clock (ms): the delays are real time also where a
// test fakes the daemon's clock.
uint64_t steady_ms() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}
}  // namespace

ThreadExecutor::ThreadExecutor(std::unique_ptr<ThreadFactory> factory) : factory_(std::move(factory)) {}

ThreadExecutor::~ThreadExecutor() {
  stop();
  factory_.reset();
}

void ThreadExecutor::start() {
  // A worker that ended by itself is still joinable, so restarting it needs stop() first.
  if (!factory_ || worker_.joinable()) return;
  stop_.store(false);
  failed_.store(false);
  worker_ = std::thread(&ThreadExecutor::_execute, this);
}

void ThreadExecutor::stop() {
  if (!worker_.joinable()) return;
  stop_.store(true);
  qv_sleep_wake_all();
  worker_.join();
}

void ThreadExecutor::_failed(const char *prefix, const char *what) {
  uint64_t now = qvi_time_monotonic_ms();
  uint64_t first = std::max<uint64_t>(factory_->restart_delay_first_ms(), 1);
  uint64_t most = std::max(factory_->restart_delay_max_ms(), first);
  uint64_t delay = delay_ms_.load();
  // With the defaults, successive failures wait 1000, 2000, 4000 ms and so on, capped at 60000; a
  // failure after the Thread ran 600000 ms starts again at 1000.
  if (delay == 0 || now - ran_since_ >= kQuietDelays * most) delay = first;
  else delay = std::min(delay * 2, most);
  delay_ms_.store(delay);
  delay_due_ = true;
  uint64_t real = steady_ms();
  // Throttled on the real clock, so a faked daemon clock neither hides nor floods these lines.
  if (logged_once_ && real - logged_at_ < kLogEvery) {
    ++unlogged_;
    return;
  }
  if (unlogged_ == 0) qv_log(QV_LOG_ERR, 0, "%s%s", prefix, what);
  else
    qv_log(QV_LOG_ERR, 0, "%s%s (%u more failures since the last report; next try in %llu ms)", prefix, what, unlogged_,
           static_cast<unsigned long long>(delay));
  logged_once_ = true;
  logged_at_ = real;
  unlogged_ = 0;
}

bool ThreadExecutor::_wait_delay() {
  if (!delay_due_) return true;
  // A stop leaves delay_due_ set, so the next start() waits the delay again.
  if (!qv_sleep_ms(delay_ms_.load())) return false;
  delay_due_ = false;
  return true;
}

void ThreadExecutor::_execute() {
  // Cleared again before the worker returns, as the pointer is thread-local and refers to this
  // object.
  qv_sleep_set_thread_stop_flag(&stop_);
  auto stopping = [this] { return stop_.load() || qv_stop_requested(); };
  int failures = 0;
  while (!stopping() && _wait_delay()) {
    ran_since_ = qvi_time_monotonic_ms();
    std::unique_ptr<Thread> thread;
    try {
      thread = factory_->instantiate();
    } catch (const std::exception &e) {
      _failed("Exception Occurred (Thread Initialization) : ", e.what());
      failed_.store(true);
      break;
    }
    if (!thread) {
      // A factory that returns nothing cannot run any work either.
      _failed("Exception Occurred (Thread Initialization) : ", "no thread");
      failed_.store(true);
      break;
    }
    try {
      while (!stopping()) {
        thread->run_once();
        sched_yield();
      }
      // The inner loop ends only on a stop, so this leaves without counting a failure.
      break;
    } catch (const std::exception &e) { _failed("Exception Occurred : ", e.what()); }
    thread.reset();
    if (++failures >= kMaxFailures) {
      qv_log(QV_LOG_ERR, 60, "Thread killed due to too many exceptions");
      failed_.store(true);
      break;
    }
  }
  qv_sleep_set_thread_stop_flag(nullptr);
}

// A worker thread that runs one unit of work (a Thread, made fresh by a
// ThreadFactory at every start) over and over until it is stopped, and
// survives up to two failures of that work. After every failure the next
// Thread is made only after a delay that doubles with each failure, up to
// the factory's longest, so that work failing for want of memory or space
// does not spin; failures are logged at most once a minute, with the count
// since. The daemon runs its collector this way.
//
// The worker also ends on a stop of the whole process; a worker that gives up
// (three failures, or its work could not be made) leaves a flag the main loop
// reads besides its error line, so collection never stops in silence.
#pragma once

#include <atomic>
#include <memory>
#include <thread>

// One unit of work. run_once is one step; it decides itself how long it
// waits (with qv_sleep_ms, which a stop of the executor cuts short). It may
// throw a std::exception to report a failed step.
class Thread {
 public:
  virtual ~Thread() = default;
  virtual void run_once() = 0;
};

// Makes the Thread of each start of the worker; the caller owns the result.
// May throw a std::exception when it cannot.
class ThreadFactory {
 public:
  virtual ~ThreadFactory() = default;
  virtual std::unique_ptr<Thread> instantiate() = 0;
  // The delay before the Thread after the first failure, and the longest
  // (ms). The delay starts again from the first once the work has run ten
  // times the longest without failing.
  virtual uint64_t restart_delay_first_ms() const { return 1000; }
  virtual uint64_t restart_delay_max_ms() const { return 60000; }
};

class ThreadExecutor {
 public:
  // Takes ownership of the factory (null: the executor never starts).
  explicit ThreadExecutor(std::unique_ptr<ThreadFactory> factory);
  // stop(), then the factory is deleted.
  ~ThreadExecutor();
  ThreadExecutor(const ThreadExecutor &) = delete;
  ThreadExecutor &operator=(const ThreadExecutor &) = delete;

  // Starts the worker unless there is no factory or a worker is present
  // (still running, or ended by itself and not yet joined by stop()).
  // Call start and stop from one thread.
  void start();
  // Sets the stop flag, wakes a run_once that sleeps in qv_sleep_ms, and
  // joins the worker: on return the last run_once has finished and its
  // Thread is destroyed. Does nothing without a worker.
  void stop();

  // True once the worker ended by itself: the factory failed, or run_once
  // threw three times. The error is logged; the flag lets the main loop see
  // it too. Cleared by the next start().
  bool worker_failed() const { return failed_.load(); }
  // True while a worker is present (see start()).
  bool has_worker() const { return worker_.joinable(); }
  // The delay before the next Thread after the last failure (ms); 0 when
  // the work has not failed.
  uint64_t restart_delay_ms() const { return delay_ms_.load(); }

 private:
  // The worker's body: instantiate, then run_once and yield until stopped,
  // with a fresh Thread after each of the first two exceptions. It also ends
  // when a stop of the whole process is requested (qv_request_stop).
  void _execute();
  // Notes a failure (logged as prefix and what, at most once a minute)
  // and sets the delay before the next Thread.
  void _failed(const char *prefix, const char *what);
  // Waits out the delay a failure set; false when stopped meanwhile.
  bool _wait_delay();

  std::unique_ptr<ThreadFactory> factory_;
  std::thread worker_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> failed_{false};
  // Kept across start() and stop(): a worker the main loop starts again
  // after it gave up waits the delay its failures set. Worker only, except
  // the reading of delay_ms_.
  std::atomic<uint64_t> delay_ms_{0};
  bool delay_due_ = false;  // the next Thread waits delay_ms_ first
  uint64_t ran_since_ = 0;  // monotonic ms the current Thread started
  uint64_t logged_at_ = 0;  // monotonic ms of the last failure logged
  bool logged_once_ = false;
  unsigned unlogged_ = 0;  // failures since that line
};

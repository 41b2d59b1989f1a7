// A worker thread that runs one unit of work (a Thread, made fresh by a
// ThreadFactory at every start) over and over until it is stopped, and
// survives up to two failures of that work. The daemon runs its collector
// this way.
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

 private:
  // The worker's body: instantiate, then run_once and yield until stopped,
  // with a fresh Thread after each of the first two exceptions. It also ends
  // when a stop of the whole process is requested (qv_request_stop).
  void _execute();

  std::unique_ptr<ThreadFactory> factory_;
  std::thread worker_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> failed_{false};
};

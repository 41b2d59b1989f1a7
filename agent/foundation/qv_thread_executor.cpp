#include "qv_thread_executor.h"

#include <sched.h>

#include <exception>

#include "qv_log.h"
#include "qv_time.h"

namespace {
// run_once exceptions over one worker's life before it gives up.
constexpr int kMaxFailures = 3;
}  // namespace

ThreadExecutor::ThreadExecutor(std::unique_ptr<ThreadFactory> factory) : factory_(std::move(factory)) {}

ThreadExecutor::~ThreadExecutor() {
  stop();
  factory_.reset();
}

void ThreadExecutor::start() {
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

void ThreadExecutor::_execute() {
  qv_sleep_set_thread_stop_flag(&stop_);
  auto stopping = [this] { return stop_.load() || qv_stop_requested(); };
  int failures = 0;
  while (!stopping()) {
    std::unique_ptr<Thread> thread;
    try {
      thread = factory_->instantiate();
    } catch (const std::exception &e) {
      qv_log(QV_LOG_ERR, 0, "Exception Occurred (Thread Initialization) : %s", e.what());
      failed_.store(true);
      break;
    }
    if (!thread) {
      // A factory that returns nothing cannot run any work either.
      qv_log(QV_LOG_ERR, 0, "Exception Occurred (Thread Initialization) : %s", "no thread");
      failed_.store(true);
      break;
    }
    try {
      while (!stopping()) {
        thread->run_once();
        sched_yield();
      }
      break;
    } catch (const std::exception &e) {
      qv_log(QV_LOG_ERR, 0, "Exception Occurred : %s", e.what());
    }
    thread.reset();
    if (++failures >= kMaxFailures) {
      qv_log(QV_LOG_ERR, 0, "Thread killed due to too many exceptions");
      failed_.store(true);
      break;
    }
  }
  qv_sleep_set_thread_stop_flag(nullptr);
}

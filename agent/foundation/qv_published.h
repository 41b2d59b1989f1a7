// One value that a writer replaces whole while other threads read it: the
// writer publishes a new immutable object, readers take a shared pointer to
// the current one and keep it alive for as long as they use it. Taking or
// replacing the pointer holds a mutex for the copy of one shared pointer
// only; nobody waits while a reader uses its object.
//
// (std::atomic<std::shared_ptr> of GCC 12 releases its internal lock with
// relaxed order after a load, so a load and a store race on the stored
// pointer.)
#pragma once

#include <memory>
#include <mutex>

template <typename T>
class qv_published {
 public:
  // The current object, or null before the first publish.
  std::shared_ptr<const T> get() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return current_;
  }

  // Makes `next` the current object. The previous one is released here, or
  // by its last reader.
  void publish(std::shared_ptr<const T> next) {
    std::shared_ptr<const T> previous;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      previous.swap(current_);
      current_ = std::move(next);
    }
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const T> current_;
};

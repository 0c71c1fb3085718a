#pragma once

// An unbounded queue from any number of threads to one receiver, which is
// woken by a call it sets: requests from the UI thread to a host's
// connection, events from the connections to the UI thread. Sending never
// blocks; once the receiver closes it, sends are dropped.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace velmoran::desktop::services {

template <class T>
class Channel {
 public:
  // False when the channel is closed: the value is dropped.
  bool send(T value) {
    std::shared_ptr<std::function<void()>> wake;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      queue_.push_back(std::move(value));
      wake = wake_;
    }
    // Outside the lock: the call may hand the wake-up to another thread.
    if (wake) (*wake)();
    return true;
  }
  std::optional<T> try_receive() {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return std::nullopt;
    T value = std::move(queue_.front());
    queue_.pop_front();
    return value;
  }
  // Drops what waits.
  void discard() {
    std::lock_guard lock(mutex_);
    queue_.clear();
  }
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    queue_.clear();
    wake_.reset();
  }
  // Called, on the sender's thread, after each send; replaces the earlier one.
  void on_send(std::function<void()> wake) {
    std::lock_guard lock(mutex_);
    if (!closed_) wake_ = std::make_shared<std::function<void()>>(std::move(wake));
  }

 private:
  mutable std::mutex mutex_;
  std::deque<T> queue_;
  std::shared_ptr<std::function<void()>> wake_;
  bool closed_ = false;
};

}  // namespace velmoran::desktop::services

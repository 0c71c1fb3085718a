#pragma once

// A value that tasks can watch: every change bumps a version (even to an
// equal value) and wakes every watcher. Safe from any thread.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>

#include "base/signal.hpp"

namespace velmoran::agent::session {

template <class T>
class ChangeSignal {
 public:
  explicit ChangeSignal(T value) : value_(std::move(value)) {}

  [[nodiscard]] T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  [[nodiscard]] std::uint64_t version() const {
    std::lock_guard lock(mutex_);
    return version_;
  }
  void set(T value) {
    modify([&](T& current) { current = std::move(value); });
  }
  // Changes the value in place under the signal's lock, then wakes.
  template <class F>
  void modify(F&& change) {
    async::Signal changed;
    {
      std::lock_guard lock(mutex_);
      change(value_);
      ++version_;
      changed = std::exchange(next_change_, async::Signal());
    }
    changed.fire();
  }
  // Calls `callback` once, at the next change, unless the handle goes first.
  [[nodiscard]] async::Signal::Hook on_next_change(std::function<void()> callback) const {
    async::Signal next;
    {
      std::lock_guard lock(mutex_);
      next = next_change_;
    }
    return next.on_fire(std::move(callback));
  }
  // Completes with the value once `test` holds for it (at once when it does).
  template <class Test>
  boost::asio::awaitable<T> wait_until(Test test) const {
    for (;;) {
      async::Signal next;
      {
        std::lock_guard lock(mutex_);
        if (test(value_)) co_return value_;
        next = next_change_;
      }
      co_await next.wait();
    }
  }

 private:
  mutable std::mutex mutex_;
  T value_;
  std::uint64_t version_ = 0;
  async::Signal next_change_;  // fired and replaced by each change
};

}  // namespace velmoran::agent::session

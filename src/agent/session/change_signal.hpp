#pragma once

// A value that tasks can watch: every change bumps a version (even to an
// equal value) and wakes every watcher. Safe from any thread.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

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
    std::vector<std::function<void()>> wake;
    {
      std::lock_guard lock(mutex_);
      change(value_);
      ++version_;
      wake.swap(on_change_);
    }
    for (auto& callback : wake) callback();
  }
  // Calls `callback` once, at the next change.
  void on_next_change(std::function<void()> callback) const {
    std::lock_guard lock(mutex_);
    on_change_.push_back(std::move(callback));
  }
  // Completes with the value once `test` holds for it (at once when it does).
  template <class Test>
  boost::asio::awaitable<T> wait_until(Test test) const {
    using Wake = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    auto wake = std::make_shared<Wake>(co_await boost::asio::this_coro::executor, 1);
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (test(value_)) co_return value_;
        on_change_.push_back([weak = std::weak_ptr<Wake>(wake)] {
          if (auto w = weak.lock()) w->try_send(boost::system::error_code{});
        });
      }
      co_await wake->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
  }

 private:
  mutable std::mutex mutex_;
  T value_;
  std::uint64_t version_ = 0;
  mutable std::vector<std::function<void()>> on_change_;
};

}  // namespace velmoran::agent::session

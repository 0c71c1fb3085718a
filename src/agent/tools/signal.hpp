#pragma once

// A one-shot signal that coroutines can await from any thread, and the
// run's abort signal built on it.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>

namespace velmoran::agent::tools {

// Fires once; every wait, before or after the firing, completes. Copies
// share one state. Waits can be cancelled (they are raced against others).
class Signal {
 public:
  Signal();

  void fire() const;
  [[nodiscard]] bool fired() const;
  // Completes once the signal has fired.
  [[nodiscard]] boost::asio::awaitable<void> wait() const;
  // Runs `callback` when the signal fires (at once when it has).
  void on_fire(std::function<void()> callback) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The run's stop signal. A child fires with its parent.
class AbortSignal {
 public:
  AbortSignal() = default;

  void fire() const { signal_.fire(); }
  [[nodiscard]] bool fired() const { return signal_.fired(); }
  [[nodiscard]] boost::asio::awaitable<void> wait() const { return signal_.wait(); }
  void on_fire(std::function<void()> callback) const { signal_.on_fire(std::move(callback)); }
  [[nodiscard]] AbortSignal child() const;

 private:
  Signal signal_;
};

}  // namespace velmoran::agent::tools

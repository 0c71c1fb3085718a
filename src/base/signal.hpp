#pragma once

// The one stop signal of the system: fired once from any thread; runs, tool
// calls, model requests and HTTP exchanges hook themselves to it or wait on
// it. A hook is taken out when its handle is dropped, so a signal never
// calls into something that has gone and keeps nothing for waits that ended.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace velmoran::async {

class Signal {
 public:
  struct State;

  // A hook's registration. Dropping it takes the hook out; when the hook is
  // running on another thread at that moment, it waits for it to return.
  class Hook {
   public:
    Hook() = default;
    Hook(Hook&& other) noexcept;
    Hook& operator=(Hook&& other) noexcept;
    Hook(const Hook&) = delete;
    Hook& operator=(const Hook&) = delete;
    ~Hook() { reset(); }
    void reset();

   private:
    friend class Signal;
    Hook(std::shared_ptr<State> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
    std::shared_ptr<State> state_;
    std::uint64_t id_ = 0;
  };

  Signal();

  // Copies share one state.
  void fire() const;
  [[nodiscard]] bool fired() const;
  // Runs `hook` once the signal fires: at once, on this thread, when it has;
  // else on the firing thread, so keep it short and let it not throw.
  [[nodiscard]] Hook on_fire(std::function<void()> hook) const;
  // Completes once the signal has fired. It takes part in per-operation
  // cancellation (a lost race of `||` cancels it), ending with a
  // boost::system::system_error of operation_aborted.
  [[nodiscard]] boost::asio::awaitable<void> wait() const;
  // Blocks the calling thread until the signal fires or `limit` has passed;
  // true when it fired. Only for threads of their own (a tunnel's watcher,
  // a terminal's sign-in), never an io thread or a loop.
  [[nodiscard]] bool block_for(std::chrono::steady_clock::duration limit) const;
  // A signal that fires when this one does and may also fire alone; its
  // hook on this one goes with its last copy.
  [[nodiscard]] Signal child() const;

 private:
  explicit Signal(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace velmoran::async

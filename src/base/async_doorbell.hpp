#pragma once

// A Notify rung from a thread of its own, for one task on the runtime that
// waits for that thread's work.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <memory>
#include <utility>

#include "base/result.hpp"

namespace velmoran::async {

namespace asio = boost::asio;

// Rung for every piece of work the thread hands over, so a ring is one
// write to an eventfd, made only while the task sleeps and under no lock the
// runtime takes. Notify from another thread posts, and a post interrupts the
// reactor while holding the scheduler's lock, which the woken thread then
// sleeps on: two wake-ups where this makes one. Rings before a wait coalesce
// into one. A ring after the bell is gone reaches only the eventfd, which
// lives as long as a ringer does.
class Doorbell {
  struct State;

 public:
  class Ringer {
   public:
    void ring() const;

   private:
    friend class Doorbell;
    explicit Ringer(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  // The system's reason when it has no eventfd to give.
  static Result<Doorbell> open(const asio::any_io_executor& ex);

  [[nodiscard]] Ringer ringer() const { return Ringer(state_); }
  void ring() const { ringer().ring(); }
  // Waits for a ring and takes it; a wait that fails ends as if rung.
  asio::awaitable<void> wait();

 private:
  Doorbell(std::shared_ptr<State> state, asio::posix::stream_descriptor watch)
      : state_(std::move(state)), watch_(std::move(watch)) {}
  std::shared_ptr<State> state_;
  asio::posix::stream_descriptor watch_;  // over a copy of the eventfd, dropped with the bell
};

}  // namespace velmoran::async

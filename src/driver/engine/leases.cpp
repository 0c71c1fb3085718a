#include "driver/engine/leases.hpp"

#include <boost/asio/io_context.hpp>

#include <thread>

#include "driver/engine/results.hpp"

namespace quv::engine {

namespace {

// The process's gates wait on a clock whose timers run on a thread of their
// own, so a waiter occupies no thread of the caller's runtime.
struct ProcessClock {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread{[this] { io.run(); }};
  ~ProcessClock() {
    work.reset();
    io.stop();
    thread.join();
  }
};

}  // namespace

ActionGuard::~ActionGuard() { gates_->release_action(); }

void LeaseSlot::release_typing() {
  if (typing_ && gates_) gates_->release_typing(*typing_);
  typing_.reset();
}

void LeaseSlot::release_action() {
  if (action_ && gates_) gates_->mark_call_ended(action_->generation());
  action_.reset();
}

LeaseGates& LeaseGates::process() {
  static ProcessClock clock;
  static LeaseGates gates(time::steady_clock(clock.io.get_executor()));
  return gates;
}

std::optional<ToolResult> LeaseGates::claim_typing(std::uint64_t pid, LeaseSlot& slot) {
  {
    std::lock_guard lock(typing_mutex_);
    if (!typing_.insert(pid).second) return input_busy_refusal(pid);
  }
  slot.release_typing();
  slot.gates_ = this;
  slot.typing_ = pid;
  return std::nullopt;
}

boost::asio::awaitable<std::optional<ToolResult>> LeaseGates::acquire_action(LeaseSlot& slot) {
  if (!permit_.try_acquire()) {
    for (;;) {
      {
        std::lock_guard lock(holder_mutex_);
        if (holder_ == Holder::finishing && clock_->now() >= call_ended_ + kFinishingGrace) {
          co_return input_busy_refusal(std::nullopt);
        }
      }
      const bool acquired = co_await permit_.acquire_for(*clock_, kPoll);
      if (acquired) break;
    }
  }
  std::uint64_t generation;
  {
    std::lock_guard lock(holder_mutex_);
    generation = ++generation_;
    holder_ = Holder::held;
    holder_generation_ = generation;
  }
  slot.release_action();
  slot.gates_ = this;
  slot.action_ = std::make_shared<ActionGuard>(*this, generation);
  co_return std::nullopt;
}

void LeaseGates::release_typing(std::uint64_t pid) {
  std::lock_guard lock(typing_mutex_);
  typing_.erase(pid);
}

void LeaseGates::mark_call_ended(std::uint64_t generation) {
  std::lock_guard lock(holder_mutex_);
  if (holder_ == Holder::held && holder_generation_ == generation) {
    holder_ = Holder::finishing;
    call_ended_ = clock_->now();
  }
}

void LeaseGates::release_action() {
  {
    std::lock_guard lock(holder_mutex_);
    holder_ = Holder::idle;
  }
  permit_.release();
}

}  // namespace quv::engine

/*
 * Typing lanes are pids in a set, taken or refused at once, while the action lease is one permit.
 * Its holder goes from held to finishing when the call ends, and to idle when the last guard
 * reference goes. Slots and guards point back at the gates without owning them, so the gates must
 * outlive both.
 */
#include "driver/engine/leases.hpp"

#include "base/retry.hpp"
#include "driver/engine/results.hpp"

namespace quv::engine {

ActionGuard::~ActionGuard() { gates_->release_action(); }

void LeaseSlot::release_typing() {
  if (typing_ && gates_) gates_->end_text_input(*typing_);
  typing_.reset();
}

void LeaseSlot::release_action() {
  if (action_ && gates_) gates_->mark_call_ended(action_->generation());
  action_.reset();
}

std::shared_ptr<LeaseGates> LeaseGates::process() {
  // Its timers run on a thread of their own, so a waiter occupies no thread
  // of the caller's runtime. Runtimes share it, so it outlives the static's
  // destruction at exit while a detached worker still unwinds a call.
  static const auto gates = std::make_shared<LeaseGates>(time::process_clock());
  return gates;
}

std::optional<ToolResult> LeaseGates::try_begin_text_input(std::uint64_t pid, LeaseSlot& slot) {
  {
    std::lock_guard lock(typing_mutex_);
    if (!typing_.insert(pid).second) return input_busy_refusal(pid);
  }
  // The old lane goes only after the new one is won, so a refused claim leaves the slot as it was.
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
      // Waiting in short steps lets the loop look at the holder's state again, which may have
      // turned to finishing meanwhile.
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

void LeaseGates::end_text_input(std::uint64_t pid) {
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
    // Idle is set before the permit is released; in the other order it could overwrite the next
    // holder's held state.
    holder_ = Holder::idle;
  }
  permit_.release();
}

}  // namespace quv::engine

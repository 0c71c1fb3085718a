#pragma once

// Calls that deliver input must not overlap. The action lease serialises
// everything that drives the shared desktop; a typing lease, one per target
// process, keeps two text inputs out of one process. A call's input can
// outlive the call (its worker still runs after the call was abandoned): the
// action lease stays held until the worker lets go, and a waiter gives up
// once the previous holder's call has been over for the finishing grace.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_set>

#include "base/async.hpp"
#include "base/time.hpp"
#include "driver/engine/tool.hpp"

namespace quv::engine {

namespace time = velmoran::time;

class LeaseGates;

// The action lease held by one call, shared with any worker the call hands
// it to; the last reference gives the desktop back.
class ActionGuard {
 public:
  ActionGuard(LeaseGates& gates, std::uint64_t generation) : gates_(&gates), generation_(generation) {}
  ActionGuard(const ActionGuard&) = delete;
  ActionGuard& operator=(const ActionGuard&) = delete;
  ~ActionGuard();
  [[nodiscard]] std::uint64_t generation() const { return generation_; }

 private:
  LeaseGates* gates_;
  std::uint64_t generation_;
};

// What a call holds: dropping the slot (the call ends) frees the typing
// lane and marks the action lease as finishing; the desktop is free once
// every worker's reference to the guard is gone too.
class LeaseSlot {
 public:
  LeaseSlot() = default;
  LeaseSlot(const LeaseSlot&) = delete;
  LeaseSlot& operator=(const LeaseSlot&) = delete;
  ~LeaseSlot() { clear(); }

  void release_typing();
  void release_action();
  // Inline, as most slots end holding nothing.
  void clear() {
    if (typing_) release_typing();
    if (action_) release_action();
  }
  [[nodiscard]] std::optional<std::uint64_t> typing_pid() const { return typing_; }
  [[nodiscard]] const std::shared_ptr<ActionGuard>& action() const { return action_; }

 private:
  friend class LeaseGates;
  LeaseGates* gates_ = nullptr;
  std::optional<std::uint64_t> typing_;
  std::shared_ptr<ActionGuard> action_;
};

// The lanes of one process (LeaseGates::process()), or of one test.
class LeaseGates {
 public:
  static constexpr auto kFinishingGrace = std::chrono::seconds(12);
  static constexpr auto kPoll = std::chrono::milliseconds(100);

  explicit LeaseGates(std::shared_ptr<time::Clock> clock) : clock_(std::move(clock)) {}
  LeaseGates(const LeaseGates&) = delete;
  LeaseGates& operator=(const LeaseGates&) = delete;

  static std::shared_ptr<LeaseGates> process();

  // The typing lane of `pid`: taken at once or refused at once. A slot that
  // held another pid's lane lets it go.
  std::optional<ToolResult> claim_typing_lease(std::uint64_t pid, LeaseSlot& slot);
  // The desktop lane: waits while its holder's call runs; refused once that
  // call has ended at least the grace ago while its worker still holds it.
  boost::asio::awaitable<std::optional<ToolResult>> acquire_action(LeaseSlot& slot);

 private:
  friend class ActionGuard;
  friend class LeaseSlot;
  enum class Holder : std::uint8_t { idle, held, finishing };

  void release_typing_lease(std::uint64_t pid);
  void mark_lease_call_ended(std::uint64_t generation);
  void release_action_lease();

  std::shared_ptr<time::Clock> clock_;
  std::mutex typing_mutex_;
  std::unordered_set<std::uint64_t> typing_;
  velmoran::async::Semaphore permit_{1};
  std::mutex holder_mutex_;
  std::uint64_t generation_ = 0;  // under holder_mutex_
  Holder holder_ = Holder::idle;
  std::uint64_t holder_generation_ = 0;
  time::Clock::Instant call_ended_{};
};

}  // namespace quv::engine

#pragma once

// Single-flight gates: at most one run of a slow or hang-prone platform
// operation under way at a time and, after a run its caller gave up on,
// the operation shut until that run ends and then for a cool-down interval.
// A flight that ends normally reopens the gate at once.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/time.hpp"

namespace quv::desktop {

class SingleFlightGate;

// The mark a waiting caller sets when it gives up on a flight; the worker
// may read it at any time.
struct FlightToken {
  std::atomic<bool> abandoned{false};
};

// One run under a gate: the worker holds it until the run ends.
struct Flight {
  std::shared_ptr<SingleFlightGate> gate;
  std::shared_ptr<FlightToken> token;
};

class SingleFlightGate {
 public:
  enum class State : std::uint8_t { idle, in_flight, cooling_down };

  SingleFlightGate(std::shared_ptr<const velmoran::time::Clock> clock, velmoran::time::Clock::Duration interval)
      : clock_(std::move(clock)), interval_(interval) {}

  [[nodiscard]] State state() const;

 private:
  friend std::optional<Flight> try_begin_single_flight(const std::shared_ptr<SingleFlightGate>& gate);
  friend void restart_single_flight_window(const Flight& flight);
  friend void restart_single_flight_window_shared(Flight flight);

  std::shared_ptr<const velmoran::time::Clock> clock_;
  const velmoran::time::Clock::Duration interval_;
  mutable std::mutex mutex_;
  State state_ = State::idle;
  bool cool_down_pending_ = false;            // while in flight
  velmoran::time::Clock::Instant until_{};    // while cooling down
};

// A flight, or none while the gate is in flight or cooling down.
std::optional<Flight> try_begin_single_flight(const std::shared_ptr<SingleFlightGate>& gate);
// The caller gives up on the flight (its wait timed out).
void restart_single_flight_window(const Flight& flight);
// The worker's end of the flight; releases the flight's references.
void restart_single_flight_window_shared(Flight flight);

// Holds a worker's flight and ends it when dropped, so a worker that throws,
// or whose task is dropped before it runs, never leaves its gate in flight.
class FlightHolder {
 public:
  explicit FlightHolder(Flight flight) : flight_(std::move(flight)) {}
  FlightHolder(FlightHolder&& other) noexcept : flight_(std::exchange(other.flight_, std::nullopt)) {}
  FlightHolder& operator=(FlightHolder&&) = delete;
  FlightHolder(const FlightHolder&) = delete;
  FlightHolder& operator=(const FlightHolder&) = delete;
  ~FlightHolder() { end(); }
  // Runs the worker's body and ends the flight as the body returns or
  // throws, before its caller hears the outcome.
  template <class F>
  decltype(auto) run(F&& body) {
    struct End {
      FlightHolder& holder;
      ~End() { holder.end(); }
    } end{*this};
    return std::forward<F>(body)();
  }
  // Ends the flight now; later calls do nothing.
  void end() {
    if (auto flight = std::exchange(flight_, std::nullopt)) restart_single_flight_window_shared(std::move(*flight));
  }

 private:
  std::optional<Flight> flight_;
};

}  // namespace quv::desktop

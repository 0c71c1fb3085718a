#include "driver/desktop/single_flight.hpp"

namespace quv::desktop {

SingleFlightGate::State SingleFlightGate::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

std::optional<Flight> try_begin_single_flight(const std::shared_ptr<SingleFlightGate>& gate) {
  std::lock_guard lock(gate->mutex_);
  if (gate->state_ == SingleFlightGate::State::in_flight) return std::nullopt;
  if (gate->state_ == SingleFlightGate::State::cooling_down && gate->clock_->now() < gate->until_) {
    return std::nullopt;
  }
  gate->state_ = SingleFlightGate::State::in_flight;
  gate->cool_down_pending_ = false;
  return Flight{gate, std::make_shared<FlightToken>()};
}

void restart_single_flight_window(const Flight& flight) {
  flight.token->abandoned.store(true);
  SingleFlightGate& gate = *flight.gate;
  std::lock_guard lock(gate.mutex_);
  if (gate.state_ == SingleFlightGate::State::in_flight) {
    gate.cool_down_pending_ = true;
  } else if (gate.interval_ == velmoran::time::Clock::Duration::zero()) {
    gate.state_ = SingleFlightGate::State::idle;
  } else {
    gate.state_ = SingleFlightGate::State::cooling_down;
    gate.until_ = gate.clock_->now() + gate.interval_;
  }
}

void restart_single_flight_window_shared(Flight flight) {
  {
    SingleFlightGate& gate = *flight.gate;
    std::lock_guard lock(gate.mutex_);
    if (gate.state_ == SingleFlightGate::State::in_flight && gate.cool_down_pending_ &&
        gate.interval_ != velmoran::time::Clock::Duration::zero()) {
      gate.state_ = SingleFlightGate::State::cooling_down;
      gate.until_ = gate.clock_->now() + gate.interval_;
    } else {
      gate.state_ = SingleFlightGate::State::idle;
    }
    gate.cool_down_pending_ = false;
  }
  flight.gate.reset();
  flight.token.reset();
}

}  // namespace quv::desktop

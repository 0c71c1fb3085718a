#include "driver/desktop/single_flight.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

#include "base/test_support.hpp"
#include "driver/desktop/testing/sim_desktop.hpp"

namespace quv::desktop {
namespace {

using namespace std::chrono_literals;
using State = SingleFlightGate::State;
using velmoran::test_support::ManualClock;

struct Gates : ::testing::Test {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<SingleFlightGate> gate(std::chrono::seconds interval) {
    return std::make_shared<SingleFlightGate>(clock, interval);
  }
};

TEST_F(Gates, OneFlightAtATimeAndANormalEndReopensAtOnce) {
  for (auto interval : {0s, 30s}) {
    auto g = gate(interval);
    auto first = try_begin_single_flight(g);
    ASSERT_TRUE(first);
    EXPECT_FALSE(try_begin_single_flight(g));
    restart_single_flight_window_shared(*first);
    EXPECT_EQ(g->state(), State::idle);
    EXPECT_TRUE(try_begin_single_flight(g)) << interval.count();
  }
}

TEST_F(Gates, AnAbandonedFlightShutsTheGateUntilItEndsAndThenForTheInterval) {
  auto g = gate(30s);
  auto flight = try_begin_single_flight(g);
  restart_single_flight_window(*flight);
  EXPECT_TRUE(flight->token->abandoned);
  EXPECT_EQ(g->state(), State::in_flight);
  EXPECT_FALSE(try_begin_single_flight(g));
  clock->advance(60s);  // the time it hung counts for nothing
  EXPECT_FALSE(try_begin_single_flight(g));
  restart_single_flight_window_shared(*flight);
  EXPECT_EQ(g->state(), State::cooling_down);
  clock->advance(30s - 1ns);
  EXPECT_FALSE(try_begin_single_flight(g));
  clock->advance(1ns);  // exactly at the end of the cool-down
  EXPECT_TRUE(try_begin_single_flight(g));
}

TEST_F(Gates, AZeroIntervalOnlySerialises) {
  auto g = gate(0s);
  auto flight = try_begin_single_flight(g);
  restart_single_flight_window(*flight);
  EXPECT_FALSE(try_begin_single_flight(g));
  restart_single_flight_window_shared(*flight);
  EXPECT_TRUE(try_begin_single_flight(g));
}

TEST_F(Gates, AnAbandonmentAfterTheEndShutsTheGateFromThatMoment) {
  auto thirty = gate(30s);
  auto zero = gate(0s);
  for (auto* g : {&thirty, &zero}) {
    auto flight = try_begin_single_flight(*g);
    const Flight kept = *flight;
    restart_single_flight_window_shared(*flight);
    restart_single_flight_window(kept);
  }
  EXPECT_EQ(thirty->state(), State::cooling_down);
  EXPECT_EQ(zero->state(), State::idle);
  clock->advance(30s);
  EXPECT_TRUE(try_begin_single_flight(thirty));
}

TEST_F(Gates, AHeldFlightEndsWhenItsHolderIsDroppedUnrun) {
  auto g = gate(30s);
  {
    FlightHolder held(*try_begin_single_flight(g));
    FlightHolder moved(std::move(held));  // the moved-from holder ends nothing
    EXPECT_EQ(g->state(), State::in_flight);
  }
  EXPECT_EQ(g->state(), State::idle);
  FlightHolder ended(*try_begin_single_flight(g));
  EXPECT_THROW(ended.run([&]() -> int {
    EXPECT_EQ(g->state(), State::in_flight);
    throw std::runtime_error("worker failed");
  }),
               std::runtime_error);
  EXPECT_EQ(g->state(), State::idle);
  auto next = try_begin_single_flight(g);
  ASSERT_TRUE(next);
  ended.end();  // a second end leaves the next flight alone
  EXPECT_EQ(g->state(), State::in_flight);
}

}  // namespace
}  // namespace quv::desktop

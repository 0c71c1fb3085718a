#pragma once

// Bounded accessibility calls: the call runs on a thread of its own, the
// caller waits only until a deadline, and the call's single-flight gate
// keeps a second call from starting while one is stuck in a hung
// application. A thread that misses its deadline is left to finish; it
// reopens the gate when its call returns.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/log.hpp"
#include "base/threads.hpp"
#include "base/time.hpp"
#include "driver/desktop/single_flight.hpp"
#include "driver/desktop/words.hpp"

namespace quv::desktop {

enum class BoundedOutcome : std::uint8_t { completed, skipped, timed_out, ended_without_result, spawn_failed };

template <class T>
struct BoundedCallResult {
  BoundedOutcome outcome = BoundedOutcome::ended_without_result;
  std::optional<T> value;  // completed
  std::string spawn_error;
};

// How long a call into an accessibility provider may keep its caller.
inline constexpr std::chrono::milliseconds kProviderCallDeadline(4000);

struct BoundedCall {
  std::string_view purpose;   // in the thread's name and the events
  std::string_view fallback;  // what the caller does instead, for the events
  std::chrono::milliseconds deadline;
};

namespace detail {

template <class T>
struct BoundedChannel {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<T> value;
  bool closed = false;
  bool deadline_passed = false;
};

}  // namespace detail

// Blocks its caller until the value, the thread's end or the deadline on
// `clock`. `work` reads the flight's token to see whether it was abandoned.
template <class T>
BoundedCallResult<T> run_bounded_uia_call(const DesktopWords& words, velmoran::time::Clock& clock,
                                      const std::shared_ptr<SingleFlightGate>& gate, const BoundedCall& call,
                                      std::function<T(const FlightToken&)> work) {
  namespace log = velmoran::log;
  const std::string name = std::string(words.ax) + " " + std::string(call.purpose);
  auto flight = try_begin_single_flight(gate);
  if (!flight) {
    log::write(log::Level::debug, words.enum_target, name + " skipped while another provider call is in flight");
    return {BoundedOutcome::skipped, std::nullopt, {}};
  }
  auto channel = std::make_shared<detail::BoundedChannel<T>>();
  const Flight waiting = *flight;
  // The thread owns the flight and the sending end; it reopens the gate and
  // then closes the channel on every path, so a call its caller makes next
  // never finds this one still in flight.
  auto body = [channel, flight = *flight, work = std::move(work)]() mutable {
    std::optional<T> value;
    try {
      value.emplace(work(*flight.token));
    } catch (...) {
    }
    restart_single_flight_window_shared(std::move(flight));
    {
      std::lock_guard lock(channel->mutex);
      channel->value = std::move(value);
      channel->closed = true;
    }
    channel->changed.notify_all();
  };
  flight.reset();
  if (auto started = velmoran::threads::start_detached(std::string(words.ax_thread_prefix) + std::string(call.purpose),
                                                       std::move(body));
      !started) {
    log::warn(words.enum_target, "failed to spawn " + name + " thread: " + started.error().full());
    // The body never ran: end the flight it held.
    restart_single_flight_window_shared(Flight{waiting.gate, waiting.token});
    return {BoundedOutcome::spawn_failed, std::nullopt, started.error().full()};
  }
  auto timer = clock.call_after(call.deadline, [channel] {
    {
      std::lock_guard lock(channel->mutex);
      channel->deadline_passed = true;
    }
    channel->changed.notify_all();
  });
  std::unique_lock lock(channel->mutex);
  channel->changed.wait(lock, [&] { return channel->closed || channel->deadline_passed; });
  if (channel->closed) {
    if (channel->value) return {BoundedOutcome::completed, std::move(channel->value), {}};
    lock.unlock();
    log::warn(words.enum_target, name + " thread exited without a result");
    return {BoundedOutcome::ended_without_result, std::nullopt, {}};
  }
  lock.unlock();
  restart_single_flight_window(waiting);
  log::warn(words.enum_target, name + " exceeded " + std::to_string(call.deadline.count()) + "ms; falling back to " +
                                   std::string(call.fallback) + "; no other " + std::string(words.ax) +
                                   " worker will start until this provider call returns");
  return {BoundedOutcome::timed_out, std::nullopt, {}};
}

}  // namespace quv::desktop

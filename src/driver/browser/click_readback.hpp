#pragma once

// How a click tells what it did: the element's bounded state read before
// the click and polled after it for a change, the clause the answer ends
// with, and the action record the engine keeps of it.

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/time.hpp"
#include "driver/browser/action_steps.hpp"
#include "driver/browser/cdp/socket.hpp"
#include "driver/engine/execution_record.hpp"

namespace quv::browser {

// The page function that answers an element's bounded state: its ARIA
// states, disabled and checked, value, innerText and the document's URL.
extern const std::string_view kElementStateProbe;

// The probe's answer for the element `object_id`, within `timeout`.
boost::asio::awaitable<velmoran::Result<boost::json::value>> read_dom_element_value(
    cdp::CdpSocketRef socket, std::string session_id, std::string object_id, velmoran::time::Clock::Duration timeout);

struct ClickReadback {
  std::uint8_t observed = 0;
  std::uint8_t outside_target = 0;
  engine::ActionEffect effect = engine::ActionEffect::unverifiable;
};
inline constexpr ClickReadback kReadbackChanged{1, 0, engine::ActionEffect::confirmed};
inline constexpr ClickReadback kReadbackOutsideTarget{1, 1, engine::ActionEffect::confirmed};
inline constexpr ClickReadback kReadbackUnchanged{1, 0, engine::ActionEffect::unverifiable};
inline constexpr ClickReadback kReadbackUnavailable{0, 0, engine::ActionEffect::unverifiable};

// The clause an answer appends for the outcome, beginning "; ".
std::string_view readback_clause(const ClickReadback& outcome);

// Reads the state every 25 ms on `clock` for at most 400 ms after the click
// until it differs from `before`; unavailable without a state before or
// when a read fails.
boost::asio::awaitable<ClickReadback> click_readback(velmoran::time::Clock& clock, cdp::CdpSocketRef socket,
                                                     std::string session_id, std::string object_id,
                                                     velmoran::Result<boost::json::value> before);

// The record of a click by `route`; the DOM route is always background.
engine::ExecutionRecord dom_click_action_record(const ClickReadback& outcome, InputRoute route, bool foreground);

}  // namespace quv::browser

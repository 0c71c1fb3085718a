#pragma once

// Setting or clearing the emulated "prefers-reduced-motion: reduce" on one
// session of a tab, keeping the socket's record of emulated media in step.

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

#include "base/result.hpp"
#include "driver/browser/cdp/socket.hpp"

namespace quv::browser::cdp {

struct EmulationOutcome {
  std::optional<velmoran::Error> error;
  // The browser no longer knows the session (a "(-32001)" failure).
  bool session_missing = false;
};

// `clear` false asks for reduced motion, true for the page's own default.
// On a clear, and on a missing session, the key's record of that session is
// dropped; recording a set one is the caller's.
boost::asio::awaitable<EmulationOutcome> set_reduced_motion_emulation(std::string session_id, CdpSocketRef socket,
                                                                      std::string key, bool clear);

}  // namespace quv::browser::cdp

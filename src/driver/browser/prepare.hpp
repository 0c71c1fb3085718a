#pragma once

// browser_prepare's core: an owned endpoint a running browser already
// exposes, or a separate driver-owned browser launched on a driver-owned
// profile whose endpoint is proven to be that process's. Launches back off
// after repeated failures; every failed launch cleans up what it made.

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "driver/browser/engine.hpp"

namespace quv::browser {

inline constexpr std::chrono::seconds kPortFileWait{20};
inline constexpr std::chrono::seconds kListenerWait{5};
// Between looks at the port file and the listener: a launch is proven within
// a few milliseconds of the browser listening.
inline constexpr int kPollInterval = 20;

struct PortFile {
  std::uint16_t port = 0;
  std::string path;  // "/devtools/browser/..."
};
// The two lines a browser writes once it listens; none until they are whole.
std::optional<PortFile> parse_port_file(std::string_view text);

BrowserResult<void> check_launch_backoff(BrowserEngine& engine, velmoran::time::Clock::Instant now);
void record_launch_failure(BrowserEngine& engine, velmoran::time::Clock::Instant now, bool forced, std::string message);
BrowserError security_prompt_refusal(bool already_open);

boost::asio::awaitable<BrowserResult<PrepareOutcome>> prepare_isolated_profile(BrowserEngine& engine,
                                                                               PrepareRequest request);

}  // namespace quv::browser

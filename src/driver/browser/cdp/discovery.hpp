#pragma once

// Reading a browser's DevTools endpoint from its loopback version document,
// strictly: one hand-made request, a bounded read, one time limit for all,
// and no answer whenever anything is off.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/time.hpp"

namespace quv::browser::cdp {

inline constexpr std::chrono::seconds kDevtoolsProbeTimeout{2};
inline constexpr std::size_t kDevtoolsProbeMaxBytes = 262144;

// "ws://127.0.0.1:<port><path>" when 127.0.0.1:<port> reports a loopback
// ws:// endpoint on that very port; none otherwise.
boost::asio::awaitable<std::optional<std::string>> discover_devtools_endpoint(
    std::uint16_t port, velmoran::time::Clock::Duration limit = kDevtoolsProbeTimeout);

// The first Content-Length of a response's header block whose name stands
// right before the colon (in any letter case) and whose value reads.
std::optional<std::uint64_t> response_content_length(std::string_view head);

}  // namespace quv::browser::cdp

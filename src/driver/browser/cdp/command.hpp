#pragma once

// Sending one DevTools command and waiting a bounded time for its reply:
// the one way the browser code talks to a browser. Failures are texts that
// callers read ("CDP <method> failed (<code>): <message>" carries the
// protocol's code in parentheses).

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/time.hpp"
#include "driver/browser/cdp/socket.hpp"

namespace quv::browser::cdp {

// The time-out of an ordinary command.
inline constexpr std::chrono::seconds kCdpCommandTimeout{20};

// The methods a socket to the user's own browser profile sends, sorted.
std::span<const std::string_view> existing_profile_methods();
[[nodiscard]] bool existing_profile_allows(std::string_view method);

// The reply's "result" (null when it has none), or the failure's text. The
// time-out counts from the moment the command has been written.
boost::asio::awaitable<velmoran::Result<boost::json::value>> send_cdp_command(
    CdpSocketRef socket, std::string method, boost::json::value params, std::optional<std::string> session_id,
    velmoran::time::Clock::Duration timeout);
// send_cdp_command with kCdpCommandTimeout.
boost::asio::awaitable<velmoran::Result<boost::json::value>> call_cdp(CdpSocketRef socket, std::string method,
                                                                      boost::json::value params,
                                                                      std::optional<std::string> session_id = {});

// A time-out as the failure texts write it: "20s", "1.5s", "50ms".
std::string duration_text(velmoran::time::Clock::Duration duration);

}  // namespace quv::browser::cdp

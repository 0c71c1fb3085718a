#pragma once

// The controller side of the envelope protocol: one request envelope per
// operation ("metadata", "list" or "call") through a carrier, its reply
// turned into the operation's JSON or an SdkError, and a request abandoned
// before its reply cancelled on the remote side.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "base/time.hpp"
#include "driver/sdk/envelope.hpp"
#include "driver/sdk/error.hpp"

namespace quv::sdk {

// How a driver handle reaches a remote driver. Exchanges may overlap.
class Carrier {
 public:
  virtual ~Carrier() = default;
  virtual boost::asio::awaitable<SdkResult<EnvelopeCapabilities>> capabilities() = 0;
  // The reply received for the envelope, or the text of a transport failure.
  virtual boost::asio::awaitable<velmoran::Result<DriverReplyEnvelope>> exchange(
      DriverRequestEnvelope envelope) = 0;
  // Its outcome is nobody's concern.
  virtual boost::asio::awaitable<void> cancel(std::string request_id) = 0;
  // The text of a failure, which a shutdown reports.
  virtual boost::asio::awaitable<velmoran::Result<void>> close() = 0;
};

struct RemoteRequest {
  std::string operation;  // "metadata", "list" or "call"
  std::optional<std::string> name;
  std::optional<boost::json::value> arguments;
};

// Ahead of the present by less than the receiver's 120 s horizon, so a
// receiver whose clock is a little behind ours still takes the request.
inline constexpr std::int64_t kRemoteDeadlineAheadMs = 115'000;

// Sets no timer: the deadline in the envelope is the receiver's to keep.
// A transport failure of a "call" is `ActionInterrupted` (Unknown), of
// another operation `Remote`; either way the request is cancelled remotely,
// as it is when the caller drops the pending call.
boost::asio::awaitable<SdkResult<boost::json::value>> call_remote_tool(
    std::shared_ptr<Carrier> carrier, RemoteRequest request,
    velmoran::time::WallClock wall_clock = &velmoran::time::wall_ms);

// The carrier of a driver's envelope HTTP listener at `base_url`
// ("http://127.0.0.1:<port>"): it opens a connection first and sends the
// generation with every later route call.
boost::asio::awaitable<SdkResult<std::shared_ptr<Carrier>>> open_http_carrier(std::string base_url);

}  // namespace quv::sdk

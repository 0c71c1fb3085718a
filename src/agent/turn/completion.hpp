#pragma once

// Model requests with the retry policy that runs and one-shot questions
// share, and the one-shot question itself: a system text, one user text,
// no tools, and a reply that must end normally.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "agent/proxy/reply.hpp"
#include "agent/proxy/request.hpp"
#include "base/result.hpp"
#include "base/signal.hpp"
#include "protocol/event.hpp"

namespace velmoran::agent::turn {

inline constexpr std::uint32_t kMaxRetries = 3;
inline constexpr std::chrono::milliseconds kMaxRetryDelay{60'000};

// The wait before retry number `retry` (1, 2, 3) of a transient failure.
std::chrono::milliseconds retry_delay(std::uint32_t retry, std::optional<std::chrono::nanoseconds> retry_after);

// How a caller reaches the model: the exchange, and the wait between tries
// (on the caller's clock, so tests need not sleep).
struct ModelAccess {
  std::function<boost::asio::awaitable<proxy::ModelReply>(const proxy::ModelRequest&, const proxy::EventSink&,
                                                          async::Signal)>
      send;
  std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> sleep;
};

using RetryNotice = std::function<void(protocol::Event::Retry)>;

// Sends the request, retrying transient failures up to three times; a wait
// cut short by `cancel` makes the reply an aborted one.
boost::asio::awaitable<proxy::ModelReply> send_with_retries(const ModelAccess& access,
                                                            const proxy::ModelRequest& request,
                                                            const proxy::EventSink& sink, async::Signal cancel,
                                                            const RetryNotice& on_retry);

// The reply when it ended normally; otherwise why not, as its text. Silent:
// no stream event or retry reaches anyone.
boost::asio::awaitable<Result<proxy::Assistant>> complete_text(ModelAccess access, const proxy::Model& model,
                                                               std::string system, std::string text,
                                                               async::Signal cancel,
                                                               std::optional<std::string> effort);

}  // namespace velmoran::agent::turn

#pragma once

// The proxy client: one per service, shared by every session as its way to
// look models up and send model requests to the user's model proxy.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "agent/proxy/failure.hpp"
#include "agent/proxy/model.hpp"
#include "agent/proxy/reply.hpp"
#include "agent/proxy/request.hpp"
#include "agent/proxy/settings.hpp"
#include "base/net/http.hpp"
#include "base/time.hpp"
#include "base/signal.hpp"

namespace velmoran::agent::proxy {

// Left to us: the public model catalogue whose /api.json lists prices.
inline constexpr std::string_view kDefaultPriceUrl = "https://models.dev/api.json";
// The most one event of a model stream, or one answer read whole, may
// hold: far above any real one, and what a peer that never ends a line or a
// body can cost us.
inline constexpr std::size_t kAnswerLimit = std::size_t{16} << 20;
// VELMORAN_PRICES_URL when it is set (empty: prices are never fetched),
// else the default.
std::string default_price_url();

struct ClientOptions {
  Directories dirs;
  // Where the client reads, parses and writes its files and parses large
  // documents: the runtime's blocking pool.
  boost::asio::any_io_executor blocking;
  std::chrono::milliseconds idle_limit{300'000};
  std::chrono::milliseconds connect_limit{15'000};
  std::chrono::milliseconds get_limit{30'000};
  std::chrono::milliseconds price_limit{8'000};
  std::string price_url = default_price_url();  // empty: no prices
  std::string extra_ca_pem;             // test seam: a CA trusted beside the system's
  time::WallClock now_ms;
};

struct ProxyClient : std::enable_shared_from_this<ProxyClient> {
  ProxyClient(ClientOptions options, std::shared_ptr<http::Client> http);

  ClientOptions options;
  std::shared_ptr<http::Client> http;
  std::int64_t now() const { return options.now_ms(); }

  // The one cache lock and what it guards (mutable: readers of a const
  // client keep what they read).
  mutable std::mutex cache_lock;
  mutable std::shared_ptr<const Catalog> catalog;
  mutable std::int64_t last_attempt = 0;
  mutable std::shared_ptr<const Prices> prices;
};

// Fails when the HTTP client's TLS set-up fails (the system's CA set cannot
// be read, or the extra CA is not PEM).
Result<std::shared_ptr<ProxyClient>> new_proxy_client(ClientOptions options);

struct ProxyTarget {
  std::string url;  // scheme included, without trailing "/", "/v1" or "/backend-api"
  std::string key;
};

template <class T>
using Outcome = std::expected<T, Failure>;

// The address as the user typed it, made the base of every path we ask for:
// trimmed, without trailing "/", "/v1" or "/backend-api", "http://" when it
// names no scheme.
std::string proxy_address(std::string_view url);

// Where the proxy is and its key, from proxy.json (read on the blocking
// pool when it changed).
boost::asio::awaitable<Outcome<ProxyTarget>> proxy_target(const ProxyClient& client);

boost::asio::awaitable<Outcome<json::Document>> get_json(const ProxyClient& client, const ProxyTarget& target,
                                                         std::string path);

// One model request's exchange: POST, check the answer, stream it through
// the decoder into the reader. Completed, or the failure.
boost::asio::awaitable<Outcome<void>> post_event_stream(const ProxyClient& client, std::string path,
                                                        http::Headers wire_headers, std::string body,
                                                        ReplyReader& reader, const EventSink& sink,
                                                        const async::Signal* stop = nullptr);

// Never fails: whatever goes wrong is in the reply. A stop closes the
// connection from the executor the request runs on: run it on a strand (or a
// single-threaded context), as sessions do.
boost::asio::awaitable<ModelReply> send_model_request(const ProxyClient& client, const ModelRequest& request,
                                                      const EventSink& sink, const async::Signal& cancel);

struct Aborted {};
using ExchangeEnd = std::variant<std::monostate, Aborted, Failure>;  // monostate: completed
ModelReply finish_reply(const Model& model, StreamedReply reply, ExchangeEnd end);
Usage price_usage(const Price& price, const Tokens& tokens);

}  // namespace velmoran::agent::proxy

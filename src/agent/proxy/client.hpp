#pragma once

// The proxy client: one per service, shared by every session as its way to
// look models up and send model requests to the user's model proxy.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "agent/proxy/cancel.hpp"
#include "agent/proxy/failure.hpp"
#include "agent/proxy/model.hpp"
#include "agent/proxy/reply.hpp"
#include "agent/proxy/request.hpp"
#include "agent/proxy/settings.hpp"
#include "base/http.hpp"

namespace boost::asio {
class thread_pool;
}

namespace velmoran::agent::proxy {

// Left to us: the public model catalogue whose /api.json lists prices.
inline constexpr std::string_view kDefaultPriceUrl = "https://models.dev/api.json";

struct ClientOptions {
  Directories dirs;
  std::chrono::milliseconds idle_limit{300'000};
  std::chrono::milliseconds connect_limit{15'000};
  std::chrono::milliseconds get_limit{30'000};
  std::chrono::milliseconds price_limit{8'000};
  std::string price_url{kDefaultPriceUrl};
  std::string extra_ca_pem;             // test seam: a CA trusted beside the system's
  std::function<std::int64_t()> now_ms;  // the wall clock unless given
};

struct ProxyClient : std::enable_shared_from_this<ProxyClient> {
  explicit ProxyClient(ClientOptions options);
  ~ProxyClient();

  ClientOptions options;
  std::shared_ptr<http::Client> http;
  std::unique_ptr<boost::asio::thread_pool> workers;  // parsing large documents
  std::int64_t now() const { return options.now_ms(); }

  // The one cache lock and what it guards.
  mutable std::mutex cache_lock;
  mutable std::shared_ptr<const Catalog> catalog;
  mutable std::int64_t last_attempt = 0;
  // mutable: a shared table is cached by readers of a const client
  mutable std::shared_ptr<const Prices> prices;
};

std::shared_ptr<ProxyClient> new_proxy_client(ClientOptions options);
std::shared_ptr<ProxyClient> new_proxy_client(std::filesystem::path config_dir, std::filesystem::path data_dir);

struct ProxyTarget {
  std::string url;  // scheme included, without trailing "/", "/v1" or "/backend-api"
  std::string key;
};

template <class T>
using Outcome = std::expected<T, Failure>;

Outcome<ProxyTarget> proxy_target(const ProxyClient& client);

boost::asio::awaitable<Outcome<json::Document>> get_json(const ProxyClient& client, const ProxyTarget& target,
                                                         std::string path);

// One model request's exchange: POST, check the answer, stream it through
// the decoder into the reader. Completed, or the failure.
boost::asio::awaitable<Outcome<void>> post_event_stream(const ProxyClient& client, std::string path,
                                                        http::Headers wire_headers, std::string body,
                                                        ReplyReader& reader, const EventSink& sink,
                                                        const http::Abort* abort = nullptr);

// Never fails: whatever goes wrong is in the reply. A stop closes the
// connection from the executor the request runs on: run it on a strand (or a
// single-threaded context), as sessions do.
boost::asio::awaitable<ModelReply> send_model_request(const ProxyClient& client, const ModelRequest& request,
                                                      const EventSink& sink, const CancelSignal& cancel);

struct Aborted {};
using ExchangeEnd = std::variant<std::monostate, Aborted, Failure>;  // monostate: completed
ModelReply finish_reply(const Model& model, StreamedReply reply, ExchangeEnd end);
Usage price_usage(const Price& price, const Tokens& tokens);

// Milliseconds since 1970 by the system clock, 0 before it.
std::int64_t wall_now_ms();

}  // namespace velmoran::agent::proxy

/*
 * Sets up what the service's connections share and serves listeners with it. The constructor fills
 * one EdgeState from the service's state and starts a coroutine that copies the service's
 * broadcast into the edge's push channel. Each call of serve() then adds its own authorization
 * plan and runs a listener on that same EdgeState.
 */
#include "service/edge/service_edge.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>

#include <mutex>

#include "base/async.hpp"
#include "protocol/server_message.hpp"
#include "service/dispatch/edge_dispatcher.hpp"
#include "service/edge/endpoint.hpp"
#include "service/edge/mcp_relay.hpp"
#include "service/storage/api_keys.hpp"

namespace velmoran::service::edge {
namespace {

class StoredKeys final : public KeyStore {
 public:
  explicit StoredKeys(std::shared_ptr<ServiceState> state) : state_(std::move(state)) {}
  // The database mutex is held for the whole lookup, so a call waits while other code holds it.
  Result<std::optional<std::string>> find_api_key(std::string_view hash) override {
    std::lock_guard lock(state_->db.mutex);
    return storage::api_key_name(state_->db.value, hash);
  }

 private:
  std::shared_ptr<ServiceState> state_;
};

// Carries the service's broadcast to the connections: each message is
// serialised once here and its text shared by every connection. It holds
// neither the service nor the edge, so it ends when the service does.
boost::asio::awaitable<void> forward_pushes(ServerBroadcast::Receiver from, PushChannel::Sender to, LogSink log) {
  // Shared with the callback given to on_ready, so the notifier still exists if that callback runs
  // after this coroutine has ended.
  auto wake = std::make_shared<async::Notify>(co_await boost::asio::this_coro::executor);
  for (;;) {
    auto next = from.try_recv();
    if (auto* message = std::get_if<ServerMessagePtr>(&next)) {
      to.send(std::make_shared<const std::string>(protocol::serialize_server_message(**message)));
    } else if (auto* lag = std::get_if<ServerBroadcast::Lagged>(&next)) {
      // A lag loses messages but does not end the loop; forwarding goes on with the next one
      // received.
      log(log::Level::warn, kServerTarget, fmt::format("pushes fell behind, dropped {} unsent", lag->skipped), {});
    } else if (std::holds_alternative<ServerBroadcast::Closed>(next)) {
      co_return;
    } else {
      from.on_ready([wake] { wake->notify(); });
      co_await wake->wait();
    }
  }
}

}  // namespace

struct ServiceEdge::Parts {
  // Declared before `edge`, so it is destroyed after it: the edge state keeps a plain pointer to
  // this pool.
  boost::asio::thread_pool blocking{4};
  std::shared_ptr<EdgeState> edge = std::make_shared<EdgeState>(PushChannel::make(kPushCapacity).first);
};

ServiceEdge::ServiceEdge(std::shared_ptr<ServiceState> state)
    : parts_(std::make_unique<Parts>()) {
  EdgeState& e = *parts_->edge;
  e.host_name = state->host_name;
  e.service_id = state->service_id;
  e.dispatcher = service_dispatcher(state);
  e.logins = std::make_shared<LoginRegistry>();
  e.keys = std::make_shared<StoredKeys>(state);
  e.blocking = &parts_->blocking;
  e.log = service_log();
  // The coroutine runs detached on the service's executor with its own receiver, sender and log,
  // so it needs nothing from this object and ends when the broadcast closes.
  boost::asio::co_spawn(state->executor, forward_pushes(state->broadcast.subscribe(), e.pushes, e.log),
                        boost::asio::detached);
}

// Waits for the jobs already given to the pool before the parts they may use are destroyed.
ServiceEdge::~ServiceEdge() { parts_->blocking.join(); }

boost::asio::awaitable<Result<void>> ServiceEdge::serve(boost::asio::ip::tcp::acceptor listener,
                                                        std::optional<startup::PublicAuth> public_auth) {
  ListenerPlan plan;
  // Without public auth the plan keeps its default authorizer. With it, a text in
  // `no_forge_tokens` becomes the error side of the expected value, the reason such tokens are
  // refused.
  if (public_auth) {
    // The audience itself matters only once forge tokens are verified.
    plan.authorizer = Authorizer{public_auth->no_forge_tokens
                                     ? std::expected<std::string, std::string>(
                                           std::unexpect, *public_auth->no_forge_tokens)
                                     : std::expected<std::string, std::string>(std::string())};
  }
  // Serving ends with an error only, so the Result of serve() never holds success.
  Error failure = co_await serve_listener(std::move(listener), parts_->edge, std::move(plan));
  co_return std::unexpected(std::move(failure));
}

}  // namespace velmoran::service::edge

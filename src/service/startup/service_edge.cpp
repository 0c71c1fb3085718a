/*
 * Builds the state that the listeners of one service share and serves each listener over it. The
 * constructor fills an EdgeState from the ServiceState and starts one coroutine that passes the
 * service's broadcast on to the edge's push channel. After that, serve can run for several
 * listeners at once, each holding the same EdgeState.
 */
#include "service/startup/service_edge.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <mutex>

#include "base/async.hpp"
#include "protocol/server_message.hpp"
#include "service/edge/endpoint.hpp"
#include "service/startup/edge_dispatcher.hpp"
#include "service/storage/api_keys.hpp"

namespace velmoran::service::startup {
namespace {

class StoredKeys final : public edge::KeyStore {
 public:
  explicit StoredKeys(std::shared_ptr<ServiceState> state) : state_(std::move(state)) {}
  // The lock lasts until the return value is built, so the whole query runs under the database
  // mutex.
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
boost::asio::awaitable<void> forward_pushes(ServerBroadcast::Receiver from, edge::PushChannel::Sender to,
                                            edge::LogSink log) {
  // Shared, because the callback given to on_ready keeps its own reference and may outlive this
  // coroutine.
  auto wake = std::make_shared<async::Notify>(co_await boost::asio::this_coro::executor);
  for (;;) {
    auto next = from.try_recv();
    if (auto* message = std::get_if<ServerMessagePtr>(&next)) {
      to.send(std::make_shared<const std::string>(protocol::serialize_server_message(**message)));
    } else if (auto* lag = std::get_if<ServerBroadcast::Lagged>(&next)) {
      // The skipped messages are not sent again; the loop goes on with the next one still held.
      log(log::Level::warn, edge::kServerTarget, fmt::format("pushes fell behind, dropped {} unsent", lag->skipped),
          {});
    } else if (std::holds_alternative<ServerBroadcast::Closed>(next)) {
      co_return;
    } else {
      // Nothing is waiting: ask to be woken, then go round to try_recv again. A wake-up that finds
      // no message just registers once more.
      from.on_ready([wake] { wake->notify(); });
      co_await wake->wait();
    }
  }
}

}  // namespace

// The header only declares EdgeState, so this struct keeps its definition out of the files that
// include the header.
struct ServiceEdge::Parts {
  std::shared_ptr<edge::EdgeState> edge;
};

ServiceEdge::ServiceEdge(std::shared_ptr<ServiceState> state)
    : parts_(std::make_unique<Parts>(std::make_shared<edge::EdgeState>(
          edge::make_push_channel(), *state->connection_loops))) {
  edge::EdgeState& e = *parts_->edge;
  e.host_name = state->host_name;
  e.service_id = state->service_id;
  e.dispatcher = service_dispatcher(state);
  // This pointer refers to `screens` inside the state but shares ownership of the whole state, so
  // the store cannot outlive the object it is part of.
  e.screens = std::shared_ptr<ScreenStore>(state, &state->screens);
  e.keys = std::make_shared<StoredKeys>(state);
  e.blocking = state->blocking;
  e.log = edge::service_log();
  // subscribe runs here, before the coroutine first does, so a message broadcast in between is not
  // missed for want of a receiver.
  boost::asio::co_spawn(state->executor, forward_pushes(state->broadcast.subscribe(), e.pushes, e.log),
                        boost::asio::detached);
}

// Defined here because unique_ptr needs the complete Parts to delete it.
ServiceEdge::~ServiceEdge() = default;

// The body starts when the result is first awaited and reads `parts_` then, so this object must
// still exist at that point. serve_listener yields just an Error, hence the result is never a
// success.
boost::asio::awaitable<Result<void>> ServiceEdge::serve(boost::asio::ip::tcp::acceptor listener,
                                                        std::optional<edge::ForgeCheckSettings> public_auth) {
  edge::ListenerPlan plan;
  plan.authorizer = std::move(public_auth);
  Error failure = co_await edge::serve_listener(std::move(listener), parts_->edge, std::move(plan));
  co_return std::unexpected(std::move(failure));
}

}  // namespace velmoran::service::startup

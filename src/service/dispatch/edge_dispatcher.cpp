/*
 * Connects the edge to the request handlers: each request runs through handle_client_message in
 * the name of the client that sent it, and the resulting message goes back as text together with
 * its lane.
 */
#include "service/dispatch/edge_dispatcher.hpp"

#include "service/dispatch/dispatch.hpp"

namespace velmoran::service {
namespace {

class ServiceDispatcher final : public edge::Dispatcher {
 public:
  explicit ServiceDispatcher(std::shared_ptr<ServiceState> state) : state_(std::move(state)) {}

  boost::asio::awaitable<Result<edge::Reply>> handle(protocol::ClientMessage request,
                                                     edge::ClientHandle client) override {
    Requester requester;
    requester.connection = client.client();
    // `client` is taken by value, so the coroutine's frame keeps the handle until the reply is
    // made.
    requester.slices = &client.slices();
    auto reply = co_await handle_client_message(state_, std::move(request), std::move(requester));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    // Chosen before serializing, while the message's kind is still at hand. An Ok or a thread
    // list, for instance, takes the reply lane.
    auto lane = std::holds_alternative<protocol::ServerMessage::Blob>(*reply)     ? edge::Lane::blob
                : std::holds_alternative<protocol::ServerMessage::Screen>(*reply) ? edge::Lane::screen
                                                                                   : edge::Lane::reply;
    co_return edge::Reply{lane, protocol::serialize_server_message(*reply)};
  }

 private:
  std::shared_ptr<ServiceState> state_;
};

}  // namespace

std::shared_ptr<edge::Dispatcher> service_dispatcher(std::shared_ptr<ServiceState> state) {
  return std::make_shared<ServiceDispatcher>(std::move(state));
}

}  // namespace velmoran::service

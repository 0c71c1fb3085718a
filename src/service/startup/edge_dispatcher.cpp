#include "service/startup/edge_dispatcher.hpp"

#include "service/dispatch/dispatch.hpp"

namespace velmoran::service::startup {
namespace {

class ServiceDispatcher final : public edge::Dispatcher {
 public:
  explicit ServiceDispatcher(std::shared_ptr<ServiceState> state) : state_(std::move(state)) {}

  boost::asio::awaitable<Result<edge::Reply>> handle(protocol::ClientMessage request,
                                                     edge::ClientHandle client) override {
    Requester requester{client.client(),
                        [client](std::string text) { return client.send(edge::Lane::reply, std::move(text)); },
                        sign_ins_};
    if (auto text = co_await answer_from_text(state_, request)) {
      if (!*text) co_return std::unexpected(std::move(text->error()));
      co_return edge::Reply{edge::Lane::reply, std::move(**text)};
    }
    auto reply = co_await handle_client_message(state_, std::move(request), std::move(requester));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return on_lane(*reply);
  }

  std::optional<edge::Reply> answer_now(const protocol::ClientMessage& request) override {
    auto text = answer_from_memory(*state_, request);
    if (!text) return std::nullopt;
    return edge::Reply{edge::Lane::reply, std::move(*text)};
  }

  void client_left(std::uint64_t client) override { sign_ins_->cancel_client_logins(client); }

 private:
  std::shared_ptr<ServiceState> state_;
  std::shared_ptr<LoginRegistry> sign_ins_ = std::make_shared<LoginRegistry>();
};

}  // namespace

edge::Reply on_lane(const protocol::ServerMessage& reply) {
  auto lane = std::holds_alternative<protocol::ServerMessage::Blob>(reply)     ? edge::Lane::blob
              : std::holds_alternative<protocol::ServerMessage::Screen>(reply) ? edge::Lane::screen
                                                                               : edge::Lane::reply;
  return edge::Reply{lane, protocol::serialize_server_message(reply)};
}

std::shared_ptr<edge::Dispatcher> service_dispatcher(std::shared_ptr<ServiceState> state) {
  return std::make_shared<ServiceDispatcher>(std::move(state));
}

}  // namespace velmoran::service::startup

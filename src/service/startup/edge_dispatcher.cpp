#include "service/startup/edge_dispatcher.hpp"

#include "service/dispatch/dispatch.hpp"
#include "service/edge/screen.hpp"

namespace velmoran::service::startup {
namespace {

// A slice of the thread's screen picture, cut from what the client holds.
boost::asio::awaitable<protocol::ServerMessage::Screen> screen_slice(std::shared_ptr<ServiceState> state,
                                                                     edge::ClientHandle client,
                                                                     protocol::request::GetScreen request) {
  auto slice = co_await edge::answer_get_screen(state->screens, state->blocking, client.slices(), edge::service_log(),
                                                std::move(request.thread_id), request.frame, request.offset);
  co_return protocol::ServerMessage::Screen{
      request.id,   std::move(slice.thread_id), slice.frame, "image/jpeg", slice.total,
      slice.offset, std::move(slice.data)};
}

edge::Reply on_lane(const protocol::ServerMessage& reply) {
  auto lane = std::holds_alternative<protocol::ServerMessage::Blob>(reply)     ? edge::Lane::blob
              : std::holds_alternative<protocol::ServerMessage::Screen>(reply) ? edge::Lane::screen
                                                                               : edge::Lane::reply;
  return edge::Reply{lane, protocol::serialize_server_message(reply)};
}

class ServiceDispatcher final : public edge::Dispatcher {
 public:
  explicit ServiceDispatcher(std::shared_ptr<ServiceState> state) : state_(std::move(state)) {}

  boost::asio::awaitable<Result<edge::Reply>> handle(protocol::ClientMessage request,
                                                     edge::ClientHandle client) override {
    Requester requester;
    requester.connection = client.client();
    requester.screen_slice = [state = state_, client](protocol::request::GetScreen screen) {
      return screen_slice(state, client, std::move(screen));
    };
    auto reply = co_await handle_client_message(state_, std::move(request), std::move(requester));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return on_lane(*reply);
  }

  std::optional<edge::Reply> answer_now(const protocol::ClientMessage& request) override {
    auto reply = answer_from_memory(*state_, request);
    if (!reply) return std::nullopt;
    return on_lane(*reply);
  }

 private:
  std::shared_ptr<ServiceState> state_;
};

}  // namespace

std::shared_ptr<edge::Dispatcher> service_dispatcher(std::shared_ptr<ServiceState> state) {
  return std::make_shared<ServiceDispatcher>(std::move(state));
}

}  // namespace velmoran::service::startup

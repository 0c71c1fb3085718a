#include "service/startup/edge_dispatcher.hpp"

#include "service/dispatch/dispatch.hpp"
#include "service/edge/mcp_relay.hpp"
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

// A sign-in's steps, pushed to the connection that asked for it.
class RelaySteps final : public agent::mcp::SignInSteps {
 public:
  explicit RelaySteps(edge::SignInRelay relay) : relay_(std::move(relay)) {}
  void show_auth_url(std::string_view url) override { relay_.send_auth_url(url); }
  void show_progress(std::string_view text) override { relay_.send_progress(text); }
  boost::asio::awaitable<std::optional<std::string>> ask_for_address() override {
    co_return co_await relay_.ask_for_callback();
  }
  void close_prompt() override { relay_.close_prompt(); }

 private:
  edge::SignInRelay relay_;
};

class ConnectionSignIns final : public SignIns {
 public:
  ConnectionSignIns(std::shared_ptr<edge::LoginRegistry> registry, edge::ClientHandle client)
      : registry_(std::move(registry)), client_(std::move(client)) {}

  std::optional<Running> enter(std::uint64_t login) override {
    auto cancel = registry_->enter({client_.client(), login});
    if (!cancel) return std::nullopt;
    return Running{std::make_shared<RelaySteps>(edge::SignInRelay(registry_, client_, login)), *cancel};
  }
  void leave(std::uint64_t login) override { registry_->leave({client_.client(), login}); }
  Result<void> answer(std::uint64_t login, std::uint32_t prompt, std::string value) override {
    return edge::answer_mcp_login(*registry_, client_.client(), login, prompt, std::move(value));
  }
  void cancel(std::uint64_t login) override { edge::cancel_mcp_login(*registry_, client_.client(), login); }

 private:
  std::shared_ptr<edge::LoginRegistry> registry_;
  edge::ClientHandle client_;
};

class ServiceDispatcher final : public edge::Dispatcher {
 public:
  ServiceDispatcher(std::shared_ptr<ServiceState> state, std::shared_ptr<edge::LoginRegistry> logins)
      : state_(std::move(state)), logins_(std::move(logins)) {}

  boost::asio::awaitable<Result<edge::Reply>> handle(protocol::ClientMessage request,
                                                     edge::ClientHandle client) override {
    Requester requester;
    requester.connection = client.client();
    requester.screen_slice = [state = state_, client](protocol::request::GetScreen screen) {
      return screen_slice(state, client, std::move(screen));
    };
    if (logins_) requester.sign_ins = std::make_shared<ConnectionSignIns>(logins_, client);
    auto reply = co_await handle_client_message(state_, std::move(request), std::move(requester));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return on_lane(*reply);
  }

  std::optional<edge::Reply> answer_now(const protocol::ClientMessage& request) override {
    auto text = answer_from_memory(*state_, request);
    if (!text) return std::nullopt;
    return edge::Reply{edge::Lane::reply, std::move(*text)};
  }

 private:
  std::shared_ptr<ServiceState> state_;
  std::shared_ptr<edge::LoginRegistry> logins_;
};

}  // namespace

std::shared_ptr<edge::Dispatcher> service_dispatcher(std::shared_ptr<ServiceState> state,
                                                     std::shared_ptr<edge::LoginRegistry> logins) {
  return std::make_shared<ServiceDispatcher>(std::move(state), std::move(logins));
}

}  // namespace velmoran::service::startup

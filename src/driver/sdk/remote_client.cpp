#include "driver/sdk/remote_client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/net/http.hpp"
#include "base/ids.hpp"
#include "base/json_tree.hpp"
#include "base/threads.hpp"

namespace quv::sdk {

namespace asio = boost::asio;
using boost::json::value;

namespace {

constexpr std::size_t kDetachedCancelStack = std::size_t{2} << 20;

// Armed while a request waits for its reply; dropped armed, it cancels the
// request in the background: on the executor the call ran on while that
// still runs, else on a thread of its own.
class CancelGuard {
 public:
  CancelGuard(std::shared_ptr<Carrier> carrier, std::string request_id, asio::any_io_executor executor)
      : carrier_(std::move(carrier)), request_id_(std::move(request_id)), executor_(std::move(executor)) {}
  CancelGuard(const CancelGuard&) = delete;
  CancelGuard& operator=(const CancelGuard&) = delete;
  ~CancelGuard() {
    if (!armed_) return;
    auto cancel = [](std::shared_ptr<Carrier> carrier, std::string id) -> asio::awaitable<void> {
      co_await carrier->cancel(std::move(id));
    };
    const auto* io = executor_.target<asio::io_context::executor_type>();
    if (!io || !io->context().stopped()) {
      asio::co_spawn(executor_, cancel(carrier_, request_id_), asio::detached);
      return;
    }
    (void)velmoran::threads::start_detached(
        "quv-cancel",
        [cancel, carrier = carrier_, id = request_id_] {
          asio::io_context own;
          asio::co_spawn(own, cancel(carrier, id), asio::detached);
          own.run();
        },
        kDetachedCancelStack);
  }
  void disarm() { armed_ = false; }

 private:
  std::shared_ptr<Carrier> carrier_;
  std::string request_id_;
  asio::any_io_executor executor_;
  bool armed_ = true;
};

}  // namespace

asio::awaitable<SdkResult<value>> call_remote_tool(std::shared_ptr<Carrier> carrier, RemoteRequest request,
                                                   velmoran::time::WallClock wall_clock) {
  auto capabilities = co_await carrier->capabilities();
  if (!capabilities) co_return std::unexpected(std::move(capabilities.error()));
  if (capabilities->minimum_envelope_version > kEnvelopeVersion ||
      capabilities->maximum_envelope_version < kEnvelopeVersion) {
    co_return sdk_fail(SdkError::Protocol{"remote Driver envelope version " + std::to_string(kEnvelopeVersion) +
                                          " is outside carrier range " +
                                          std::to_string(capabilities->minimum_envelope_version) + "..=" +
                                          std::to_string(capabilities->maximum_envelope_version)});
  }
  if (!capabilities->supports_cancellation) {
    co_return sdk_fail(SdkError::Protocol{"remote Driver carrier does not support request cancellation"});
  }
  DriverRequestEnvelope envelope;
  envelope.request_id = velmoran::ids::uuid_v4();
  CancelGuard guard(carrier, envelope.request_id, co_await asio::this_coro::executor);
  const std::int64_t now = std::max<std::int64_t>(wall_clock(), 0);
  envelope.deadline_unix_ms.ms = static_cast<Uint128>(now) + kRemoteDeadlineAheadMs;
  envelope.operation = request.operation;
  envelope.name = request.name;
  envelope.arguments = std::move(request.arguments);
  const std::string request_id = envelope.request_id;
  auto reply = co_await carrier->exchange(std::move(envelope));
  if (!reply) {
    if (request.operation == "call") {
      co_return sdk_fail(SdkError::ActionInterrupted{CompletionState::Unknown, reply.error().full()});
    }
    co_return sdk_fail(SdkError::Remote{reply.error().full()});
  }
  guard.disarm();
  if (reply->envelope_version != kEnvelopeVersion || reply->request_id != request_id) {
    co_return sdk_fail(SdkError::Protocol{"remote Driver response identity mismatch"});
  }
  if (!reply->completion_known) {
    co_return sdk_fail(SdkError::ActionInterrupted{CompletionState::Unknown,
                                                   reply->error.value_or("remote completion is unknown")});
  }
  if (reply->ok) co_return reply->result ? std::move(*reply->result) : value(nullptr);
  co_return sdk_fail(SdkError::Tool{request.name.value_or(request.operation),
                                    reply->error.value_or("remote Driver request failed"),
                                    reply->error_code.value_or("")});
}

namespace {

constexpr auto kRouteLimit = std::chrono::seconds(150);

class HttpCarrier final : public Carrier {
 public:
  HttpCarrier(std::shared_ptr<velmoran::http::Client> client, std::string base_url, OpenConnectionReply opened)
      : client_(std::move(client)), base_(std::move(base_url)), opened_(std::move(opened)) {}

  asio::awaitable<SdkResult<EnvelopeCapabilities>> capabilities() override { co_return opened_.capabilities; }

  asio::awaitable<velmoran::Result<DriverReplyEnvelope>> exchange(DriverRequestEnvelope envelope) override {
    auto answered = co_await route("POST", "/exchange", velmoran::json::write(envelope));
    if (!answered) co_return std::unexpected(std::move(answered.error()));
    auto reply = velmoran::json::read_text<DriverReplyEnvelope>(std::move(*answered));
    if (!reply) co_return velmoran::fail("unreadable reply envelope: " + reply.error().message);
    co_return std::move(*reply);
  }

  asio::awaitable<void> cancel(std::string request_id) override {
    Cancel body{std::move(request_id)};
    (void)co_await route("POST", "/cancel", velmoran::json::write(body));
  }

  asio::awaitable<velmoran::Result<void>> close() override {
    auto closed = co_await route("DELETE", "", "{}");
    if (!closed) co_return std::unexpected(std::move(closed.error()));
    co_return velmoran::Result<void>{};
  }

 private:
  // The body of a 200 answer; any other outcome as the text of a failure.
  asio::awaitable<velmoran::Result<std::string>> route(std::string method, std::string_view suffix, std::string body) {
    velmoran::http::Request request;
    request.method = std::move(method);
    request.url = base_ + "/v1/connections/" + opened_.connection_id + std::string(suffix);
    request.headers = {{"content-type", "application/json"}, {"x-quv-driver-generation", opened_.generation}};
    request.body = std::move(body);
    const auto deadline = velmoran::http::Clock::now() + kRouteLimit;
    auto response = co_await client_->send(std::move(request), deadline);
    if (!response) co_return std::unexpected(std::move(response.error().error));
    auto text = co_await (*response)->read_rest(deadline);
    if (!text) co_return std::unexpected(std::move(text.error().error));
    if ((*response)->status() != 200) {
      co_return velmoran::fail("remote Driver route answered " + std::to_string((*response)->status()) + ": " + *text);
    }
    co_return std::move(*text);
  }

  std::shared_ptr<velmoran::http::Client> client_;
  std::string base_;
  OpenConnectionReply opened_;
};

}  // namespace

asio::awaitable<SdkResult<std::shared_ptr<Carrier>>> open_http_carrier(std::string base_url) {
  auto client = velmoran::http::Client::make({});
  if (!client) co_return sdk_fail(SdkError::Remote{client.error().full()});
  velmoran::http::Request request;
  request.method = "POST";
  request.url = base_url + "/v1/connections";
  request.headers = {{"content-type", "application/json"}};
  request.body = "{}";
  const auto deadline = velmoran::http::Clock::now() + kRouteLimit;
  auto response = co_await (*client)->send(std::move(request), deadline);
  if (!response) co_return sdk_fail(SdkError::Remote{response.error().error.full()});
  auto text = co_await (*response)->read_rest(deadline);
  if (!text) co_return sdk_fail(SdkError::Remote{text.error().error.full()});
  if ((*response)->status() != 200) {
    co_return sdk_fail(
        SdkError::Remote{"open Driver connection answered " + std::to_string((*response)->status()) + ": " + *text});
  }
  auto opened = velmoran::json::read_text<OpenConnectionReply>(std::move(*text));
  if (!opened) co_return sdk_fail(SdkError::Protocol{"remote Driver open reply: " + opened.error().message});
  co_return std::make_shared<HttpCarrier>(std::move(*client), std::move(base_url), std::move(*opened));
}

}  // namespace quv::sdk

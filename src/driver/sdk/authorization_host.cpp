#include "driver/sdk/authorization_host.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/json/object.hpp>

#include "base/async.hpp"
#include "base/json.hpp"
#include "base/json_tree.hpp"
#include "driver/authorization/risk.hpp"

namespace asio = boost::asio;
using boost::json::object;
using boost::json::value;
using quv::authorization::ConfirmationResponse;

using HostAnswer = velmoran::Result<ConfirmationResponse>;

// One request's answer slot; the C host gives it back with its answer.
struct QuvAuthorizationReply {
  velmoran::async::Oneshot<HostAnswer> answer;
};

namespace quv::sdk {

namespace {

class TrustedSdkAuthorizationHost final : public authorization::ConfirmationProvider {
 public:
  explicit TrustedSdkAuthorizationHost(std::shared_ptr<DriverAuthorizationHost> host) : host_(std::move(host)) {}
  [[nodiscard]] std::string_view label() const override { return kTrustedSdkAuthorizationHost; }
  asio::awaitable<HostAnswer> confirm(const authorization::ProtectedConsentRequest& request) override {
    auto decided = co_await host_->authorize(authorization_request_record(request));
    if (!decided) co_return std::unexpected(std::move(decided.error()).context("authorization host failed"));
    co_return decided;
  }

 private:
  std::shared_ptr<DriverAuthorizationHost> host_;
};

HostAnswer read_decision(std::string_view text) {
  const auto bad = [] {
    return velmoran::fail(
        R"(the host's decision must be {"decision":"approve"|"decline"|"cancel","request_sha256":"..."})");
  };
  auto parsed = velmoran::json::parse_tree(text);
  if (!parsed || !parsed->is_object()) return bad();
  const object& o = parsed->get_object();
  const value* decision = o.if_contains("decision");
  const value* digest = o.if_contains("request_sha256");
  if (!decision || !decision->is_string() || !digest || !digest->is_string()) return bad();
  ConfirmationResponse response;
  response.request_sha256 = std::string(digest->get_string());
  if (*decision == "approve") {
    response.decision = ConfirmationResponse::Decision::approve;
  } else if (*decision == "decline") {
    response.decision = ConfirmationResponse::Decision::decline;
  } else if (*decision == "cancel") {
    response.decision = ConfirmationResponse::Decision::other;
  } else {
    return bad();
  }
  return response;
}

class CAuthorizationHost final : public DriverAuthorizationHost {
 public:
  CAuthorizationHost(QuvAuthorizationCallback callback, void* user_data) : callback_(callback), user_data_(user_data) {}
  asio::awaitable<HostAnswer> authorize(value request) override {
    const std::string text = velmoran::json::serialize(request);
    auto* reply = new QuvAuthorizationReply{velmoran::async::Oneshot<HostAnswer>(co_await asio::this_coro::executor)};
    const auto answer = reply->answer;
    // From here the reply is the host's to give back.
    callback_(user_data_, reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), reply);
    auto got = co_await answer.wait();
    if (!got) co_return velmoran::fail("the host gave no answer");
    co_return std::move(*got);
  }

 private:
  QuvAuthorizationCallback callback_;
  void* user_data_;
};

}  // namespace

value authorization_request_record(const authorization::ProtectedConsentRequest& r) {
  object o{
      {"schema", kAuthorizationRequestSchema},
      {"request_sha256", r.request_sha256},
      {"nonce", r.nonce},
      {"daemon_instance", r.daemon_instance},
      {"generation", r.generation},
      {"operation", r.operation},
      {"permission_mode", policy::permission_mode_name(r.permission_mode)},
      {"risk_class", authorization::risk_class_name(r.risk_class)},
      {"public_session", r.public_session},
      {"transport_session", r.transport_session},
      {"human_summary", r.human_summary},
      {"expires_unix_ms", r.expires_unix_ms},
  };
  if (r.managed_policy_sha256) o["managed_policy_sha256"] = *r.managed_policy_sha256;
  if (r.user_policy_sha256) o["user_policy_sha256"] = *r.user_policy_sha256;
  o["resource_json"] = velmoran::json::serialize(r.resource);
  return o;
}

std::shared_ptr<authorization::ConfirmationProvider> trusted_sdk_authorization_host(
    std::shared_ptr<DriverAuthorizationHost> host) {
  return std::make_shared<TrustedSdkAuthorizationHost>(std::move(host));
}

std::shared_ptr<DriverAuthorizationHost> c_authorization_host(QuvAuthorizationCallback callback, void* user_data) {
  return std::make_shared<CAuthorizationHost>(callback, user_data);
}

}  // namespace quv::sdk

extern "C" void quv_authorization_reply(QuvAuthorizationReply* reply, std::int32_t status, const std::uint8_t* text,
                                        std::size_t text_len) {
  if (!reply) return;
  std::unique_ptr<QuvAuthorizationReply> owned(reply);
  try {
    const std::string said = text ? std::string(reinterpret_cast<const char*>(text), text_len) : std::string();
    if (status == 0) {
      owned->answer.send(quv::sdk::read_decision(said));
    } else {
      owned->answer.send(velmoran::fail(said.empty() ? std::string("the host gave no reason") : said));
    }
  } catch (...) {
    // Nothing may cross the C boundary: the request lapses unanswered.
    owned->answer.close();
  }
}

// Naming a text against the stand-in proxy: which model answers, and what a
// caller is told when none is served or the model keeps it waiting.

#include <gtest/gtest.h>

#include "agent/proxy/client.hpp"
#include "agent/proxy/proxy_peer_test_support.hpp"
#include "service/dispatch/dispatch_test_support.hpp"
#include "service/state/proxy.hpp"
#include "service/state/titles.hpp"

namespace velmoran::service::testing {
namespace {

namespace bj = boost::json;
using protocol::ServerMessage;

class TitleRequests : public DispatchTest {
 protected:
  void SetUp() override {
    DispatchTest::SetUp();
    agent::proxy::ClientOptions o;
    o.dirs = {dir_ / "config", dir_};
    o.blocking = pool.get_executor();
    o.price_url = peer_.base() + "/api.json";  // unscripted: no prices
    auto client = agent::proxy::new_proxy_client(std::move(o)).value();
    state->proxy = client;
    state->proxy_monitor = make_proxy_monitor(state, client).value();
  }
  // The proxy at the stand-in, serving `ids` and nothing else.
  void serve(std::vector<std::string> ids) {
    bj::array rich, plain;
    for (const auto& id : ids) {
      rich.push_back(bj::object{{"id", id}, {"context_window", 200000}, {"max_tokens", 8192}});
      plain.push_back(bj::object{{"id", id}, {"owned_by", "anthropic"}});
    }
    peer_.queue("GET /v1/models?client_version=velmoran", bj::object{{"json", bj::object{{"models", rich}}}});
    peer_.queue("GET /v1/models", bj::object{{"json", bj::object{{"data", plain}}}});
    auto set = call(bj::serialize(bj::object{
        {"type", "set_proxy"}, {"id", 1}, {"url", peer_.base()}, {"key", "k"}, {"management_key", ""}}));
    ASSERT_TRUE(set) << set.error().full();
  }
  Result<ServerMessage::Title> title(std::string model, std::optional<std::string> fallback,
                                     std::chrono::milliseconds limit = kTitleLimit) {
    return run(generate_title(*state, protocol::TitleGen{std::move(model), "low", "Name it."}, "fix the test",
                              std::move(fallback), limit));
  }

  agent::proxy::testing::ModelProxyPeer peer_;
};

TEST_F(TitleRequests, WithoutAServedCandidateTheSettingsModelIsNamed) {
  serve({"other-model"});
  struct Case {
    std::string model;
    std::optional<std::string> fallback;
    std::string error;
  } cases[] = {
      {"", std::nullopt, "the proxy doesn't serve "},
      {"title-model", std::nullopt, "the proxy doesn't serve title-model"},
      {"title-model", "gone-model", "the proxy doesn't serve title-model"},
  };
  for (const auto& c : cases) {
    auto out = title(c.model, c.fallback);
    ASSERT_FALSE(out) << c.model;
    EXPECT_EQ(out.error().full(), c.error);
  }
  for (const auto& r : peer_.requests()) EXPECT_NE(r.at("url").as_string(), "/v1/messages");
}

// The request is abandoned at the limit; the held reply never comes.
TEST_F(TitleRequests, AModelThatKeepsItWaitingTookTooLong) {
  serve({"claude-haiku-5-5"});
  peer_.queue("POST /v1/messages", bj::object{{"hold", "never"}, {"body", ""}});
  auto out = title("title-model", std::nullopt, std::chrono::milliseconds(300));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().full(), "claude-haiku-5-5 took too long");
  bool asked = false;
  for (const auto& r : peer_.requests()) asked = asked || r.at("url").as_string().starts_with("/v1/messages");
  EXPECT_TRUE(asked);
}

}  // namespace
}  // namespace velmoran::service::testing

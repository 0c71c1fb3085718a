// Naming a text against the stand-in proxy: which model answers, and what a
// caller is told when none is served or the model keeps it waiting.

#include <gtest/gtest.h>

#include "agent/proxy/client.hpp"
#include "agent/proxy/proxy_peer_test_support.hpp"
#include "service/dispatch/dispatch_test_support.hpp"
#include "service/state/proxy.hpp"
#include "service/state/titles.hpp"
#include "service/storage/entries.hpp"
#include "service/storage/storage_test_support.hpp"
#include "service/storage/thread_fields.hpp"

namespace velmoran::service::testing {
namespace {

namespace bj = boost::json;
using protocol::ServerMessage;

// Joins a service state to a scripted peer: SetUp points the state at a proxy client, serve
// decides which models exist, and title or a dispatched request then asks for a name. A test calls
// serve first, since that is what gives the proxy its address.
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
    // The monitor gets the same client that the state holds, so both see one proxy.
    state->proxy_monitor = make_proxy_monitor(state, client).value();
  }
  // The proxy at the stand-in, serving `ids` and nothing else.
  void serve(std::vector<std::string> ids) {
    // The same ids are served in two shapes, one with token limits and one with an owner, for the
    // two model list addresses queued below.
    bj::array rich, plain;
    for (const auto& id : ids) {
      rich.push_back(bj::object{{"id", id}, {"context_window", 200000}, {"max_tokens", 8192}});
      plain.push_back(bj::object{{"id", id}, {"owned_by", "anthropic"}});
    }
    // Both lists are queued before set_proxy is sent, so they are ready as soon as the new address
    // is used.
    peer_.queue("GET /v1/models?client_version=velmoran", bj::object{{"json", bj::object{{"models", rich}}}});
    peer_.queue("GET /v1/models", bj::object{{"json", bj::object{{"data", plain}}}});
    auto set = call(bj::serialize(bj::object{
        {"type", "set_proxy"}, {"id", 1}, {"url", peer_.base()}, {"key", "k"}, {"management_key", ""}}));
    ASSERT_TRUE(set) << set.error().full();
  }
  // Calls generate_title directly rather than through a request, because the request handlers pass
  // neither a fallback nor a limit of their own.
  Result<ServerMessage::Title> title(std::string model, std::optional<std::string> fallback,
                                     std::chrono::milliseconds limit = kTitleLimit) {
    return run(generate_title(*state, protocol::TitleGen{std::move(model), "low", "Name it."}, "fix the test",
                              std::move(fallback), limit));
  }

  bool asked_a_model() {
    for (const auto& r : peer_.requests()) {
      // Matched by prefix, so a query after the path still counts as asking a model.
      if (r.at("url").as_string().starts_with("/v1/messages")) return true;
    }
    return false;
  }
  // Appends to the log of thread t1, which the test must have added before. The parent is the id
  // of the entry this one follows, or none for the first.
  void add_entry(const std::string& id, std::optional<std::string> parent, protocol::Body body) {
    auto stored = with_db([&](storage::Store& store) {
      return storage::append_entry(store, "t1", storage::testing::entry(id, std::move(parent), std::move(body)), 5);
    });
    ASSERT_TRUE(stored) << stored.error().full();
  }

  agent::proxy::testing::ModelProxyPeer peer_;
};

// The refusal names the model from the settings even when a fallback was tried: title-model with
// gone-model still reports title-model. An empty setting leaves the message ending in a space. The
// one served model, other-model, is not picked in place of a missing one.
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
  // The settings ask for title-model, which isn't served, and there is no fallback. The error
  // below names claude-haiku-5-5, which shows that this served model was chosen instead, unlike
  // other-model in the test above.
  serve({"claude-haiku-5-5"});
  peer_.queue("POST /v1/messages", bj::object{{"hold", "never"}, {"body", ""}});
  // A limit of 300 ms replaces kTitleLimit to keep the test short.
  auto out = title("title-model", std::nullopt, std::chrono::milliseconds(300));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().full(), "claude-haiku-5-5 took too long");
  // Shows that the request really went out, so the error comes from waiting and not from a refusal
  // beforehand.
  bool asked = false;
  for (const auto& r : peer_.requests()) asked = asked || r.at("url").as_string().starts_with("/v1/messages");
  EXPECT_TRUE(asked);
}

// A thread is named from the user messages of its log; without one no model
// is asked. The title is stored as the user's own name, so naming after a
// later prompt leaves it.
TEST_F(TitleRequests, RetitleNamesTheThreadAsTheUserWould) {
  serve({"title-model"});
  add_thread("t1");
  const std::string retitle =
      R"({"type":"retitle_thread","id":3,"thread_id":"t1","model":"title-model","reasoning":"low"})";
  // Thread t0 was never added, so reading its material fails before its messages are looked at.
  EXPECT_EQ(failure(R"({"type":"retitle_thread","id":2,"thread_id":"t0","model":"title-model","reasoning":"low"})"),
            "no such thread");
  EXPECT_EQ(failure(retitle), "the thread has no messages to name it from");
  // A message of nothing but whitespace is no text to name from, so the refusal is the same as for
  // the empty log.
  add_entry("e1", std::nullopt, storage::testing::user_text(" \n "));
  EXPECT_EQ(failure(retitle), "the thread has no messages to name it from");
  // Covers the three failures above: each must end before the proxy is asked.
  EXPECT_FALSE(asked_a_model());

  add_entry("e2", "e1", storage::testing::user_text("the reconnect test fails now and then"));
  // The opening text block is empty and the title comes in the delta after it, so the name has to
  // be gathered from the stream.
  peer_.queue("POST /v1/messages",
              agent::proxy::testing::reply_events(
                  R"({"type": "text", "text": ""})", R"({"type": "text_delta", "text": "Fix flaky reconnect test"})",
                  "end_turn"));
  // Discards the pushes made so far, so the single thread list counted below is the one the
  // retitle sent.
  take_pushes();
  auto reply = call(retitle);
  ASSERT_TRUE(reply) << reply.error().full();
  const auto& title = std::get<ServerMessage::Title>(*reply);
  EXPECT_EQ(title.reply_to, 3u);
  EXPECT_EQ(title.title, "Fix flaky reconnect test");
  EXPECT_EQ(title.model, "title-model");
  auto lists = only<ServerMessage::Threads>(take_pushes());
  ASSERT_EQ(lists.size(), 1u);
  ASSERT_EQ(lists[0].threads.size(), 1u);
  EXPECT_EQ(lists[0].threads[0].name, "Fix flaky reconnect test");

  // The call itself succeeds, yet the name stays: an automatic name doesn't replace one set by a
  // retitle.
  ASSERT_TRUE(with_db([](storage::Store& store) { return storage::set_auto_thread_name(store, "t1", "Other"); }));
  EXPECT_EQ(summary("t1").name, "Fix flaky reconnect test");
}

}  // namespace
}  // namespace velmoran::service::testing

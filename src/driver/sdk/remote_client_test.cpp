#include "driver/sdk/remote_client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/async_test_support.hpp"
#include "base/net/http.hpp"
#include "base/json_tree.hpp"
#include "base/test_support.hpp"

namespace quv::sdk {
namespace {

namespace asio = boost::asio;
using boost::json::value;

// The Node stand-in of a driver's envelope listener, and its records.
class Receiver {
 public:
  explicit Receiver(std::vector<std::string> args = {}) : peer_("driver_envelope_receiver.mjs", std::move(args)) {
    const std::string line = peer_.read_line();
    if (!line.starts_with("LISTEN ")) throw std::runtime_error("receiver did not start: " + line);
    url_ = "http://127.0.0.1:" + line.substr(7);
  }
  [[nodiscard]] const std::string& url() const { return url_; }

  void queue(std::string behaviour) { control("POST", "/_control/queue", std::move(behaviour)); }
  [[nodiscard]] value requests() const { return *velmoran::json::parse_tree(control("GET", "/_control/requests", "")); }
  // The route calls whose url ends so.
  [[nodiscard]] std::vector<value> calls(std::string_view suffix) const {
    std::vector<value> out;
    const value all = requests();
    for (const auto& r : all.as_array()) {
      if (r.at("url").as_string().ends_with(suffix)) out.push_back(r);
    }
    return out;
  }
  // Waits (polling, within a deadline) for `count` route calls that end so.
  [[nodiscard]] bool await_calls(std::string_view suffix, std::size_t count) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      if (calls(suffix).size() >= count) return true;
      std::this_thread::yield();
    }
    return false;
  }

 private:
  std::string control(std::string method, std::string path, std::string body) const {
    velmoran::http::Request request{std::move(method), url_ + path, {{"content-type", "application/json"}}, std::move(body)};
    auto fetched = velmoran::http::fetch_blocking({}, std::move(request), std::chrono::seconds(10), 1 << 20);
    if (!fetched) throw std::runtime_error(fetched.error().error.full());
    return fetched->body;
  }
  mutable velmoran::test_support::NodePeer peer_;
  std::string url_;
};

// One call through a freshly opened carrier, run to its end.
SdkResult<value> call_once(const Receiver& receiver, RemoteRequest request,
                           velmoran::time::WallClock clock = &velmoran::time::wall_ms) {
  std::optional<SdkResult<value>> out;
  velmoran::test_support::run([&](asio::io_context&) -> asio::awaitable<void> {
    auto carrier = co_await open_http_carrier(receiver.url());
    if (!carrier) {
      out = std::unexpected(carrier.error());
      co_return;
    }
    out = co_await call_remote_tool(*carrier, std::move(request), clock);
  });
  return std::move(*out);
}

std::string outcome(const SdkResult<value>& r) {
  return r ? "ok " + velmoran::json::write_sorted(*r) : r.error().debug();
}

RemoteRequest click() { return {"call", "click", value(boost::json::object{{"x", 1}})}; }

TEST(RemoteClient, RepliesBecomeResultsOrErrors) {
  Receiver receiver;
  struct Case {
    std::string behaviour;  // empty: the receiver's echo
    RemoteRequest request;
    std::string want;
  } cases[] = {
      {"", click(), R"(ok {"x":1})"},
      {R"({"reply":{"ok":true,"completion_known":true}})", {"metadata", {}, {}}, "ok null"},
      {R"({"upper_id":true,"reply":{"ok":true,"completion_known":true}})", click(),
       R"(Protocol { reason: "remote Driver response identity mismatch" })"},
      {R"({"reply":{"ok":true,"envelope_version":2,"completion_known":true}})", click(),
       R"(Protocol { reason: "remote Driver response identity mismatch" })"},
      {R"({"reply":{"ok":true,"result":{"a":1},"completion_known":false}})", click(),
       R"(ActionInterrupted { completion: Unknown, reason: "remote completion is unknown" })"},
      {R"({"reply":{"ok":false,"error":"Request interrupted after dispatch","error_code":"action_interrupted","completion_known":false}})",
       click(), R"(ActionInterrupted { completion: Unknown, reason: "Request interrupted after dispatch" })"},
      {R"({"reply":{"ok":false,"completion_known":true}})", {"list", {}, {}},
       R"(Tool { tool: "list", message: "remote Driver request failed", error_code: "" })"},
      {R"({"reply":{"ok":false,"error":"no window","error_code":"window_not_found","completion_known":true}})",
       click(), R"(Tool { tool: "click", message: "no window", error_code: "window_not_found" })"},
  };
  for (auto& c : cases) {
    if (!c.behaviour.empty()) receiver.queue(c.behaviour);
    EXPECT_EQ(outcome(call_once(receiver, c.request)), c.want) << c.behaviour;
  }
  // Every request above had a reply: none was cancelled.
  EXPECT_TRUE(receiver.calls("/cancel").empty());
  for (const auto& exchange : receiver.calls("/exchange")) {
    EXPECT_EQ(exchange.at("generation"), "7a3f0c1e-9d2b-4e5f-8a6c-1b2d3e4f5a6b");
  }
}

TEST(RemoteClient, TheDeadlineIsAheadOfTheClockByLessThanTheHorizon) {
  Receiver receiver;
  for (std::int64_t now : {std::int64_t{1'000'000}, std::int64_t{-5}}) {
    ASSERT_TRUE(call_once(receiver, {"list", {}, {}}, [now] { return now; }));
  }
  const auto exchanges = receiver.calls("/exchange");
  ASSERT_EQ(exchanges.size(), 2u);
  const auto sent = [&](std::size_t i) { return *velmoran::json::parse_tree(exchanges[i].at("body").as_string()); };
  EXPECT_EQ(sent(0).at("deadline_unix_ms"), 1'115'000);
  EXPECT_EQ(sent(1).at("deadline_unix_ms"), 115'000);
  const auto id = std::string(sent(0).at("request_id").as_string());
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
  EXPECT_FALSE(sent(0).as_object().contains("name"));
}

TEST(RemoteClient, ACarrierOutsideVersionOneSendsNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"--min", "2", "--max", "3"},
       R"(Protocol { reason: "remote Driver envelope version 1 is outside carrier range 2..=3" })"},
      {{"--no-cancel"}, R"(Protocol { reason: "remote Driver carrier does not support request cancellation" })"},
  };
  for (auto& c : cases) {
    Receiver receiver(c.args);
    EXPECT_EQ(outcome(call_once(receiver, click())), c.want);
    EXPECT_TRUE(receiver.calls("/exchange").empty());
  }
}

TEST(RemoteClient, ATransportFailureCancelsRemotely) {
  Receiver receiver;
  receiver.queue(R"({"close":true})");
  const auto called = call_once(receiver, click());
  ASSERT_FALSE(called);
  ASSERT_TRUE(called.error().as<SdkError::ActionInterrupted>()) << called.error().debug();
  EXPECT_EQ(called.error().as<SdkError::ActionInterrupted>()->completion, CompletionState::Unknown);
  receiver.queue(R"({"close":true})");
  const auto listed = call_once(receiver, {"list", {}, {}});
  ASSERT_FALSE(listed);
  EXPECT_TRUE(listed.error().as<SdkError::Remote>()) << listed.error().debug();
  ASSERT_TRUE(receiver.await_calls("/cancel", 2));
  const auto exchanges = receiver.calls("/exchange");
  const auto cancels = receiver.calls("/cancel");
  ASSERT_EQ(cancels.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const auto sent = *velmoran::json::parse_tree(exchanges[i].at("body").as_string());
    EXPECT_EQ(*velmoran::json::parse_tree(cancels[i].at("body").as_string()),
              value(boost::json::object{{"request_id", sent.at("request_id")}}));
  }
}

TEST(RemoteClient, ADroppedPendingCallIsCancelledOnce) {
  Receiver receiver;
  receiver.queue(R"({"hang":true})");
  {
    asio::io_context io;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto carrier = co_await open_http_carrier(receiver.url());
          if (carrier) (void)co_await call_remote_tool(*carrier, click());
          ADD_FAILURE() << "the pending call ended on its own";
        },
        asio::detached);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (receiver.calls("/exchange").empty() && std::chrono::steady_clock::now() < deadline) io.poll();
    ASSERT_EQ(receiver.calls("/exchange").size(), 1u);
    io.stop();  // the pending call is dropped with its context
  }
  ASSERT_TRUE(receiver.await_calls("/cancel", 1));
  // Nothing more follows: the next route call finds the one cancel alone.
  ASSERT_TRUE(call_once(receiver, {"list", {}, {}}));
  EXPECT_EQ(receiver.calls("/cancel").size(), 1u);
}

}  // namespace
}  // namespace quv::sdk

/*
 * Runs the client against a scripted Node host and compares complete error and reply texts. Each
 * test starts its own Fake, whose arguments choose how the host misbehaves, and drives the
 * coroutines to their end with run. Replies are checked in serialized form, and the lines the fake
 * prints show what reached the other side, such as the authorization it was sent and the close.
 */
#include "service/orchestration/host_client.hpp"

#include <gtest/gtest.h>

#include "agent/proxy/proxy_peer_test_support.hpp"
#include "base/test_support.hpp"

namespace velmoran::service::orchestration {
namespace {

using agent::proxy::testing::run;

// A fake host started with `args`, and its address.
struct Fake {
  // The script's first line carries the port after seven leading characters. Reading it here also
  // means that the host has started before a test asks for url(); a line shorter than seven
  // characters makes substr throw.
  explicit Fake(std::vector<std::string> args) : node("fake_host.mjs", std::move(args)) {
    port = node.read_line().substr(7);
  }
  [[nodiscard]] std::string url() const { return "ws://127.0.0.1:" + port + "/ws"; }
  test_support::NodePeer node;
  std::string port;
};

// Gives "connected" on success, so a host wrongly accepted shows up as a plain text mismatch. The
// one-second limit is where the "1s" in the expected texts comes from.
std::string connect_failure(protocol::HostInfo row) {
  auto connected = run(connect_host(row, std::chrono::seconds(1)));
  return connected ? "connected" : connected.error().full();
}

TEST(HostClient, RefusesHostsItCannotTalkTo) {
  // One protocol on each side of ours, so that both endings of the refusal are covered.
  Fake newer({"--protocol", "3"});
  Fake older({"--protocol", "1"});
  Fake mute({"--mute"});
  // Each row gives name, url, bearer and error. The error and bearer cases use the mute host's
  // address on purpose: were it dialled, they would end in "no answer in 1s" instead of their own
  // text. The expected 0.0.12 is written out and has to follow kVersion.
  const std::pair<protocol::HostInfo, std::string> cases[] = {
      {{"n", newer.url(), std::nullopt, std::nullopt},
       "cannot reach " + newer.url() + ": it runs velmoran 9.9.9, which 0.0.12 here can't talk to: update this host"},
      {{"o", older.url(), std::nullopt, std::nullopt},
       "cannot reach " + older.url() + ": it runs velmoran 9.9.9, which 0.0.12 here can't talk to: update it"},
      {{"m", mute.url(), std::nullopt, std::nullopt}, "cannot reach " + mute.url() + " (no answer in 1s)"},
      {{"e", mute.url(), std::nullopt, std::string("ssh: no tunnel in 60 s")}, "ssh: no tunnel in 60 s"},
      {{"b", mute.url(), std::string("a\nb"), std::nullopt}, "failed to parse header value"},
      {{"f", "ftp://127.0.0.1/ws", std::nullopt, std::nullopt},
       "cannot reach ftp://127.0.0.1/ws: URL error: URL scheme not supported"},
      {{"h", "ws:///ws", std::nullopt, std::nullopt}, "cannot reach ws:///ws: URL error: No host name in the URL"},
      {{"u", "not an address", std::nullopt, std::nullopt}, "mismatch"},  // the address parser's own word
  };
  for (const auto& [row, error] : cases) EXPECT_EQ(connect_failure(row), error) << row.name;
}

// The time limit passes while the socket is still being dialled: the
// socket the dial then gives is closed, not left waiting for a greeting.
TEST(HostClient, ADialThatEndsAfterTheTimeLimitIsClosed) {
  Fake mute({"--mute"});
  // With no time at all the wait gives up before the greeting, so connect_host has posted its
  // close while open is still at work.
  auto connected = run(connect_host({"m", mute.url(), std::nullopt, std::nullopt}, std::chrono::milliseconds(0)));
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error().full(), "cannot reach " + mute.url() + " (no answer in 0s)");
  // The AUTH line shows that the upgrade did reach the host after the caller had its failure; the
  // CLOSE line after it shows that the socket was not left open.
  EXPECT_EQ(mute.node.read_line(), "AUTH -");
  EXPECT_EQ(mute.node.read_line(), "CLOSE");
}

TEST(HostClient, AHostThatRefusesTheBearerIsNotReached) {
  // The response body follows the status after a colon, so the host's own reason reaches the user.
  Fake refusing({"--refuse", "401", "--body", "this key is not valid here"});
  EXPECT_EQ(connect_failure({"r", refusing.url(), std::string("tok"), std::nullopt}),
            "cannot reach " + refusing.url() +
                ": the host refused the connection with HTTP status 401: this key is not valid here");
}

// Each exchange on one connection as the test gives it: the reply's text,
// or the failure's with whether it was the time limit.
std::vector<std::string> exchanges(const Fake& host, std::vector<protocol::ClientMessage> requests,
                                   std::chrono::milliseconds limit) {
  // The closure lives until the end of this return statement, so its references hold while run
  // drives the coroutine. The connection uses the default connect limit; `limit` applies to the
  // exchanges alone.
  return run([&]() -> boost::asio::awaitable<std::vector<std::string>> {
    const protocol::HostInfo row{"h", host.url(), std::nullopt, std::nullopt};
    auto connection = co_await connect_host(row);
    if (!connection) co_return std::vector<std::string>{connection.error().full()};
    std::vector<std::string> out;
    // Goes on after a failure, as the tests want to see what an earlier failed exchange does to
    // the next one.
    for (auto& request : requests) {
      auto reply = co_await host_request(*connection, std::move(request), limit);
      out.push_back(reply ? protocol::serialize_server_message(*reply)
                          : reply.error().error.full() + (reply.error().no_reply ? " (no reply)" : ""));
    }
    co_return out;
  }());
}

TEST(HostClient, ALateReplyIsDroppedAndAnErrorReplyIsAReply) {
  Fake host({});
  using protocol::request::GetThread;
  // Request 1 outlasts its second and is given up; its reply carries reply_to 1, so neither
  // request 2 nor 3 can take it. The error message for 2 is a normal reply, without the time-limit
  // mark.
  auto replies = exchanges(host, {GetThread{1, "late"}, GetThread{2, "refusing"}, GetThread{3, "t"}},
                           std::chrono::seconds(1));
  EXPECT_EQ(replies, (std::vector<std::string>{"no reply in 1s (no reply)",
                                                R"({"type":"error","reply_to":2,"message":"no such thread"})",
                                                R"({"type":"ok","reply_to":3})"}));
  // Without a bearer the upgrade carries no Authorization header.
  EXPECT_EQ(host.node.read_line(), "AUTH -");
}

TEST(HostClient, AConnectionTheHostClosesFailsEveryLaterRequest) {
  Fake host({});
  using protocol::request::GetThread;
  // Request 2 loses the connection while in progress, and 3 fails from the recorded end. The long
  // limit and the missing "(no reply)" mark show that neither waited for a timeout.
  auto replies = exchanges(host, {GetThread{1, "t"}, GetThread{2, "gone"}, GetThread{3, "t"}}, kReplyLimit);
  EXPECT_EQ(replies, (std::vector<std::string>{R"({"type":"ok","reply_to":1})", "connection closed",
                                                "connection closed"}));
}

TEST(HostClient, GreetsThenMatchesRepliesByIdOnOneConnection) {
  Fake host({});
  auto replies = run([&]() -> boost::asio::awaitable<std::vector<std::string>> {
    protocol::HostInfo row{"h", host.url(), std::string("tok"), std::nullopt};
    auto connection = co_await connect_host(row);
    if (!connection) co_return std::vector<std::string>{connection.error().full()};
    std::vector<std::string> out;
    // The same question under two ids: the answers differ only in reply_to, so a mix-up would show
    // in the order of the results.
    for (std::uint64_t id : {1, 2}) {
      protocol::ClientMessage request = protocol::request::ListProjects{id};
      auto reply = co_await host_request(*connection, std::move(request));
      out.push_back(reply ? protocol::serialize_server_message(*reply) : reply.error().error.full());
    }
    co_return out;
  }());
  const std::string projects = R"(,"projects":[{"id":"p1","path":"/srv/app","origin":null,"created_at":1}]})";
  EXPECT_EQ(replies, (std::vector<std::string>{R"({"type":"projects","reply_to":1)" + projects,
                                                R"({"type":"projects","reply_to":2)" + projects}));
  // The row holds the bare token; the scheme word in front is added on the way out.
  EXPECT_EQ(host.node.read_line(), "AUTH Bearer tok");
}

}  // namespace
}  // namespace velmoran::service::orchestration

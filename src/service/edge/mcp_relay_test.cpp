/*
 * Checks how sign-in steps travel from a SignInRelay to one client and how answers and cancels
 * travel back through the LoginRegistry. An Outbox plays the connection, and the tests compare the
 * JSON that lands on its reply lane. Coroutines run on a local io_context, so each test decides
 * how far a prompt has got before it answers or leaves. Logins are keyed by client number and
 * login number together.
 */
#include "service/edge/mcp_relay.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "service/edge/screen.hpp"

namespace velmoran::service::edge {
namespace {

namespace asio = boost::asio;

struct Client {
  // `outbox` must stay declared before `handle`: members are initialised in declaration order, and
  // the handle is built from the outbox.
  explicit Client(std::uint64_t number)
      : outbox(std::make_shared<Outbox>(Outbox::kMaxQueuedBytes, [] {}, [](std::size_t) {})),
        handle(outbox, number, std::make_shared<SliceCache>()) {}
  // Drains the reply lane, so a second call returns just what was sent since the first.
  std::vector<std::string> steps() {
    std::vector<std::string> out;
    while (auto text = outbox->pop(Lane::reply)) out.push_back(std::move(*text));
    return out;
  }
  std::shared_ptr<Outbox> outbox;
  ClientHandle handle;
};

TEST(LoginRelay, AnswersReachTheOpenPromptOnce) {
  asio::io_context io;
  auto registry = std::make_shared<LoginRegistry>();
  Client client(3);
  const LoginKey key{3, 9};
  ASSERT_TRUE(registry->enter(key));
  // The outer optional tells whether the coroutine finished, the inner one whether the prompt got
  // an answer.
  std::optional<std::optional<std::string>> got;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    SignInRelay relay(registry, client.handle, 9);
    got = co_await relay.ask_for_callback();
  }, asio::detached);
  io.run_one();  // the prompt is open
  // A wrong prompt number and a repeated answer are both accepted without effect, because login
  // 3/9 exists; an unknown client and login pair is an error.
  EXPECT_TRUE(answer_mcp_login(*registry, 3, 9, 2, "other prompt"));
  EXPECT_TRUE(answer_mcp_login(*registry, 3, 9, 1, "first"));
  EXPECT_TRUE(answer_mcp_login(*registry, 3, 9, 1, "second"));
  EXPECT_EQ(answer_mcp_login(*registry, 4, 9, 1, "x").error().full(), "no such login");
  io.run();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "first");
  const auto steps = client.steps();
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_TRUE(steps[0].starts_with(R"({"type":"login_step","login":9,"step":{"type":"prompt","n":1,)"));
  EXPECT_EQ(steps[1], R"({"type":"login_step","login":9,"step":{"type":"prompt_closed","n":1}})");
}

TEST(LoginRelay, APromptWithoutAnAnswerStillCloses) {
  asio::io_context io;
  auto registry = std::make_shared<LoginRegistry>();
  Client client(1);
  ASSERT_TRUE(registry->enter({1, 2}));
  std::optional<std::optional<std::string>> got;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    SignInRelay relay(registry, client.handle, 2);
    got = co_await relay.ask_for_callback();
  }, asio::detached);
  io.run_one();
  // Leaving while the prompt is open ends the wait with no answer, yet the closing step must still
  // go out.
  registry->leave({1, 2});
  io.run();
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  EXPECT_EQ(client.steps().back(), R"({"type":"login_step","login":2,"step":{"type":"prompt_closed","n":1}})");

  // With the sign-in gone, no prompt is sent at all.
  got.reset();
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    SignInRelay relay(registry, client.handle, 2);
    got = co_await relay.ask_for_callback();
  }, asio::detached);
  // The earlier run() left the context stopped; without a restart the next run() would return at
  // once and `got` would stay unset.
  io.restart();
  io.run();
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  EXPECT_TRUE(client.steps().empty());
}

TEST(LoginRelay, ALeavingClientCancelsOnlyItsOwnSignIns) {
  asio::io_context io;
  LoginRegistry registry;
  auto mine = registry.enter({1, 5});
  auto theirs = registry.enter({2, 5});
  // Login 6 has not been entered for either client yet, so the registry has to remember these
  // cancels until it is.
  cancel_mcp_login(registry, 1, 6);  // early cancels of both clients
  cancel_mcp_login(registry, 2, 6);
  int logged = 0;
  cancel_client_logins(registry, 1, [&](log::Level level, std::string_view target, std::string_view message,
                                        std::initializer_list<log::Field>) {
    EXPECT_EQ(level, log::Level::info);
    EXPECT_EQ(target, "velmoran_service::mcp");
    EXPECT_EQ(message, "login cancelled: its client left");
    ++logged;
  });
  EXPECT_EQ(logged, 1);
  EXPECT_TRUE(mine->fired());
  EXPECT_FALSE(theirs->fired());
  EXPECT_TRUE(registry.enter({1, 6}));   // forgotten
  EXPECT_FALSE(registry.enter({2, 6}));  // still stops it
}

TEST(LoginRelay, StepsForAGoneClientAreDropped) {
  auto registry = std::make_shared<LoginRegistry>();
  Client client(1);
  SignInRelay relay(registry, client.handle, 4);
  relay.send_auth_url("http://127.0.0.1:1/a?x=\"y\"");
  EXPECT_EQ(client.steps(), (std::vector<std::string>{
                                R"({"type":"login_step","login":4,"step":{"type":"auth_url","url":"http://127.0.0.1:1/a?x=\"y\""}})"}));
  // A closed outbox refuses pushes, so the step sent next must vanish without an error.
  client.outbox->close();
  relay.send_progress("lost");
  EXPECT_TRUE(client.steps().empty());
}

}  // namespace
}  // namespace velmoran::service::edge

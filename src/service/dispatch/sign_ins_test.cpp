/*
 * Drives the registry as a client and a sign-in would, with a recording push in place of a
 * connection. Prompts run as coroutines on a local io_context: run_one advances one up to its
 * wait, the test then answers, cancels or leaves, and run lets the rest finish. The checks cover
 * both the value the sign-in receives and the exact JSON texts the client is sent.
 */
#include "service/dispatch/sign_ins.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace velmoran::service {
namespace {

namespace asio = boost::asio;

// What a client is sent, until it goes.
struct Client {
  // The returned function keeps a pointer to this Client, so the Client must outlive every relay
  // that was given the push.
  ClientPush push() {
    return [this](std::string text) {
      if (gone) return false;
      texts.push_back(std::move(text));
      return true;
    };
  }
  std::vector<std::string> texts;
  bool gone = false;
};

TEST(LoginRegistry, AnswersReachTheOpenPromptOnceAndOnlyFromItsClient) {
  asio::io_context io;
  auto sign_ins = std::make_shared<LoginRegistry>();
  Client client;
  auto running = sign_ins->enter({3, 9}, client.push());
  ASSERT_TRUE(running);
  // The outer optional tells whether the coroutine finished, the inner one whether it got an
  // address. That keeps "still waiting" apart from "ended with none".
  std::optional<std::optional<std::string>> got;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { got = co_await running->steps->ask_for_address(); },
                 asio::detached);
  io.run_one();  // the prompt is open
  // An answer to a prompt number other than 1 succeeds but leaves the open prompt in place, so
  // "first" can still reach it.
  EXPECT_TRUE(sign_ins->answer_mcp_login({3, 9}, 2, "other prompt"));
  EXPECT_TRUE(sign_ins->answer_mcp_login({3, 9}, 1, "first"));
  // The prompt was taken out by the first answer, so this one is accepted and goes nowhere.
  EXPECT_TRUE(sign_ins->answer_mcp_login({3, 9}, 1, "second"));
  // Login 9 is running for client 3; the same login number under client 4 is a different key.
  EXPECT_EQ(sign_ins->answer_mcp_login({4, 9}, 1, "x").error().full(), "no such login");
  io.run();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "first");
  ASSERT_EQ(client.texts.size(), 2u);
  EXPECT_EQ(client.texts[0],
            R"({"type":"login_step","login":9,"step":{"type":"prompt","n":1,"message":"If the browser can't reach )"
            R"(this host, paste the address it ended up on:","placeholder":"http://127.0.0.1:)"
            "\u2026/callback?code=\u2026\"}}");
  EXPECT_EQ(client.texts[1], R"({"type":"login_step","login":9,"step":{"type":"prompt_closed","n":1}})");
}

TEST(LoginRegistry, APromptWithoutAnAnswerStillCloses) {
  asio::io_context io;
  auto sign_ins = std::make_shared<LoginRegistry>();
  Client client;
  auto running = sign_ins->enter({1, 2}, client.push());
  ASSERT_TRUE(running);
  std::optional<std::optional<std::string>> got;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { got = co_await running->steps->ask_for_address(); },
                 asio::detached);
  io.run_one();
  // Ends the sign-in while its prompt is waiting, which closes the one-shot without a value.
  sign_ins->leave({1, 2});
  io.run();
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  EXPECT_EQ(client.texts.back(), R"({"type":"login_step","login":2,"step":{"type":"prompt_closed","n":1}})");

  // With the sign-in gone, no prompt is sent at all.
  client.texts.clear();
  got.reset();
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { got = co_await running->steps->ask_for_address(); },
                 asio::detached);
  // The earlier run stopped the context when it ran out of work. Without restart the next run
  // would return at once and the new coroutine would never start.
  io.restart();
  io.run();
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  EXPECT_TRUE(client.texts.empty());
}

TEST(LoginRegistry, ANewPromptEndsTheOneBeforeIt) {
  asio::io_context io;
  auto sign_ins = std::make_shared<LoginRegistry>();
  Client client;
  auto running = sign_ins->enter({1, 4}, client.push());
  ASSERT_TRUE(running);
  std::optional<std::optional<std::string>> earlier, later;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { earlier = co_await running->steps->ask_for_address(); },
                 asio::detached);
  io.run_one();
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { later = co_await running->steps->ask_for_address(); },
                 asio::detached);
  // Runs the second coroutine up to its wait. On the way it replaces the first one's one-shot in
  // the entry and closes it, so the answer below can go to the later prompt alone.
  io.run_one();
  EXPECT_TRUE(sign_ins->answer_mcp_login({1, 4}, 1, "pasted"));
  io.run();
  ASSERT_TRUE(earlier && later);
  EXPECT_FALSE(*earlier);
  EXPECT_EQ(*later, "pasted");
  // Each ask_for_address announces its own close, the superseded one as well as the answered one,
  // which makes two.
  EXPECT_EQ(std::ranges::count(client.texts, R"({"type":"login_step","login":4,"step":{"type":"prompt_closed","n":1}})"),
            2);
}

TEST(LoginRegistry, CancelsBeforeAndDuringASignInAndALeavingClientsOnly) {
  asio::io_context io;
  auto sign_ins = std::make_shared<LoginRegistry>();
  Client a, b;
  // A cancel that comes first stops the sign-in from starting.
  sign_ins->cancel_mcp_login({1, 8});
  EXPECT_FALSE(sign_ins->enter({1, 8}, a.push()));
  // The refused enter above consumed the early cancel, so the same key is now let in.
  EXPECT_TRUE(sign_ins->enter({1, 8}, a.push()));  // once

  auto mine = sign_ins->enter({1, 5}, a.push());
  // Shares login number 5 with the other client's sign-in, to show that cancelling by client
  // doesn't match on the login number.
  auto theirs = sign_ins->enter({2, 5}, b.push());
  std::optional<std::optional<std::string>> waiting;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { waiting = co_await mine->steps->ask_for_address(); },
                 asio::detached);
  io.run_one();
  // Neither key is running, so both cancels are remembered as early ones; the departure of client
  // 1 must then drop the first and keep the second.
  sign_ins->cancel_mcp_login({1, 6});  // early cancels of both clients
  sign_ins->cancel_mcp_login({2, 6});
  sign_ins->cancel_client_logins(1);
  io.run();
  EXPECT_TRUE(mine->cancel.fired());
  ASSERT_TRUE(waiting);
  EXPECT_FALSE(*waiting);  // the open prompt ended with the client
  EXPECT_FALSE(theirs->cancel.fired());
  EXPECT_TRUE(sign_ins->enter({1, 6}, a.push()));   // forgotten
  EXPECT_FALSE(sign_ins->enter({2, 6}, b.push()));  // still stops it

  sign_ins->cancel_mcp_login({2, 5});
  EXPECT_TRUE(theirs->cancel.fired());
}

TEST(LoginRegistry, StepsForAGoneClientAreDropped) {
  auto sign_ins = std::make_shared<LoginRegistry>();
  Client client;
  auto running = sign_ins->enter({1, 4}, client.push());
  // The quotes in the URL check that the text is escaped when it is put into JSON. No io_context
  // is needed, since these steps call the push directly.
  running->steps->show_auth_url("http://127.0.0.1:1/a?x=\"y\"");
  EXPECT_EQ(client.texts, (std::vector<std::string>{
                              R"({"type":"login_step","login":4,"step":{"type":"auth_url","url":"http://127.0.0.1:1/a?x=\"y\""}})"}));
  client.gone = true;
  // The push now returns false; the relay ignores that result, so the step vanishes without an
  // error reaching the sign-in.
  running->steps->show_progress("lost");
  EXPECT_EQ(client.texts.size(), 1u);
}

}  // namespace
}  // namespace velmoran::service

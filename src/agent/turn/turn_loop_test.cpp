#include "agent/turn/turn_loop.hpp"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>

#include <fstream>

#include "agent/tools/session_fixture.hpp"
#include "agent/turn/turn_fixture.hpp"

namespace velmoran::agent::turn {
namespace {

using namespace testing;

protocol::body::User user(std::string text) { return {{Block::Text{std::move(text), {}}}}; }

const protocol::Assistant& assistant(const Entry& e) { return std::get<protocol::Assistant>(e.body); }

TEST(TurnLoop, ToolCallThenAnswer) {
  auto session = std::make_shared<FakeSession>();
  session->project_.cwd = "/work";
  session->push_entry(user("say hi"));
  session->script = {reply_of({proxy::TextBlock{"running"}, echo_call("c1", "hi")}, proxy::Stop::tool_use),
                     reply_of({proxy::TextBlock{"done"}})};
  run(session);

  EXPECT_EQ(session->timeline,
            (std::vector<std::string>{"entry user", "event message_start", "entry assistant", "event tool_start",
                                      "event tool_end", "entry tool_result", "event message_start",
                                      "entry assistant", "event run_end"}));
  const auto& first = assistant(session->log[1]);
  EXPECT_EQ(first.stop, protocol::Stop::tool_use);
  EXPECT_EQ(first.model, "m");
  EXPECT_EQ(first.provider, "owner");
  EXPECT_EQ(std::get<protocol::ToolResult>(session->log[2].body).content,
            (std::vector<Block>{Block::Text{"hi", {}}}));
  ASSERT_EQ(session->requests.size(), 2u);
  const auto& second = session->requests[1];
  ASSERT_EQ(second.messages.size(), 3u);
  const auto& result = std::get<proxy::ToolResultMessage>(second.messages[2]);
  EXPECT_EQ(result.call_id, "c1");
  EXPECT_TRUE(second.system.starts_with(prompt::kOpening));
  EXPECT_NE(second.system.find("- echo: echo text"), std::string::npos);
  EXPECT_EQ(second.session_key, "thread");
  EXPECT_EQ(second.tools.size(), 1u);
}

TEST(TurnLoop, TransientFailuresAreRetriedThreeTimes) {
  using std::chrono::seconds;
  struct Case {
    std::vector<proxy::ModelReply> script;
    std::vector<std::uint64_t> delays;
    protocol::Stop stop;
  };
  const auto transient = [](std::optional<std::chrono::nanoseconds> after = {}) {
    return failure(proxy::FailureKind::transient(after));
  };
  const std::vector<Case> cases = {
      {{transient(), transient(), transient(), reply_of({proxy::TextBlock{"ok"}})}, {2000, 4000, 8000},
       protocol::Stop::end},
      {{transient(seconds(90)), reply_of({proxy::TextBlock{"ok"}})}, {60000}, protocol::Stop::end},
      {{transient(std::chrono::milliseconds(1500)), reply_of({proxy::TextBlock{"ok"}})}, {1500}, protocol::Stop::end},
      {{transient(), transient(), transient(), transient(), reply_of({})}, {2000, 4000, 8000}, protocol::Stop::error},
      {{failure(proxy::FailureKind::of(proxy::FailureKind::Class::unauthorized))}, {}, protocol::Stop::error},
  };
  for (const auto& c : cases) {
    auto session = std::make_shared<FakeSession>();
    session->push_entry(user("go"));
    session->script = {c.script.begin(), c.script.end()};
    run(session);
    std::vector<std::uint64_t> delays;
    for (std::size_t i = 0; i < session->retries.size(); ++i) {
      EXPECT_EQ(session->retries[i].attempt, i + 1);
      EXPECT_EQ(session->retries[i].error, "Service unavailable.");
      delays.push_back(session->retries[i].delay_ms);
    }
    EXPECT_EQ(delays, c.delays);
    EXPECT_EQ(session->slept.size(), c.delays.size());
    ASSERT_EQ(session->log.size(), 2u);
    EXPECT_EQ(assistant(session->log[1]).stop, c.stop);
    EXPECT_EQ(session->timeline.back(), "event run_end");
  }
}

TEST(TurnLoop, CancelledRetryWaitEndsTheRunAborted) {
  auto session = std::make_shared<FakeSession>();
  session->push_entry(user("go"));
  session->script = {failure(proxy::FailureKind::transient())};
  session->hold_sleep = true;
  async::Signal cancel;
  session->on_request = [&](std::size_t) { cancel.fire(); };
  // Cancelled before the wait starts: no retry at all.
  run(session, cancel);
  EXPECT_TRUE(session->slept.empty());
  EXPECT_EQ(assistant(session->log[1]).stop, protocol::Stop::error);

  auto waiting = std::make_shared<FakeSession>();
  waiting->push_entry(user("go"));
  waiting->script = {failure(proxy::FailureKind::transient())};
  waiting->hold_sleep = true;
  async::Signal later;
  asio::io_context io;
  asio::co_spawn(io, run_task(waiting, later), asio::detached);
  io.run_one_for(std::chrono::seconds(1));
  while (waiting->slept.empty()) io.run_one_for(std::chrono::seconds(1));
  later.fire();
  io.run();
  ASSERT_EQ(waiting->log.size(), 2u);
  EXPECT_EQ(assistant(waiting->log[1]).stop, protocol::Stop::aborted);
  EXPECT_FALSE(assistant(waiting->log[1]).error);
  EXPECT_EQ(waiting->timeline.back(), "event run_end");
}

TEST(TurnLoop, SteeringAndFollowUps) {
  auto session = std::make_shared<FakeSession>();
  session->push_entry(user("first"));
  session->follow_up = {user("follow one"), user("follow two")};
  // A steering message arrives while the first reply streams.
  session->on_request = [&](std::size_t n) {
    if (n == 1) session->steering.push_back(user("steer"));
  };
  run(session);
  std::vector<std::string> users;
  for (const auto& e : session->log) {
    if (const auto* u = std::get_if<protocol::body::User>(&e.body)) users.push_back(protocol::content_text(u->content));
  }
  EXPECT_EQ(users, (std::vector<std::string>{"first", "steer", "follow one", "follow two"}));
  EXPECT_EQ(session->requests.size(), 4u);
  EXPECT_EQ(std::ranges::count(session->timeline, "event run_end"), 1);
  // The steering message reached the second request.
  const auto& last = std::get<proxy::UserMessage>(session->requests[1].messages.back());
  EXPECT_EQ(std::get<proxy::TextPart>(last.parts[0]).text, "steer");
}

TEST(TurnLoop, StoppingDuringToolCallsWritesResultsThenTheStop) {
  auto session = std::make_shared<FakeSession>();
  session->echo->hold = true;
  session->push_entry(user("go"));
  session->steering.clear();
  session->script = {reply_of({echo_call("c1", "a"), echo_call("c2", "b")}, proxy::Stop::tool_use)};
  async::Signal cancel;
  session->on_request = [&](std::size_t) { cancel.fire(); };
  run(session, cancel);
  std::vector<std::string> kinds;
  for (const auto& e : session->log) kinds.emplace_back(json::tag_of(e.body));
  EXPECT_EQ(kinds, (std::vector<std::string>{"user", "assistant", "tool_result", "tool_result", "assistant"}));
  EXPECT_EQ(std::get<protocol::ToolResult>(session->log[3].body).call_id, "c2");
  EXPECT_EQ(assistant(session->log[4]).stop, protocol::Stop::aborted);
}

TEST(TurnLoop, FailuresOfTheRunBecomeItsStopEntry) {
  auto unknown = std::make_shared<FakeSession>();
  unknown->model.id = "other";
  run(unknown);
  ASSERT_EQ(unknown->log.size(), 1u);
  EXPECT_EQ(assistant(unknown->log[0]).error, "The model m is unknown.");
  EXPECT_EQ(unknown->timeline.back(), "event run_end");

  auto buggy = std::make_shared<FakeSession>();
  buggy->on_request = [](std::size_t) { throw std::logic_error("broken invariant"); };
  run(buggy);
  EXPECT_EQ(assistant(buggy->log.back()).error, "The agent hit a bug and stopped: broken invariant");
}

TEST(TurnLoop, EffortThresholdAndCompactionChoice) {
  struct Case {
    std::optional<std::string> effort;
    std::uint64_t reserve;
    std::vector<std::string> enabled;
    std::optional<std::string> sent_effort;
    int compactions;
    std::optional<std::uint64_t> trigger;
  };
  const std::vector<Case> cases = {
      {"high", 16384, {}, "high", 0, std::nullopt},
      {"max", 16384, {}, std::nullopt, 0, std::nullopt},
      {"high", 300000, {}, "high", 1, std::nullopt},
      {std::nullopt, 300000, {"server_compaction"}, std::nullopt, 0, 0},
      {std::nullopt, 16384, {"server_compaction"}, std::nullopt, 0, 183616},
  };
  for (const auto& c : cases) {
    auto session = std::make_shared<FakeSession>();
    session->effort = c.effort;
    session->reserve = c.reserve;
    session->enabled = c.enabled;
    session->push_entry(user("go"));
    run(session);
    EXPECT_EQ(session->requests.at(0).effort, c.sent_effort);
    EXPECT_EQ(session->compactions, c.compactions);
    EXPECT_EQ(session->requests.at(0).compaction_threshold, c.trigger);
  }
}

TEST(TurnLoop, MarkdownImagesOfTheReplyBecomeBlobs) {
  tools::testing::TempDir dir;
  std::ofstream(dir.path() / "shot.PNG", std::ios::binary) << std::string(2 << 20, 'p');
  std::filesystem::resize_file(
      (std::ofstream(dir.path() / "huge.png", std::ios::binary) << "x", dir.path() / "huge.png"), 20 << 20);
  std::ofstream(dir.path() / "notes.txt") << "text";
  auto session = std::make_shared<FakeSession>();
  session->cwd = dir.path();
  std::vector<Block> content = {Block::Text{
      "![a](shot.PNG) ![b](https://x/y.png) ![c](data:image/png;base64,AA) ![d](huge.png) ![e](notes.txt) "
      "![f](missing.png) ![g](shot.PNG)",
      {}}};
  asio::io_context io;
  asio::co_spawn(io, attach_markdown_images(*session, content), asio::detached);
  io.run();
  EXPECT_EQ(std::get<Block::Text>(content[0]).blobs, (std::map<std::string, std::string>{{"shot.PNG", "blob1"}}));
  EXPECT_EQ(session->blobs, (std::vector<std::pair<std::string, std::size_t>>{{"image/png", 2u << 20}}));
}

}  // namespace
}  // namespace velmoran::agent::turn

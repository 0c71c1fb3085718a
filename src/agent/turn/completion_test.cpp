/*
 * Drives complete_text against a scripted model and a recording clock, so that retries and their
 * waits are checked without sleeping. Each test fills a Scripted, runs the coroutine on a local
 * io_context, and then compares the answer or error text with what the script should lead to. The
 * recorded waits show how many retries took place and how long each would have lasted.
 */
#include "agent/turn/completion.hpp"

#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>

#include "agent/turn/turn_test_support.hpp"

namespace velmoran::agent::turn {
namespace {

using namespace testing;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A model that answers from its script, and a clock whose waits it records.
struct Scripted {
  // The default member initializers run before this body, so models already points to an object
  // here.
  Scripted() { models->answer_unscripted_at_once(); }
  std::shared_ptr<ScriptedModels> models = std::make_shared<ScriptedModels>();
  std::shared_ptr<StepClock> clock = std::make_shared<StepClock>();
  proxy::Model model = ScriptedModels::model_named("m");
  ModelAccess access() const { return scripted_access(models, clock); }
};

// Runs one question to its end on an io_context of its own. complete_text takes the model by
// reference, and scripted outlives io.run(), so that reference holds for the whole coroutine.
Result<proxy::Assistant> complete(Scripted& scripted, async::Signal cancel = {},
                                  std::optional<std::string> effort = std::nullopt) {
  asio::io_context io;
  auto done = asio::co_spawn(io, complete_text(scripted.access(), scripted.model, "system", "question", cancel, effort),
                             asio::use_future);
  io.run();
  return done.get();
}

TEST(Completion, OnlyAReplyThatEndedNormallyIsAnAnswer) {
  const auto transient = [](std::optional<std::chrono::nanoseconds> after = {}) {
    return failure(proxy::FailureKind::transient(after), "Overloaded.");
  };
  struct Case {
    std::string name;
    std::vector<proxy::ModelReply> script;
    std::string error;  // empty: the answer
    std::vector<milliseconds> waits;
  };
  // The last two rows fix the wait arithmetic. Without a named wait the delays are 1000 << 1, 1000
  // << 2 and 1000 << 3 ms; a named 90 s is cut to the 60000 ms cap, and a named 60 s just meets
  // it. Both rows send four times: the first try and three retries.
  const std::vector<Case> cases = {
      {"an answer", {reply_of({proxy::TextBlock{"yes"}})}, "", {}},
      {"text and a tool call",
       {reply_of({proxy::TextBlock{"yes"}, proxy::ToolCallBlock{"c", "echo", {}}}, proxy::Stop::tool_use)},
       "the model tried to call a tool",
       {}},
      {"cut off", {reply_of({proxy::TextBlock{"ye"}}, proxy::Stop::max_tokens)},
       "the reply hit the output limit and is incomplete", {}},
      {"an error without text",
       {[] {
         // With the error text removed, complete_text has to fall back to its own wording.
         auto r = failure(proxy::FailureKind::of(proxy::FailureKind::Class::other));
         r.assistant.error.reset();
         return r;
       }()},
       "the request failed",
       {}},
      {"never retried", {failure(proxy::FailureKind::of(proxy::FailureKind::Class::overflow), "Too long.")},
       "Too long.", {}},
      {"three retries, then an answer",
       {transient(), transient(seconds(90)), transient(seconds(60)), reply_of({proxy::TextBlock{"yes"}})},
       "",
       {milliseconds(2000), milliseconds(60000), milliseconds(60000)}},
      {"a fourth failure is the error",
       {transient(), transient(), transient(), failure(proxy::FailureKind::transient(), "Still overloaded.")},
       "Still overloaded.",
       {milliseconds(2000), milliseconds(4000), milliseconds(8000)}},
  };
  for (const auto& c : cases) {
    Scripted session;
    session.models->script(c.script);
    auto answer = complete(session);
    if (c.error.empty()) {
      ASSERT_TRUE(answer) << c.name << ": " << answer.error().message;
      EXPECT_EQ(protocol::content_text(answer->content), "yes") << c.name;
    } else {
      ASSERT_FALSE(answer) << c.name;
      EXPECT_EQ(answer.error().message, c.error) << c.name;
    }
    // An empty list also proves that the row was not retried, since each retry is preceded by a
    // wait.
    EXPECT_EQ(session.clock->waits(), c.waits) << c.name;
  }
}

TEST(Completion, TheRequestIsOneUserTextWithoutToolsAndAKnownEffort) {
  // The model lists "high" but not "max", so the second pass must still get an answer, with the
  // effort left out of the request.
  for (const std::optional<std::string>& effort : {std::optional<std::string>("high"), std::optional<std::string>("max")}) {
    Scripted session;
    ASSERT_TRUE(complete(session, {}, effort));
    const auto request = session.models->requests().at(0);
    EXPECT_EQ(request.system, "system");
    ASSERT_EQ(request.messages.size(), 1u);
    EXPECT_EQ(std::get<proxy::TextPart>(std::get<proxy::UserMessage>(request.messages[0]).parts.at(0)).text,
              "question");
    EXPECT_TRUE(request.tools.empty());
    EXPECT_TRUE(request.session_key.empty());
    EXPECT_FALSE(request.compaction_threshold);
    EXPECT_FALSE(request.max_output_tokens);
    EXPECT_EQ(request.effort, *effort == "high" ? effort : std::nullopt);
  }
}

TEST(Completion, AStopDuringAWaitIsAbortedAndAStopBeforeItKeepsTheFailure) {
  Scripted waiting;
  waiting.models->script({failure(proxy::FailureKind::transient(), "Overloaded.")});
  // The held clock keeps the retry wait pending, so the signal can fire in the middle of it. The
  // loop further down runs the context until that wait is recorded; firing any earlier would test
  // the other case, where the failure is kept.
  waiting.clock->hold();
  async::Signal cancel;
  asio::io_context io;
  auto done = asio::co_spawn(io, complete_text(waiting.access(), waiting.model, "s", "q", cancel, std::nullopt),
                             asio::use_future);
  while (waiting.clock->waits().empty()) io.run_one_for(seconds(1));
  cancel.fire();
  io.run();
  EXPECT_EQ(done.get().error().message, "aborted");

  Scripted stopped;
  stopped.models->script({failure(proxy::FailureKind::transient(), "Overloaded.")});
  async::Signal fired;
  // Fired before the first send: the scripted failure still comes back, and the check ahead of the
  // wait returns it unchanged, with no wait recorded.
  fired.fire();
  EXPECT_EQ(complete(stopped, fired).error().message, "Overloaded.");
  EXPECT_TRUE(stopped.clock->waits().empty());
}

}  // namespace
}  // namespace velmoran::agent::turn

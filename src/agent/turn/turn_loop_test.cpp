/*
 * Checks whole runs of the loop against a scripted model and a clock under the test's control. A
 * test fills the log and queues, scripts the replies in the order the run will ask for them, runs
 * to the end and then compares the log, the timeline of entries and events, and the requests that
 * were sent. Hooks set with on_request act while a request is under way, which is how steering,
 * cancelling and exceptions are timed. Two tests call forward_stream_event and
 * attach_markdown_images directly instead of running turns.
 */
#include "agent/turn/turn_loop.hpp"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>

#include <fstream>

#include "agent/prompt/system_prompt.hpp"
#include "agent/tools/tools_test_support.hpp"
#include "agent/turn/turn_test_support.hpp"

namespace velmoran::agent::turn {
namespace {

using namespace testing;

protocol::body::User user(std::string text) { return {{Block::Text{std::move(text), {}}}}; }

// Throws std::bad_variant_access when the entry is of another kind, which fails the test. The
// reference points into the entry, so the entry must outlive it.
const protocol::Assistant& assistant(const Entry& e) { return std::get<protocol::Assistant>(e.body); }

TEST(TurnLoop, ToolCallThenAnswer) {
  TurnThread t;
  t.project.cwd = "/work";
  t.push_entry(user("say hi"));
  t.scripted->script({reply_of({proxy::TextBlock{"running"}, echo_call("c1", "hi")}, proxy::Stop::tool_use),
                      reply_of({proxy::TextBlock{"done"}})});
  t.run();

  // The assistant entry stands before tool_start because the loop stores a reply before it runs
  // the calls, and run_end comes once, after the last reply.
  EXPECT_EQ(t.timeline(),
            (std::vector<std::string>{"entry user", "event message_start", "entry assistant", "event tool_start",
                                      "event tool_end", "entry tool_result", "event message_start",
                                      "entry assistant", "event run_end"}));
  const auto log = t.log();
  const auto& first = assistant(log[1]);
  EXPECT_EQ(first.stop, protocol::Stop::tool_use);
  EXPECT_EQ(first.model, "m");
  EXPECT_EQ(first.provider, "owner");
  EXPECT_EQ(std::get<protocol::ToolResult>(log[2].body).content, (std::vector<Block>{Block::Text{"hi", {}}}));
  const auto requests = t.scripted->requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto& second = requests[1];
  ASSERT_EQ(second.messages.size(), 3u);
  const auto& result = std::get<proxy::ToolResultMessage>(second.messages[2]);
  EXPECT_EQ(result.call_id, "c1");
  EXPECT_TRUE(second.system.starts_with(prompt::kOpening));
  EXPECT_NE(second.system.find("- echo: echo text"), std::string::npos);
  EXPECT_EQ(second.session_key, "thread");
  // The session's own tools that are on, and echo; none it switches off.
  std::vector<std::string> names;
  for (const auto& tool : second.tools) names.push_back(tool.name);
  EXPECT_EQ(names, (std::vector<std::string>{"read", "bash", "edit", "write", "echo"}));
}

TEST(TurnLoop, StreamEventsReachTheClientsAsLiveEvents) {
  TurnThread t;
  const std::vector<proxy::StreamEvent> stream = {
      proxy::MessageStart{},          proxy::CompactionStart{},      proxy::CompactionEnd{},
      proxy::TextDelta{1, "he"},      proxy::ThinkingDelta{0, "hm"},
      proxy::ToolCallEvent{2, "c1", "echo", boost::json::object{{"text", "x"}}}};
  for (const auto& event : stream) forward_stream_event(t.session(), event);
  std::vector<std::string> events;
  // Updates that aren't events are passed over. The comparison is of written JSON, so it also pins
  // the field names and the index of each delta, which is passed on as it came.
  for (const auto& update : t.host->settle(t.session())) {
    if (const auto* event = std::get_if<protocol::Event>(&update)) events.push_back(json::write(*event));
  }
  EXPECT_EQ(events, (std::vector<std::string>{
                        R"({"type":"message_start"})", R"({"type":"compaction_start"})",
                        R"({"type":"compaction_end"})", R"({"type":"text","index":1,"delta":"he"})",
                        R"({"type":"thinking","index":0,"delta":"hm"})",
                        R"({"type":"tool_call","index":2,"id":"c1","name":"echo","input":{"text":"x"}})"}));
}

// Calls of a reply cut off at the output limit may be truncated: none runs,
// each is answered, and the model gets the next turn to issue them again.
TEST(TurnLoop, CallsOfACutOffReplyAreAnsweredUnrunAndTheLoopGoesOn) {
  TurnThread t;
  t.push_entry(user("go"));
  t.scripted->script({reply_of({echo_call("c1", "a"), echo_call("c2", "b")}, proxy::Stop::max_tokens),
                      reply_of({proxy::TextBlock{"done"}})});
  t.run();

  const auto log = t.log();
  std::vector<std::string> kinds;
  for (const auto& e : log) kinds.emplace_back(json::tag_of(e.body));
  EXPECT_EQ(kinds, (std::vector<std::string>{"user", "assistant", "tool_result", "tool_result", "assistant"}));
  for (std::size_t i : {2u, 3u}) {
    const auto& result = std::get<protocol::ToolResult>(log[i].body);
    EXPECT_EQ(result.call_id, i == 2 ? "c1" : "c2");
    EXPECT_TRUE(result.is_error);
    EXPECT_NE(protocol::content_text(result.content).find("was not executed"), std::string::npos) << "it ran";
  }
  EXPECT_EQ(t.scripted->requests().size(), 2u);
  EXPECT_EQ(assistant(log.back()).stop, protocol::Stop::end);
  EXPECT_EQ(t.timeline().back(), "event run_end");
}

TEST(TurnLoop, TransientFailuresAreRetriedThreeTimes) {
  using std::chrono::seconds;
  // One row is a script, the waits in milliseconds it must cause and the stop of the single reply
  // entry.
  struct Case {
    std::vector<proxy::ModelReply> script;
    std::vector<std::uint64_t> delays;
    protocol::Stop stop;
  };
  const auto transient = [](std::optional<std::chrono::nanoseconds> after = {}) {
    return failure(proxy::FailureKind::transient(after));
  };
  // Without a hint the waits double: 2000, 4000, 8000. A hint from the failure replaces that, so
  // 1500 ms is taken as it is and 90 s is cut to 60000 ms. A fourth failure ends the run with the
  // reply after it unused, and an unauthorized failure isn't retried at all.
  const std::vector<Case> cases = {
      {{transient(), transient(), transient(), reply_of({proxy::TextBlock{"ok"}})}, {2000, 4000, 8000},
       protocol::Stop::end},
      {{transient(seconds(90)), reply_of({proxy::TextBlock{"ok"}})}, {60000}, protocol::Stop::end},
      {{transient(std::chrono::milliseconds(1500)), reply_of({proxy::TextBlock{"ok"}})}, {1500}, protocol::Stop::end},
      {{transient(), transient(), transient(), transient(), reply_of({})}, {2000, 4000, 8000}, protocol::Stop::error},
      {{failure(proxy::FailureKind::of(proxy::FailureKind::Class::unauthorized))}, {}, protocol::Stop::error},
  };
  for (const auto& c : cases) {
    TurnThread t;
    t.push_entry(user("go"));
    t.scripted->script(c.script);
    t.run();
    std::vector<std::uint64_t> delays;
    for (std::size_t i = 0; i < t.retries().size(); ++i) {
      EXPECT_EQ(t.retries()[i].attempt, i + 1);
      EXPECT_EQ(t.retries()[i].error, "Service unavailable.");
      delays.push_back(t.retries()[i].delay_ms);
    }
    EXPECT_EQ(delays, c.delays);
    EXPECT_EQ(t.clock->waits().size(), c.delays.size());
    // The user message and one reply: failures that were retried leave no entry in the log.
    ASSERT_EQ(t.log().size(), 2u);
    EXPECT_EQ(assistant(t.log()[1]).stop, c.stop);
    EXPECT_EQ(t.timeline().back(), "event run_end");
  }
}

// The moment of the cancel decides the outcome: before the wait the failed reply stands with its
// error, during the wait the run ends as aborted, without an error text.
TEST(TurnLoop, CancelledRetryWaitEndsTheRunAborted) {
  TurnThread t;
  t.push_entry(user("go"));
  t.scripted->script({failure(proxy::FailureKind::transient())});
  t.clock->hold();
  async::Signal cancel;
  t.scripted->on_request([&](std::size_t) { cancel.fire(); });
  // Cancelled before the wait starts: no retry at all.
  t.run(cancel);
  EXPECT_TRUE(t.clock->waits().empty());
  EXPECT_EQ(assistant(t.log()[1]).stop, protocol::Stop::error);

  TurnThread waiting;
  waiting.push_entry(user("go"));
  waiting.scripted->script({failure(proxy::FailureKind::transient())});
  waiting.clock->hold();
  async::Signal later;
  // Spawned by hand because the test must act in the middle of the run. The loop below steps the
  // context until the clock has a wait on record, so `later` fires during the wait and not before
  // it.
  asio::co_spawn(waiting.io(), run_task(waiting.shared(), later), asio::detached);
  while (waiting.clock->waits().empty()) waiting.io().run_one_for(std::chrono::seconds(1));
  later.fire();
  waiting.io().run();
  ASSERT_EQ(waiting.log().size(), 2u);
  EXPECT_EQ(assistant(waiting.log()[1]).stop, protocol::Stop::aborted);
  EXPECT_FALSE(assistant(waiting.log()[1]).error);
  EXPECT_EQ(waiting.timeline().back(), "event run_end");
}

// Steering goes ahead of follow-ups, although both follow-ups were queued first. Follow-ups are
// taken one at a time, when a reply has no calls and no steering waits, so four messages make four
// turns.
TEST(TurnLoop, SteeringAndFollowUps) {
  TurnThread t;
  t.push_entry(user("first"));
  t.follow_up(user("follow one"));
  t.follow_up(user("follow two"));
  t.scripted->script({reply_of({proxy::TextBlock{"1"}}), reply_of({proxy::TextBlock{"2"}}),
                      reply_of({proxy::TextBlock{"3"}}), reply_of({proxy::TextBlock{"4"}})});
  // A steering message arrives while the first reply streams.
  t.scripted->on_request([&](std::size_t n) {
    if (n == 1) t.steer(user("steer"));
  });
  t.run();
  std::vector<std::string> users;
  for (const auto& e : t.log()) {
    if (const auto* u = std::get_if<protocol::body::User>(&e.body)) users.push_back(protocol::content_text(u->content));
  }
  EXPECT_EQ(users, (std::vector<std::string>{"first", "steer", "follow one", "follow two"}));
  const auto requests = t.scripted->requests();
  EXPECT_EQ(requests.size(), 4u);
  EXPECT_EQ(std::ranges::count(t.timeline(), "event run_end"), 1);
  // The steering message reached the second request.
  const auto& last = std::get<proxy::UserMessage>(requests[1].messages.back());
  EXPECT_EQ(std::get<proxy::TextPart>(last.parts[0]).text, "steer");
}

// The held tools finish only through the abort, and one reply is scripted because no second
// request should follow.
TEST(TurnLoop, StoppingDuringToolCallsWritesResultsThenTheStop) {
  TurnThread t;
  t.echo->hold = true;
  t.push_entry(user("go"));
  t.scripted->script({reply_of({echo_call("c1", "a"), echo_call("c2", "b")}, proxy::Stop::tool_use)});
  async::Signal cancel;
  // The signal fires before the calls start, yet both get a result, c1 then c2, ahead of the
  // aborted entry.
  t.scripted->on_request([&](std::size_t) { cancel.fire(); });
  t.run(cancel);
  std::vector<std::string> kinds;
  const auto log = t.log();
  for (const auto& e : log) kinds.emplace_back(json::tag_of(e.body));
  EXPECT_EQ(kinds, (std::vector<std::string>{"user", "assistant", "tool_result", "tool_result", "assistant"}));
  EXPECT_EQ(std::get<protocol::ToolResult>(log[3].body).call_id, "c2");
  EXPECT_EQ(assistant(log[4]).stop, protocol::Stop::aborted);
}

TEST(TurnLoop, FailuresOfTheRunBecomeItsStopEntry) {
  TurnThread unknown;
  unknown.model.id = "other";
  // The session asks for m while the model on offer is called other, so find_model fails before a
  // request is made. The lock is a temporary that ends with this statement; held longer, it would
  // still be taken when the run needs it.
  unknown.session().lock_state()->model = "m";
  unknown.run();
  ASSERT_EQ(unknown.log().size(), 1u);
  EXPECT_EQ(assistant(unknown.log()[0]).error, "unknown model m");
  EXPECT_EQ(unknown.timeline().back(), "event run_end");

  TurnThread buggy;
  // Thrown while the request is made, it passes through run_turns and is caught in run_task, which
  // puts its own words in front.
  buggy.scripted->on_request([](std::size_t) { throw std::logic_error("broken invariant"); });
  buggy.run();
  EXPECT_EQ(assistant(buggy.log().back()).error, "The agent hit a bug and stopped: broken invariant");
}

TEST(TurnLoop, EffortThresholdAndCompactionChoice) {
  // sent_effort and trigger are what the turn's own request must carry; `compacted` means a
  // summary request came before it.
  struct Case {
    std::optional<std::string> effort;
    std::uint64_t reserve;
    std::vector<std::string> enabled;
    std::optional<std::string> sent_effort;
    bool compacted;
    std::optional<std::uint64_t> trigger;
  };
  // An effort of max isn't among the model's and is dropped. A reserve of 300000 is larger than
  // the window, so the threshold is 0: the loop compacts first by itself, or, with
  // server_compaction on, sends 0 as the trigger and leaves the work to the server. With 16384 the
  // trigger is 200000 - 16384 = 183616.
  const std::vector<Case> cases = {
      {"high", 16384, {}, "high", false, std::nullopt},
      {"max", 16384, {}, std::nullopt, false, std::nullopt},
      {"high", 300000, {}, "high", true, std::nullopt},
      {std::nullopt, 300000, {"server_compaction"}, std::nullopt, false, 0},
      {std::nullopt, 16384, {"server_compaction"}, std::nullopt, false, 183616},
  };
  const std::string big(400, 'x');
  for (const auto& c : cases) {
    TurnThread t;
    t.effort = c.effort;
    t.reserve = c.reserve;
    // With a large value the short history would be kept word for word, leaving nothing to
    // summarise.
    t.keep_recent = 150;
    t.enabled = c.enabled;
    // Enough history that a compaction has something to summarise.
    t.push_entry(user("old " + big));
    protocol::Assistant answer;
    answer.content = {Block::Text{big, {}}};
    t.push_entry(std::move(answer));
    t.push_entry(user("go " + big));
    if (c.compacted) t.scripted->script({reply_of({proxy::TextBlock{"summary"}})});
    t.run();
    const auto requests = t.scripted->requests();
    // A compaction asks its summary first.
    ASSERT_EQ(requests.size(), c.compacted ? 2u : 1u);
    EXPECT_EQ(requests.front().system == kSummarizerSystem, c.compacted);
    EXPECT_EQ(requests.back().effort, c.sent_effort);
    EXPECT_EQ(requests.back().compaction_threshold, c.trigger);
  }
}

// An overflow compacts once, whatever the threshold, and tries again; a
// second overflow, or a compaction with nothing to do, ends the run.
TEST(TurnLoop, ContextOverflowCompactsOnceThenTriesAgain) {
  const auto overflow = [] {
    return failure(proxy::FailureKind::of(proxy::FailureKind::Class::overflow), "The prompt is too long.");
  };
  // `history` adds two older entries that a compaction can summarise; `reserve` comes last so that
  // just the row that needs another value names it.
  struct Case {
    bool history;
    std::vector<proxy::ModelReply> script;
    std::vector<std::string> kinds;
    protocol::Stop stop;
    std::uint64_t reserve = 16384;
  };
  // In the third row a lone message leaves nothing to summarise, so the overflow itself ends the
  // run. In the fourth the reserve puts the threshold at 0, the turn compacts before its request,
  // and the overflow after that is final.
  const std::vector<Case> cases = {
      {true,
       {overflow(), reply_of({proxy::TextBlock{"summary"}}), reply_of({proxy::TextBlock{"ok"}})},
       {"user", "assistant", "user", "compaction", "assistant"},
       protocol::Stop::end},
      {true,
       {overflow(), reply_of({proxy::TextBlock{"summary"}}), overflow()},
       {"user", "assistant", "user", "compaction", "assistant"},
       protocol::Stop::error},
      {false, {overflow()}, {"user", "assistant"}, protocol::Stop::error},
      // The turn already compacted before its request: no second one.
      {true,
       {reply_of({proxy::TextBlock{"summary"}}), overflow()},
       {"user", "assistant", "user", "compaction", "assistant"},
       protocol::Stop::error,
       300000},
  };
  const std::string big(400, 'x');
  for (const auto& c : cases) {
    TurnThread t;
    t.keep_recent = 150;
    t.reserve = c.reserve;
    if (c.history) {
      t.push_entry(user("old " + big));
      protocol::Assistant answer;
      answer.content = {Block::Text{big, {}}};
      t.push_entry(std::move(answer));
    }
    t.push_entry(user("go " + big));
    t.scripted->script(c.script);
    t.run();
    std::vector<std::string> kinds;
    const auto log = t.log();
    for (const auto& e : log) kinds.emplace_back(json::tag_of(e.body));
    EXPECT_EQ(kinds, c.kinds);
    EXPECT_EQ(assistant(log.back()).stop, c.stop);
    EXPECT_EQ(t.scripted->requests().size(), c.script.size());
    if (c.stop == protocol::Stop::error) {
      EXPECT_EQ(assistant(log.back()).error, "The prompt is too long.");
    }
    EXPECT_EQ(std::ranges::count(t.timeline(), "event run_end"), 1);
  }
}

TEST(TurnLoop, MarkdownImagesOfTheReplyBecomeBlobs) {
  tools::testing::TempDir dir;
  std::ofstream(dir.path() / "shot.PNG", std::ios::binary) << std::string(2 << 20, 'p');
  // The comma opens the file before resize_file needs it to exist. At 20 MiB it is over the limit
  // of 16 MiB, and resizing avoids writing that much.
  std::filesystem::resize_file(
      (std::ofstream(dir.path() / "huge.png", std::ios::binary) << "x", dir.path() / "huge.png"), 20 << 20);
  std::ofstream(dir.path() / "notes.txt") << "text";
  TurnThread t;
  t.cwd = dir.path();
  // Just shot.PNG qualifies, its capital extension included: b has a scheme, c is inline data, d
  // is too large, e has no image extension, f doesn't exist and g repeats a.
  std::vector<Block> content = {Block::Text{
      "![a](shot.PNG) ![b](https://x/y.png) ![c](data:image/png;base64,AA) ![d](huge.png) ![e](notes.txt) "
      "![f](missing.png) ![g](shot.PNG)",
      {}}};
  t.await(attach_markdown_images(t.session(), content));
  EXPECT_EQ(std::get<Block::Text>(content[0]).blobs, (std::map<std::string, std::string>{{"shot.PNG", "blob1"}}));
  const auto blobs = t.host->blobs();
  ASSERT_EQ(blobs.size(), 1u);
  EXPECT_EQ(blobs.at("blob1").mime, "image/png");
  EXPECT_EQ(blobs.at("blob1").bytes.size(), 2u << 20);
}

}  // namespace
}  // namespace velmoran::agent::turn

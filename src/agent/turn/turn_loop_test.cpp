#include "agent/turn/turn_loop.hpp"

// g++ 12 mistakes the coroutine frame's sized delete for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include <deque>
#include <fstream>
#include <functional>
#include <map>

#include "agent/tools/session_fixture.hpp"
#include "agent/turn/model_input.hpp"
#include "base/json_record.hpp"

namespace velmoran::agent::turn {
namespace {

namespace asio = boost::asio;
using protocol::Block;
using protocol::Entry;

proxy::ModelReply reply_of(std::vector<proxy::Block> content, proxy::Stop stop = proxy::Stop::end) {
  proxy::ModelReply r;
  r.assistant.content = std::move(content);
  r.assistant.stop = stop;
  r.assistant.usage.input = 10;
  return r;
}
proxy::ModelReply failure(proxy::FailureKind kind, std::string error = "Service unavailable.") {
  proxy::ModelReply r;
  r.assistant.stop = proxy::Stop::error;
  r.assistant.error = std::move(error);
  r.failure = kind;
  return r;
}
proxy::ToolCallBlock bash(std::string id, std::string command) {
  return {std::move(id), "echo", boost::json::object{{"text", std::move(command)}}};
}

class EchoTool : public tools::Tool {
 public:
  [[nodiscard]] tools::ToolDefinition definition() const override {
    auto d = tools::tool_spec("echo", "Echoes.", boost::json::object{{"type", "object"}});
    d.summary = "echo text";
    return d;
  }
  asio::awaitable<Result<tools::ToolOutput>> call(json::Document args, tools::ToolContext context) override {
    if (hold) co_await context.abort.wait();
    co_return tools::text_output(std::string(args.root().find("text")->text()));
  }
  bool hold = false;
};

// A session as far as the loop sees it: a log, two queues and a scripted model.
class FakeSession : public TurnSession {
 public:
  // CallSession
  void emit_event(protocol::Event event) override {
    timeline.push_back("event " + std::string(json::tag_of(event)));
    if (auto* retry = std::get_if<protocol::Event::Retry>(&event)) retries.push_back(*retry);
  }
  std::shared_ptr<tools::Tool> find_tool(std::string_view name) override {
    return name == "echo" ? echo : nullptr;
  }
  [[nodiscard]] bool is_host_tool(std::string_view) const override { return false; }
  void change_host_calls(int) override {}
  asio::awaitable<void> exposed_tools() override { co_return; }
  asio::awaitable<Result<InlineImage>> convert_output_image(std::string, std::string) override {
    co_return fail("no images here");
  }
  asio::awaitable<std::string> keep_blob(std::string mime, std::string bytes) override {
    blobs.emplace_back(mime, bytes.size());
    co_return "blob" + std::to_string(blobs.size());
  }
  asio::awaitable<void> sleep(std::chrono::milliseconds delay) override {
    slept.push_back(delay);
    if (hold_sleep) co_await never.wait();
  }

  // TurnSession
  [[nodiscard]] std::string thread_id() const override { return "thread"; }
  [[nodiscard]] std::filesystem::path working_directory() const override { return cwd; }
  [[nodiscard]] const prompt::ProjectContext& project() const override { return project_; }
  [[nodiscard]] bool feature_enabled(std::string_view name) const override {
    return std::ranges::find(enabled, name) != enabled.end();
  }
  void take_steering() override {
    while (!steering.empty()) {
      push_entry(std::move(steering.front()));
      steering.pop_front();
    }
  }
  bool next_follow_up() override {
    if (!steering.empty()) return false;
    if (follow_up.empty()) {
      timeline.push_back("event run_end");
      return true;
    }
    push_entry(std::move(follow_up.front()));
    follow_up.pop_front();
    return false;
  }
  void end_run() override { timeline.push_back("event run_end"); }
  void append_stop_entry(std::optional<std::string> text) override {
    protocol::Assistant a;
    a.stop = text ? protocol::Stop::error : protocol::Stop::aborted;
    a.error = std::move(text);
    push_entry(std::move(a));
  }
  void record_compaction(protocol::body::Compaction c) override { push_entry(std::move(c)); }
  void push_entry(protocol::Body body) override {
    Entry e;
    e.id = "e" + std::to_string(log.size());
    e.body = std::move(body);
    timeline.push_back("entry " + std::string(json::tag_of(e.body)));
    log.push_back(std::move(e));
  }
  std::vector<Entry> context_entries() override {
    return {log.begin() + static_cast<long>(context_start(log)), log.end()};
  }
  ModelChoice model_choice() override { return {"m", effort}; }
  asio::awaitable<proxy::Outcome<proxy::Model>> find_model(std::string id) override {
    if (id != model.id) co_return std::unexpected(proxy::Failure{"The model " + id + " is unknown.", {}});
    co_return model;
  }
  Result<std::uint64_t> compaction_reserve(std::string_view) override { return reserve; }
  bool server_compaction_refused(std::string_view id) override { return refused.contains(std::string(id)); }
  void refuse_server_compaction(std::string id) override { refused.insert(std::move(id)); }
  std::vector<tools::ToolDefinition> session_tools(bool) override { return {echo->definition()}; }
  std::vector<prompt::CodemodeServer> codemode_servers() override { return {}; }
  asio::awaitable<std::optional<proxy::ImagePart>> image_data(std::string) override { co_return std::nullopt; }
  asio::awaitable<proxy::ModelReply> send_model_request(const proxy::ModelRequest& request,
                                                        const proxy::EventSink& sink, tools::AbortSignal) override {
    requests.push_back(request);
    sink(proxy::MessageStart{});
    if (on_request) on_request(requests.size());
    if (script.empty()) co_return reply_of({proxy::TextBlock{"unscripted"}});
    auto next = std::move(script.front());
    script.pop_front();
    co_return next;
  }
  asio::awaitable<bool> compact_context(const proxy::Model&, tools::AbortSignal, std::optional<std::string>) override {
    ++compactions;
    co_return false;
  }
  asio::awaitable<void> on_blocking(std::function<void()> work) override {
    work();
    co_return;
  }

  std::shared_ptr<EchoTool> echo = std::make_shared<EchoTool>();
  proxy::Model model{"m", "M", "owner", proxy::Api::anthropic, 200000, 0, {"high"}, true, {}};
  std::optional<std::string> effort;
  std::uint64_t reserve = 16384;
  std::vector<std::string> enabled;
  std::set<std::string> refused;
  std::filesystem::path cwd = "/";
  prompt::ProjectContext project_;
  std::vector<Entry> log;
  std::deque<protocol::Body> steering, follow_up;
  std::deque<proxy::ModelReply> script;
  std::vector<proxy::ModelRequest> requests;
  std::function<void(std::size_t)> on_request;
  std::vector<std::string> timeline;
  std::vector<protocol::Event::Retry> retries;
  std::vector<std::chrono::milliseconds> slept;
  std::vector<std::pair<std::string, std::size_t>> blobs;
  bool hold_sleep = false;
  tools::Signal never;
  int compactions = 0;
};

void run(const std::shared_ptr<FakeSession>& session, tools::AbortSignal cancel = {}) {
  asio::io_context io;
  asio::co_spawn(io, run_task(session, cancel), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
}

protocol::body::User user(std::string text) { return {{Block::Text{std::move(text), {}}}}; }

const protocol::Assistant& assistant(const Entry& e) { return std::get<protocol::Assistant>(e.body); }

TEST(TurnLoop, ToolCallThenAnswer) {
  auto session = std::make_shared<FakeSession>();
  session->project_.cwd = "/work";
  session->push_entry(user("say hi"));
  session->script = {reply_of({proxy::TextBlock{"running"}, bash("c1", "hi")}, proxy::Stop::tool_use),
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
  tools::AbortSignal cancel;
  session->on_request = [&](std::size_t) { cancel.fire(); };
  // Cancelled before the wait starts: no retry at all.
  run(session, cancel);
  EXPECT_TRUE(session->slept.empty());
  EXPECT_EQ(assistant(session->log[1]).stop, protocol::Stop::error);

  auto waiting = std::make_shared<FakeSession>();
  waiting->push_entry(user("go"));
  waiting->script = {failure(proxy::FailureKind::transient())};
  waiting->hold_sleep = true;
  tools::AbortSignal later;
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
  session->script = {reply_of({bash("c1", "a"), bash("c2", "b")}, proxy::Stop::tool_use)};
  tools::AbortSignal cancel;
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

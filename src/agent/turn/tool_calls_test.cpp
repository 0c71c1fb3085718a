#include "agent/turn/tool_calls.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include <functional>
#include <map>

namespace velmoran::agent::turn {
namespace {

namespace asio = boost::asio;
using protocol::Block;

using Body = std::function<asio::awaitable<Result<tools::ToolOutput>>(const json::Document&, tools::ToolContext)>;

class FakeTool : public tools::Tool {
 public:
  FakeTool(std::string name, Body body) : name_(std::move(name)), body_(std::move(body)) {}
  [[nodiscard]] tools::ToolDefinition definition() const override { return tools::tool_spec(name_, "", {}); }
  asio::awaitable<Result<tools::ToolOutput>> call(json::Document args, tools::ToolContext context) override {
    ++calls;
    co_return co_await body_(args, std::move(context));
  }
  int calls = 0;

 private:
  std::string name_;
  Body body_;
};

class FakeSession : public CallSession {
 public:
  void emit_event(protocol::Event event) override {
    std::visit(
        [&](const auto& e) {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, protocol::Event::ToolStart>) events.push_back("start " + e.id);
          if constexpr (std::is_same_v<E, protocol::Event::ToolEnd>) events.push_back("end " + e.id);
        },
        event);
    if (on_event) on_event(events.back());
  }
  std::shared_ptr<tools::Tool> find_tool(std::string_view name) override {
    const auto it = tools.find(std::string(name));
    return it == tools.end() ? nullptr : it->second;
  }
  [[nodiscard]] bool is_host_tool(std::string_view name) const override { return name == "host"; }
  void change_host_calls(int delta) override { host_calls.push_back(delta); }
  asio::awaitable<void> exposed_tools(bool) override { co_return; }
  asio::awaitable<Result<InlineImage>> convert_output_image(std::string bytes, std::string mime) override {
    if (bytes == "broken") co_return fail("the worker stopped");
    if (bytes == "huge") co_return InlineImage(std::unexpected("[Image omitted: could not be resized.]"));
    co_return InlineImage(ConvertedImage{"image/png", mime + ":" + bytes, {"[Image scaled.]"}});
  }
  asio::awaitable<std::string> keep_blob(std::string mime, std::string bytes) override {
    blobs.emplace_back(mime, bytes);
    co_return "blob" + std::to_string(blobs.size());
  }
  asio::awaitable<void> sleep(std::chrono::milliseconds delay) override {
    EXPECT_EQ(delay, kCancelGrace);
    co_await grace_over.wait();
  }

  std::map<std::string, std::shared_ptr<FakeTool>> tools;
  std::vector<std::string> events;
  std::vector<int> host_calls;
  std::vector<std::pair<std::string, std::string>> blobs;
  async::Signal grace_over;
  std::function<void(const std::string&)> on_event;
};

std::vector<protocol::ToolResult> run(std::shared_ptr<FakeSession> session, std::vector<Block::ToolCall> calls,
                                      bool output_limit, async::Signal cancel = {},
                                      std::function<void()> started = {}) {
  asio::io_context io;
  std::vector<protocol::ToolResult> results;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { results = co_await run_tool_calls(session, calls, output_limit, cancel); },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  if (started) asio::post(io, started);
  io.run();
  return results;
}

Block::ToolCall call(std::string id, std::string name, boost::json::value input = boost::json::object{}) {
  return {std::move(id), std::move(name), std::move(input)};
}

Body answer(tools::ToolOutput output) {
  return [output](const json::Document&, tools::ToolContext) -> asio::awaitable<Result<tools::ToolOutput>> {
    co_return output;
  };
}

std::string texts(const protocol::ToolResult& r) {
  std::string out;
  for (const auto& b : r.content) {
    if (const auto* t = std::get_if<Block::Text>(&b)) out += "[" + t->text + "]";
    if (const auto* i = std::get_if<Block::Image>(&b)) out += "<" + i->mime + " " + i->blob + ">";
  }
  return out;
}

TEST(ToolCalls, EveryCallAtOnceResultsInCallOrder) {
  auto session = std::make_shared<FakeSession>();
  async::Signal fast_done;
  session->tools["slow"] = std::make_shared<FakeTool>(
      "slow", [&](const json::Document& args, tools::ToolContext) -> asio::awaitable<Result<tools::ToolOutput>> {
        co_await fast_done.wait();
        co_return tools::text_output("slow saw " + json::serialize(json::to_value(args.root())));
      });
  session->tools["fast"] = std::make_shared<FakeTool>(
      "fast", [&](const json::Document&, tools::ToolContext) -> asio::awaitable<Result<tools::ToolOutput>> {
        fast_done.fire();
        co_return tools::text_output("fast");
      });
  session->tools["failing"] = std::make_shared<FakeTool>(
      "failing", [](const json::Document&, tools::ToolContext) -> asio::awaitable<Result<tools::ToolOutput>> {
        co_return std::unexpected(Error("no such file").context("read the file"));
      });
  session->tools["buggy"] = std::make_shared<FakeTool>(
      "buggy", [](const json::Document&, tools::ToolContext) -> asio::awaitable<Result<tools::ToolOutput>> {
        throw std::runtime_error("index out of range");
        co_return tools::text_output("never");
      });
  tools::ToolOutput images;
  images.content = {Block::Image{"image/bmp", "pixels"}, Block::Image{"image/png", "huge"},
                    Block::Image{"image/png", "broken"}, Block::Text{"after", {}}};
  session->tools["shot"] = std::make_shared<FakeTool>("shot", answer(images));
  session->tools["quiet"] = std::make_shared<FakeTool>("quiet", answer(tools::ToolOutput{}));
  session->tools["host"] = std::make_shared<FakeTool>("host", answer(tools::text_output("hosted")));

  const std::string long_text = std::string(299, 'a') + "\u00e9\u00e9tail";
  const auto results = run(session,
                           {call("1", "slow", boost::json::object{{"k", 1}}), call("2", "fast"), call("3", "nope"),
                            call("4", "fast", boost::json::array{1, 2}), call("5", "fast", boost::json::string(long_text)),
                            call("6", "failing"), call("7", "buggy"), call("8", "shot"), call("9", "quiet"),
                            call("10", "host")},
                           false);

  const std::string not_json =
      "\" was not executed: its arguments were not valid JSON. Re-issue the tool call with valid JSON "
      "arguments.\n\nReceived: ";
  const std::vector<std::tuple<std::string, std::string, bool>> expected = {
      {"slow", "[slow saw {\"k\":1}]", false},
      {"fast", "[fast]", false},
      {"nope", "[Tool nope not found]", true},
      {"fast", "[Tool call \"fast" + not_json + "[1,2]]", true},
      {"fast", "[Tool call \"fast" + not_json + std::string(299, 'a') + "\u00e9]", true},
      {"failing", "[read the file: no such file]", true},
      {"buggy", "[Tool buggy hit a bug in the agent: index out of range]", true},
      {"shot", "<image/png blob1>[[Image scaled.]][[Image omitted: could not be resized.]]"
               "[[Image omitted: the worker stopped.]][after]", false},
      {"quiet", "", false},
      {"host", "[hosted]", false},
  };
  ASSERT_EQ(results.size(), expected.size());
  for (std::size_t i = 0; i < results.size(); ++i) {
    EXPECT_EQ(results[i].call_id, std::to_string(i + 1));
    EXPECT_EQ(results[i].tool, std::get<0>(expected[i]));
    EXPECT_EQ(texts(results[i]), std::get<1>(expected[i])) << i;
    EXPECT_EQ(results[i].is_error, std::get<2>(expected[i])) << i;
  }
  EXPECT_EQ(session->blobs, (std::vector<std::pair<std::string, std::string>>{{"image/png", "image/bmp:pixels"}}));
  EXPECT_EQ(session->host_calls, (std::vector<int>{1, -1}));
  // Each call says it started and ended, in that order; that the slow call
  // ended after the fast one it waited for shows they ran at once.
  for (int i = 1; i <= 10; ++i) {
    const auto start = std::ranges::find(session->events, "start " + std::to_string(i));
    EXPECT_LT(start, std::ranges::find(session->events, "end " + std::to_string(i)));
  }
  EXPECT_LT(std::ranges::find(session->events, "end 2"), std::ranges::find(session->events, "end 1"));
  EXPECT_EQ(session->tools["fast"]->calls, 1);
}

TEST(ToolCalls, OutputLimitRefusesEveryCallUnrun) {
  auto session = std::make_shared<FakeSession>();
  session->tools["bash"] = std::make_shared<FakeTool>("bash", answer(tools::text_output("ran")));
  const auto results = run(session, {call("a", "bash"), call("b", "other")}, true);
  ASSERT_EQ(results.size(), 2u);
  for (const auto& [result, name] : {std::pair{results[0], "bash"}, std::pair{results[1], "other"}}) {
    EXPECT_TRUE(result.is_error);
    EXPECT_EQ(texts(result), "[Tool call \"" + std::string(name) +
                                 "\" was not executed: the response hit the output token limit, so its arguments "
                                 "may be truncated. Re-issue the tool call with complete arguments.]");
  }
  EXPECT_EQ(session->tools["bash"]->calls, 0);
  EXPECT_EQ(session->events, (std::vector<std::string>{"start a", "end a", "start b", "end b"}));
}

TEST(ToolCalls, CancellationGivesAGraceThenAborts) {
  auto session = std::make_shared<FakeSession>();
  async::Signal released;
  session->tools["stubborn"] = std::make_shared<FakeTool>(
      "stubborn", [&](const json::Document&, tools::ToolContext) -> asio::awaitable<Result<tools::ToolOutput>> {
        co_await released.wait();
        co_return tools::text_output("too late");
      });
  session->tools["prompt"] = std::make_shared<FakeTool>(
      "prompt", [&](const json::Document&, tools::ToolContext context) -> asio::awaitable<Result<tools::ToolOutput>> {
        co_await context.abort.wait();
        co_return tools::text_output("stopped cleanly", true);
      });
  // The prompt tool answers inside the grace period; only then does the
  // grace run out for the stubborn one.
  session->on_event = [&](const std::string& e) {
    if (e == "end p") session->grace_over.fire();
    if (e == "end s") released.fire();
  };
  async::Signal cancel;
  const auto results =
 run(session, {call("s", "stubborn"), call("p", "prompt")}, false, cancel, [&] { cancel.fire(); });
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(texts(results[0]), "[Operation aborted]");
  EXPECT_TRUE(results[0].is_error);
  EXPECT_EQ(texts(results[1]), "[stopped cleanly]");
}

}  // namespace
}  // namespace velmoran::agent::turn

/*
 * Runs whole batches of calls through run_tool_calls on a test thread, with fake tools whose
 * behaviour is a lambda given by each test. The fixture registers the tools, waits for the batch
 * and records the start and end events, which show what overlapped and in what order. Signals
 * shared between tool bodies and a clock that can be held stand in for real delays, so the order
 * of events is forced rather than timed.
 */
#include "agent/turn/tool_calls.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <functional>
#include <map>

#include "base/picture/picture_test_support.hpp"
#include "agent/turn/turn_test_support.hpp"

namespace velmoran::agent::turn {
namespace {

namespace asio = boost::asio;
using protocol::Block;
using testing::TurnThread;

using Body = std::function<asio::awaitable<Result<tools::ToolOutput>>(const json::Document&, tools::ToolContext)>;

// The body is a coroutine lambda whose captures live in body_, not in the running coroutine, so
// the tool must outlive its calls.
class FakeTool : public tools::Tool {
 public:
  FakeTool(std::string name, Body body) : name_(std::move(name)), body_(std::move(body)) {}
  [[nodiscard]] tools::ToolDefinition definition() const override { return tools::tool_spec(name_, "", {}); }
  asio::awaitable<Result<tools::ToolOutput>> call(json::Document args, tools::ToolContext context) override {
    // Counted before the body runs, so a call that fails or throws counts too, and 0 means the
    // tool was never reached.
    ++calls;
    co_return co_await body_(args, std::move(context));
  }
  int calls = 0;

 private:
  std::string name_;
  Body body_;
};

// A thread whose session has the given tools (and the host's), and what
// it says of the calls: "start <id>" and "end <id>", in order.
class ToolCalls : public ::testing::Test {
 protected:
  std::shared_ptr<FakeTool> add(std::string name, Body body, bool host_tool = false) {
    auto tool = std::make_shared<FakeTool>(name, std::move(body));
    (host_tool ? thread.host->thread_tools_ : thread.more_tools).push_back(tool);
    return tool;
  }
  std::vector<protocol::ToolResult> run(std::vector<Block::ToolCall> calls, bool output_limit,
                                        async::Signal cancel = {}) {
    thread.host->set_store([this](const std::string&, const session::SessionUpdate& update) {
      const auto* event = std::get_if<protocol::Event>(&update);
      if (!event) return;
      std::string said;
      if (const auto* start = std::get_if<protocol::Event::ToolStart>(event)) said = "start " + start->id;
      if (const auto* end = std::get_if<protocol::Event::ToolEnd>(event)) said = "end " + end->id;
      // Other events leave the text empty and are not recorded.
      if (said.empty()) return;
      std::lock_guard lock(mutex);
      events.push_back(said);
      // Called with the mutex held, after the event is in the list, so a hook must not lock the
      // mutex itself.
      if (on_event) on_event(said);
    });
    auto results = thread.await(run_tool_calls(thread.shared(), std::move(calls), output_limit, cancel));
    thread.timeline();  // everything said has arrived
    return results;
  }

  TurnThread thread;
  std::mutex mutex;
  std::vector<std::string> events;
  std::function<void(const std::string&)> on_event;
};

// The input defaults to an empty object because anything but an object is refused before the tool
// is called.
Block::ToolCall call(std::string id, std::string name, boost::json::value input = boost::json::object{}) {
  return {std::move(id), std::move(name), std::move(input)};
}

// The output is captured by value and copied out, so the same answer can be given again.
Body answer(tools::ToolOutput output) {
  return [output](const json::Document&, tools::ToolContext) -> asio::awaitable<Result<tools::ToolOutput>> {
    co_return output;
  };
}

// Puts content into one string that shows kind and order: text "a" followed by a stored image
// reads [a]<mime blob1>, with the image's own type in place of mime.
std::string texts(const protocol::ToolResult& r) {
  std::string out;
  for (const auto& b : r.content) {
    if (const auto* t = std::get_if<Block::Text>(&b)) out += "[" + t->text + "]";
    if (const auto* i = std::get_if<Block::Image>(&b)) out += "<" + i->mime + " " + i->blob + ">";
  }
  return out;
}

// Ten calls in one batch take each path to a result: success, unknown tool, bad input, returned
// error, exception, images, empty output and a host tool. The slow call waits for a signal that
// the fast one fires, so running them one after another would hang on the first.
TEST_F(ToolCalls, EveryCallAtOnceResultsInCallOrder) {
  async::Signal fast_done;
  add("slow", [&](const json::Document& args, tools::ToolContext) -> asio::awaitable<Result<tools::ToolOutput>> {
    co_await fast_done.wait();
    co_return tools::text_output("slow saw " + json::serialize(json::to_value(args.root())));
  });
  auto fast = add("fast", [&](const json::Document&, tools::ToolContext) -> asio::awaitable<Result<tools::ToolOutput>> {
    fast_done.fire();
    co_return tools::text_output("fast");
  });
  add("failing", [](const json::Document&, tools::ToolContext) -> asio::awaitable<Result<tools::ToolOutput>> {
    co_return std::unexpected(Error("no such file").context("read the file"));
  });
  add("buggy", [](const json::Document&, tools::ToolContext) -> asio::awaitable<Result<tools::ToolOutput>> {
    throw std::runtime_error("index out of range");
    // Never reached, but it makes the lambda a coroutine, so the throw happens when the call is
    // awaited.
    co_return tools::text_output("never");
  });
  const std::string bmp = picture::testing::bmp_of(picture::testing::gradient(4, 3));
  tools::ToolOutput images;
  // The first picture converts and the second cannot, so one blob is stored and the second leaves
  // a text between the first picture's note and "after".
  images.content = {Block::Image{"image/bmp", bmp}, Block::Image{"image/bmp", "not a picture"},
                    Block::Text{"after", {}}};
  add("shot", answer(images));
  add("quiet", answer(tools::ToolOutput{}));
  // A host tool's call is counted while it runs.
  std::uint64_t counted = 0;
  add(
      "host",
      [&](const json::Document&, tools::ToolContext) -> asio::awaitable<Result<tools::ToolOutput>> {
        // Read from inside the call, where the count must be 1; after the batch it must be back at
        // 0.
        counted = thread.session().host_calls().get();
        co_return tools::text_output("hosted");
      },
      true);

  // The 300 character limit falls between the two accented letters. A cut at 300 bytes would split
  // the first, which takes bytes 300 and 301.
  const std::string long_text = std::string(299, 'a') + "\u00e9\u00e9tail";
  const auto results = run({call("1", "slow", boost::json::object{{"k", 1}}), call("2", "fast"), call("3", "nope"),
                            call("4", "fast", boost::json::array{1, 2}), call("5", "fast", boost::json::string(long_text)),
                            call("6", "failing"), call("7", "buggy"), call("8", "shot"), call("9", "quiet"),
                            call("10", "host")},
                           false);

  const auto blobs = thread.host->blobs();
  ASSERT_EQ(blobs.size(), 1u);
  // The type is read back from the stored blob, so the test does not depend on which format the
  // conversion picks.
  const std::string converted = blobs.at("blob1").mime;
  EXPECT_NE(blobs.at("blob1").bytes, bmp);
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
      {"shot", "<" + converted + " blob1>[[Image converted from image/bmp to " + converted +
                   ".]][[Image omitted: could not be converted to a supported inline image format.]][after]",
       false},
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
  EXPECT_EQ(counted, 1u);
  EXPECT_EQ(thread.session().host_calls().get(), 0u);
  // Each call says it started and ended, in that order; that the slow call
  // ended after the fast one it waited for shows they ran at once.
  for (int i = 1; i <= 10; ++i) {
    const auto start = std::ranges::find(events, "start " + std::to_string(i));
    EXPECT_LT(start, std::ranges::find(events, "end " + std::to_string(i)));
  }
  EXPECT_LT(std::ranges::find(events, "end 2"), std::ranges::find(events, "end 1"));
  // Calls 4 and 5 also name this tool, but their inputs are an array and a string, so only call 2
  // reached it.
  EXPECT_EQ(fast->calls, 1);
}

// One tool exists and the other does not, yet both get the same text, which shows that the limit
// is checked before the lookup.
TEST_F(ToolCalls, OutputLimitRefusesEveryCallUnrun) {
  auto bash = add("echo_out", answer(tools::text_output("ran")));
  const auto results = run({call("a", "echo_out"), call("b", "other")}, true);
  ASSERT_EQ(results.size(), 2u);
  for (const auto& [result, name] : {std::pair{results[0], "echo_out"}, std::pair{results[1], "other"}}) {
    EXPECT_TRUE(result.is_error);
    EXPECT_EQ(texts(result), "[Tool call \"" + std::string(name) +
                                 "\" was not executed: the response hit the output token limit, so its arguments "
                                 "may be truncated. Re-issue the tool call with complete arguments.]");
  }
  EXPECT_EQ(bash->calls, 0);
  // Refused calls still announce themselves. They wait for nothing, so the first is through before
  // the second starts.
  EXPECT_EQ(events, (std::vector<std::string>{"start a", "end a", "start b", "end b"}));
}

TEST_F(ToolCalls, CancellationGivesAGraceThenAborts) {
  async::Signal released;
  add("stubborn", [&](const json::Document&, tools::ToolContext) -> asio::awaitable<Result<tools::ToolOutput>> {
    // Ignores context.abort, so only the end of the grace period can end the wait for this call.
    co_await released.wait();
    co_return tools::text_output("too late");
  });
  add("prompt", [&](const json::Document&, tools::ToolContext context) -> asio::awaitable<Result<tools::ToolOutput>> {
    // Heeds the signal, and its own words must stand in place of the general abort text.
    co_await context.abort.wait();
    co_return tools::text_output("stopped cleanly", true);
  });
  // Held before the calls start, so no grace period runs out until the test lets it.
  thread.clock->hold();
  // The prompt tool answers inside the grace period; only then does the
  // grace run out for the stubborn one.
  on_event = [&](const std::string& e) {
    // The sequence is forced: the prompt tool answers, its end event lets the held time pass, and
    // the stubborn call is given up. That call's end event then releases its body, too late for
    // "too late" to become the result.
    if (e == "end p") thread.clock->pass_held();
    if (e == "end s") released.fire();
  };
  async::Signal cancel;
  // Fired before the batch starts, so this also covers a signal that was already set: both calls
  // are still started, and each begins its grace at once.
  cancel.fire();
  const auto results = run({call("s", "stubborn"), call("p", "prompt")}, false, cancel);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(texts(results[0]), "[Operation aborted]");
  EXPECT_TRUE(results[0].is_error);
  EXPECT_EQ(texts(results[1]), "[stopped cleanly]");
  // One grace period per call, so the prompt tool's quick answer does not use up the stubborn
  // one's.
  EXPECT_EQ(thread.clock->waits(), (std::vector<std::chrono::milliseconds>{kCancelGrace, kCancelGrace}));
}

}  // namespace
}  // namespace velmoran::agent::turn

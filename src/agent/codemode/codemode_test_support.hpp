#pragma once

// Test support: codemode calls on a real session of the agent's own, with
// tools the test adds to it (a text tool, an image tool, a failing one and
// one that waits for the test), driven until each call ends.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/json.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/codemode/codemode.hpp"
#include "agent/session/session_test_support.hpp"
#include "agent/codemode/tool_box.hpp"
#include "base/text.hpp"

namespace velmoran::agent::codemode::testing {

namespace asio = boost::asio;
namespace bj = boost::json;

// The bytes of a 1x1 PNG.
inline std::string tiny_png() {
  return *text::base64_decode(
      "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==");
}

// A tool of the test: `answer` gives its output from the arguments.
class TestTool final : public tools::Tool {
 public:
  using Answer = std::function<tools::ToolOutput(const json::Document&)>;
  TestTool(std::string name, Answer answer, std::optional<async::Signal> gate = std::nullopt)
      : name_(std::move(name)), answer_(std::move(answer)), gate_(std::move(gate)) {}
  [[nodiscard]] tools::ToolDefinition definition() const override {
    return tools::tool_spec(name_, "The " + name_ + " tool of the test.",
                            bj::parse(R"({"type":"object","properties":{"x":{"type":"number"}}})"));
  }
  asio::awaitable<Result<tools::ToolOutput>> call(json::Document args, tools::ToolContext context) override {
    ++calls;
    if (gate_) {
      using namespace asio::experimental::awaitable_operators;
      co_await (gate_->wait() || context.abort.wait());
    }
    co_return answer_(args);
  }
  std::atomic<int> calls{0};

 private:
  std::string name_;
  Answer answer_;
  std::optional<async::Signal> gate_;
};

class CodemodeTest : public session::testing::AgentTest {
 protected:
  CodemodeTest() {
    text_tool_ = std::make_shared<TestTool>("echo", [](const json::Document& args) {
      return tools::text_output("echo " + json::serialize(json::to_value(args.root())));
    });
    image_tool_ = std::make_shared<TestTool>("snap", [](const json::Document&) {
      tools::ToolOutput out;
      out.content.emplace_back(protocol::Block::Text{"a dot", {}});
      out.content.emplace_back(protocol::Block::Image{"image/png", tiny_png()});
      return out;
    });
    failing_tool_ = std::make_shared<TestTool>(
        "fail", [](const json::Document&) { return tools::text_output("it broke", true); });
    gated_tool_ = std::make_shared<TestTool>(
        "wait_gate", [](const json::Document&) { return tools::text_output("opened"); }, gate_);
    host_->thread_tools_ = {text_tool_, image_tool_, failing_tool_, gated_tool_};
  }

  // The codemode tool over the thread's session, as a session makes it.
  std::shared_ptr<tools::Tool> tool(const std::string& thread_id = "t1") {
    auto session = load(thread_id);
    return new_codemode_tool({std::make_shared<ToolBox>(session), dir_.path() / "out" / thread_id, clock_,
                              io_.get_executor()});
  }

  // A call, started; `finish` drives it to its end.
  struct Running {
    std::shared_ptr<std::optional<Result<tools::ToolOutput>>> result =
        std::make_shared<std::optional<Result<tools::ToolOutput>>>();
    async::Signal abort;
    std::shared_ptr<tools::Tool> tool;  // held while the call runs, as a session holds it
  };
  Running start(const std::shared_ptr<tools::Tool>& codemode, const std::string& code) {
    Running running;
    running.tool = codemode;
    auto args = json::Document::of(bj::object{{"code", code}});
    asio::co_spawn(io_, codemode->call(std::move(*args), {"call-1", running.abort, false}),
                   [slot = running.result](std::exception_ptr e, Result<tools::ToolOutput> out) {
                     if (e) std::rethrow_exception(e);
                     *slot = std::move(out);
                   });
    return running;
  }
  // Runs the io until `done` holds, or two minutes have passed: a script
  // that walks a deep value takes seconds on a loaded machine.
  template <class Done>
  void drive_until(Done done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!done() && std::chrono::steady_clock::now() < until) {
      io_.restart();
      io_.run_for(std::chrono::milliseconds(5));
    }
  }
  void drive_for(std::chrono::milliseconds span) {
    const auto until = std::chrono::steady_clock::now() + span;
    drive_until([&] { return std::chrono::steady_clock::now() >= until; });
  }
  Result<tools::ToolOutput> finish(const Running& running) {
    drive_until([&] { return running.result->has_value(); });
    if (!running.result->has_value()) throw std::runtime_error("the codemode call did not end");
    return std::move(**running.result);
  }
  Result<tools::ToolOutput> run_code(const std::string& code, const std::string& thread_id = "t1") {
    return finish(start(tool(thread_id), code));
  }
  // The whole text of an output, and what follows its header.
  static std::string text_of(const tools::ToolOutput& out) { return protocol::content_text(out.content); }
  static std::string body_of(const tools::ToolOutput& out) {
    const std::string all = text_of(out);
    const auto at = all.find("Output:\n");
    return at == std::string::npos ? all : all.substr(at + 8);
  }

  async::Signal gate_;
  std::shared_ptr<TestTool> text_tool_, image_tool_, failing_tool_, gated_tool_;
};

}  // namespace velmoran::agent::codemode::testing

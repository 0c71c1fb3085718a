// The click tools as the runtime registers them, through the whole call
// pipeline, on the simulated desktop: the guard in front, the engine's own
// window-pixel member, and the route the result reports.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "driver/desktop/testing/sim_desktop.hpp"
#include "driver/engine/pipeline.hpp"
#include "driver/runtime/direct_runtime.hpp"

namespace quv::runtime {
namespace {

using desktop::testing::SimDesktop;
using desktop::testing::SimNode;

TEST(RuntimeClick, APixelClickRunsThroughThePipelineToTheElementUnderIt) {
  auto sim = std::make_shared<SimDesktop>();
  auto button = std::make_shared<SimNode>();
  button->props.control_type = "Button";
  button->props.name = "Go";
  // Invoke is the only pattern the button offers, so a click through accessibility has one way to
  // act on it.
  button->props.patterns = desktop::kInvoke;
  button->props.rect = desktop::Rect{100, 100, 200, 150};
  auto root = std::make_shared<SimNode>();
  root->props.control_type = "Window";
  root->props.rect = desktop::Rect{0, 0, 800, 600};
  root->props.has_children = true;
  root->children = {button};
  // The window lies at the screen's origin, so window pixels and screen pixels are the same
  // numbers, and (150,120) falls inside the button in both.
  sim->windows.push_back({.id = 5, .title = "App", .pid = 10, .class_name = "Plain",
                          .rect = desktop::Rect{0, 0, 800, 600}, .tree = root});
  // Gives pid 11 a window of its own, so the refusal below is about a mismatch and not an unknown
  // process.
  sim->windows.push_back({.id = 6, .title = "Other", .pid = 11, .class_name = "Plain",
                          .rect = desktop::Rect{0, 0, 800, 600}});
  DirectRuntimeOptions options;
  options.not_interactive_reason = [] { return std::optional<std::string>(); };
  options.desktop = sim;
  auto made = create_direct_runtime(std::move(options));
  ASSERT_TRUE(made) << made.error().message;
  auto runtime = std::move(*made);

  auto call = [&](std::string arguments) {
    engine::CallOptions options;
    // Set in the call's options and not in the JSON, so it is the calling code, not the tool's
    // arguments, that turns it on.
    options.native_window_pixels = true;
    boost::asio::io_context io;
    auto done = boost::asio::co_spawn(
        io, engine::call_tool(runtime->engine(), "click", boost::json::parse(arguments), options),
        boost::asio::use_future);
    // Drives the coroutine to its end on this thread; get() before it would never return.
    io.run();
    auto result = done.get();
    EXPECT_TRUE(result);
    return result ? std::move(*result) : engine::ToolResult{};
  };
  auto r = call(R"({"pid":10,"window_id":5,"x":150,"y":120})");
  ASSERT_FALSE(r.error()) << *r.first_text();
  // The engine words an effect nobody verified as such.
  EXPECT_EQ(*r.first_text(), "Sent, effect not verified: Performed UIA Invoke at (150,120) for pid 10.");
  // Compared as text, so the order of the keys is pinned as well as their values. next_call
  // repeats the pid and window_id of this call.
  EXPECT_EQ(boost::json::serialize(*r.structured),
            R"({"delivery":{"mode":"background"},"effect":"unverifiable","route":"accessibility",)"
            R"("summary":"Sent, effect not verified: Performed UIA Invoke at (150,120) for pid 10.",)"
            R"("hint":"The click was sent but nothing confirmed it. Read what changed before clicking again; a repeat )"
            R"(can toggle or double-fire.",)"
            R"("next_call":{"tool":"get_window_state","arguments":{"pid":10,"window_id":5,"since":"latest"}}})");
  // Exactly one Invoke: the effect being unverified must not lead to a second press.
  EXPECT_EQ(sim->pattern_calls, std::vector<desktop::Pattern>{desktop::kInvoke});

  // The same point and window under the wrong pid. The call must be refused before it reaches the
  // desktop, so the count of pattern calls stays at 1.
  r = call(R"({"pid":11,"window_id":5,"x":150,"y":120})");
  EXPECT_TRUE(r.error());
  EXPECT_TRUE(r.first_text()->starts_with("window_id 5 belongs to pid 10, not pid 11.")) << *r.first_text();
  EXPECT_EQ(sim->pattern_calls.size(), 1u);
}

}  // namespace
}  // namespace quv::runtime

// run_steps and verify_state under Xvfb through the runtime's whole
// pipeline, in one run: ten clicks on the GTK fixture's OK button as one
// batch with `observe` against the same ten clicks sent one by one with the
// fast path on (each click on the row of the snapshot the one before named); and verify_state satisfied at once on gtk3-widget-factory
// against its floor, two get_window_state reads and one 100 ms sleep. Best
// of three each, and the ratios.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>

#include <chrono>
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "base/time.hpp"
#include "bench_support.hpp"
#include "driver/desktop/testing/x11_session.hpp"
#include "driver/desktop/x11/x11_desktop.hpp"
#include "driver/engine/pipeline.hpp"
#include "driver/engine/results.hpp"
#include "driver/runtime/direct_runtime.hpp"
#include "base/test_paths.hpp"

namespace {

using namespace std::chrono_literals;
using quv::desktop::testing::X11Session;
using velmoran::bench::ms_since;

constexpr int kClicks = 10;

struct Driver {
  std::shared_ptr<quv::runtime::DirectRuntime> runtime;

  quv::engine::ToolResult call(const std::string& tool, const std::string& arguments) {
    boost::asio::io_context io;
    auto done = boost::asio::co_spawn(
        io, quv::engine::call_tool(runtime->engine(), tool, boost::json::parse(arguments), {}),
        boost::asio::use_future);
    io.run();
    auto result = done.get();
    return result ? std::move(*result) : quv::engine::tool_error_result("runtime closed");
  }
  // Whether the call succeeded; says why not.
  bool ok(const std::string& tool, const std::string& arguments) {
    auto r = call(tool, arguments);
    if (r.error()) std::printf("%s failed: %s\n", tool.c_str(), r.first_text() ? r.first_text()->c_str() : "");
    return !r.error();
  }
};

// The element token of the first row labelled `label`, once the tree has it.
std::string token_of(Driver& driver, pid_t pid, std::uint64_t window, const std::string& label) {
  std::string token;
  velmoran::time::poll_until(
      [&] {
        auto r = driver.call("get_window_state",
                             fmt::format(R"({{"pid":{},"window_id":{},"include_screenshot":false,)"
                                         R"("tree_format":"elements"}})",
                                         pid, window));
        if (r.error() || !r.structured) return false;
        const auto* elements = r.structured->as_object().if_contains("elements");
        if (!elements || !elements->is_array()) return false;
        for (const auto& e : elements->as_array()) {
          const auto& o = e.as_object();
          if (o.contains("label") && o.at("label") == label.c_str() && o.contains("element_token")) {
            token = std::string(o.at("element_token").as_string());
            return true;
          }
        }
        return false;
      },
      60s, 250ms);
  return token;
}

}  // namespace

int main() {
  auto started = X11Session::start(1600, 1000);
  if (!started) {
    std::printf("the desktop session did not start: %s\n", started.error().full().c_str());
    return 1;
  }
  X11Session& session = **started;
  auto fixture = session.launch({"/usr/bin/python3", ::velmoran::test_support::source_dir() + "/tests/fixtures/quv_fixture.py", "--title",
                                 "Batch bench"});
  auto fixture_window = fixture ? session.wait_for_window(*fixture, "Batch bench") : std::nullopt;
  auto factory = session.launch({"gtk3-widget-factory"});
  auto factory_window = factory ? session.wait_for_window(*factory) : std::nullopt;
  if (!fixture_window || !factory_window) {
    std::printf("the fixture or gtk3-widget-factory showed no window\n");
    return 1;
  }
  quv::runtime::DirectRuntimeOptions options;
  options.not_interactive_reason = [] { return std::optional<std::string>(); };
  options.desktop = quv::desktop::x11::X11Desktop::connect(session.display());
  auto made = quv::runtime::create_direct_runtime(std::move(options));
  if (!made) {
    std::printf("the runtime did not start: %s\n", made.error().message.c_str());
    return 1;
  }
  Driver driver{std::move(*made)};
  driver.call("set_config", R"({"fast_path":"on"})");
  // Each series starts from a fresh read: the batch's observation makes a
  // new snapshot, which retires the tokens of the one before.
  auto fresh_token = [&] { return token_of(driver, *fixture, *fixture_window, "OK"); };
  auto clicks = velmoran::bench::best_of(
      3,
      [&] {
        const std::string token = fresh_token();
        std::string steps;
        for (int i = 0; i < kClicks; ++i) {
          steps += fmt::format(R"({}{{"click":{{"element_token":"{}"}}}})", i ? "," : "", token);
        }
        const std::string batch = fmt::format(R"({{"observe":{{}},"steps":[{}]}})", steps);
        const auto start = std::chrono::steady_clock::now();
        if (token.empty() || !driver.ok("run_steps", batch)) return -1.0;
        return ms_since(start);
      },
      [&] {
        // The fast path's read after each click makes the window a new
        // snapshot and names it in the result: the next click takes the same
        // row of that one, as a client on the fast path does.
        std::string token = fresh_token();
        const auto row = token.substr(token.find(':'));
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kClicks; ++i) {
          auto r = driver.call("click", fmt::format(R"({{"element_token":"{}"}})", token));
          if (r.error()) {
            std::printf("click failed: %s\n", r.first_text() ? r.first_text()->c_str() : "");
            return -1.0;
          }
          const boost::json::value* fast = r.structured ? r.structured->as_object().if_contains("fast_path") : nullptr;
          const boost::json::value* delta = fast && fast->is_object() ? fast->as_object().if_contains("delta") : nullptr;
          const boost::json::value* id = delta && delta->is_object() ? delta->as_object().if_contains("snapshot_id")
                                                                       : nullptr;
          if (id && id->is_string()) token = std::string(id->as_string()) + row;
        }
        return ms_since(start);
      });

  const std::string verify = fmt::format(R"({{"pid":{},"window_id":{},"expect":[
      {{"window":{{"exists":true}}}},{{"element":{{"selector":{{"label_contains":"e"}}}}}}]}})",
                                         *factory, *factory_window);
  const std::string read = fmt::format(
      R"({{"pid":{},"window_id":{},"include_accessibility_tree":true,"include_screenshot":false}})", *factory,
      *factory_window);
  auto verifies = velmoran::bench::best_of(
      3,
      [&] {
        const auto start = std::chrono::steady_clock::now();
        auto r = driver.call("verify_state", verify);
        if (r.error() || r.structured->at("status") != "satisfied") {
          std::printf("verify_state: %s\n", r.first_text() ? r.first_text()->c_str() : "");
          return -1.0;
        }
        return ms_since(start);
      },
      [&] {
        const auto start = std::chrono::steady_clock::now();
        if (!driver.ok("get_window_state", read)) return -1.0;
        velmoran::time::pause(100ms);
        if (!driver.ok("get_window_state", read)) return -1.0;
        return ms_since(start);
      });
  if (!clicks || !verifies) {
    std::printf("a run failed\n");
    return 1;
  }
  std::printf("%d clicks on the fixture's OK button (best of 3)\n", kClicks);
  std::printf("run_steps with observe:    %.1f ms\n", clicks->first);
  std::printf("one by one, fast path on:  %.1f ms\n", clicks->second);
  std::printf("ratio: %.2fx (target <= 0.6x)\n", clicks->first / clicks->second);
  std::printf("verify_state satisfied at once on gtk3-widget-factory (best of 3)\n");
  std::printf("verify_state:                      %.1f ms\n", verifies->first);
  std::printf("2 get_window_state + 100 ms sleep: %.1f ms\n", verifies->second);
  std::printf("ratio: %.2fx (target <= 1.05x)\n", verifies->first / verifies->second);
  return 0;
}

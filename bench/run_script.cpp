// run_script against what it stands on, in one run: a script making 500
// no-op driver calls against the same 500 calls made from C++ through the
// nested entry of the pipeline (target <= 1.3), and a fresh engine with the
// prelude running `return 1` against the engine's own shell, `qjs -e 0`,
// built from the same sources (target <= 1.5). Prints the ratios; the
// first is the median of 15 rounds that time the script and the calls from
// C++ in turn, so that load from other work slows both alike.

#include <benchmark/benchmark.h>
#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/proc.hpp"
#include "bench_support.hpp"
#include "driver/engine/testing/engine_test_support.hpp"
#include "driver/script/engine.hpp"
#include "driver/script/run_script.hpp"
#include "base/test_paths.hpp"

namespace {

namespace asio = boost::asio;
using namespace quv;

constexpr int kCalls = 500;

struct Bench {
  std::shared_ptr<engine::ToolRegistrySlot> slot = std::make_shared<engine::ToolRegistrySlot>();
  engine::testing::TestRuntime rt{[this](engine::ToolRegistry& registry) {
    registry.register_tool(engine::testing::fake("list_apps", engine::testing::plain_body()));
    registry.register_tool(script::make_run_script_tool({slot, {}}));
  }};
  Bench() { slot->fill(rt.runtime); }
};

// One script of kCalls driver calls; whether it succeeded.
bool script_calls(Bench& bench) {
  static const boost::json::object args{
      {"script", fmt::format("for (let i = 0; i < {}; i++) await quv.call('list_apps', {{}});", kCalls)},
      {"max_calls", kCalls}};
  auto r = bench.rt.call("run_script", args);
  return r && !r->error();
}

// The same calls from C++; whether all succeeded.
bool direct_calls(Bench& bench) {
  int ok = 0;
  velmoran::test_support::run([&](asio::io_context&) -> asio::awaitable<void> {
    for (int i = 0; i < kCalls; ++i) {
      auto r = co_await engine::call_tool_nested(nullptr, *bench.rt.runtime, "list_apps", boost::json::object{});
      ok += !r.error();
    }
  });
  return ok == kCalls;
}

void BM_ScriptCalls(benchmark::State& state) {
  Bench bench;
  for (auto _ : state) {
    if (!script_calls(bench)) state.SkipWithError("the script failed");
  }
}

void BM_DirectCalls(benchmark::State& state) {
  Bench bench;
  for (auto _ : state) {
    if (!direct_calls(bench)) state.SkipWithError("a call failed");
  }
}

void BM_FreshEngine(benchmark::State& state) {
  for (auto _ : state) {
    script::EngineConfig config;
    config.script = "return 1";
    config.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    auto outcome = script::run_engine(config);
    if (!outcome.result) state.SkipWithError("the script failed");
  }
}

void BM_QjsShell(benchmark::State& state) {
  const std::vector<std::string> argv = {::velmoran::test_support::binary_dir() + "/qjs", "-e", "0"};
  for (auto _ : state) {
    auto out = velmoran::proc::run_capture(argv, std::chrono::seconds(10));
    if (!out || out->exit_code != 0) state.SkipWithError("qjs failed");
  }
}

BENCHMARK(BM_ScriptCalls)->Iterations(30)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DirectCalls)->Iterations(30)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FreshEngine)->Iterations(200)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_QjsShell)->Iterations(200)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  const auto times = velmoran::bench::run_benchmarks(argc, argv);
  if (times["BM_ScriptCalls/iterations:30/real_time"] > 0 && times["BM_DirectCalls/iterations:30/real_time"] > 0) {
    Bench bench;
    if (auto r = velmoran::bench::median_ratio_in_turn(15, [&] { return script_calls(bench); },
                                                       [&] { return direct_calls(bench); })) {
      fmt::print("500 driver calls from a script / from C++: {:.2f} (target <= 1.3)\n", *r);
    }
  }
  if (auto r = times.ratio("BM_FreshEngine/iterations:200/real_time", "BM_QjsShell/iterations:200/real_time")) {
    fmt::print("a fresh engine and prelude running return 1 / qjs -e 0: {:.2f} (target <= 1.5)\n", *r);
  }
  return 0;
}

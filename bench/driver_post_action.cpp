// The post-action stage's cost: 10,000 calls of a no-op click (its window
// named, its effect confirmed, the fast path off) through call_tool, which
// ends every call in the stage (target hints, the hint tables, the run_steps
// streak and its nudge on every second click), against the same calls
// through run_tool_pipeline alone, in the same run. Prints the ratio; the
// aim is at most 1.05x, so the stage is a few lookups next to the pipeline.

#include <benchmark/benchmark.h>

#include <cstdio>

#include "bench_support.hpp"
#include "driver_bench_support.hpp"
#include "driver/engine/driver_config.hpp"
#include "driver/engine/results.hpp"

namespace {

namespace asio = boost::asio;
using namespace quv::engine;

constexpr int kCalls = 10000;

class NoopClick final : public DriverTool {
 public:
  NoopClick() {
    descriptor_.name = "click";
    descriptor_.input_schema = boost::json::object{{"type", "object"}};
  }
  [[nodiscard]] const ToolDescriptor& descriptor() const override { return descriptor_; }
  asio::awaitable<ToolResult> invoke(const CallScope&, boost::json::value) const override {
    ToolResult r = text_tool_result("clicked");
    // Confirmed by what it saw, so no hint is due.
    r.structured = boost::json::object{
        {"effect", "confirmed"},
        {"evidence", boost::json::array{boost::json::object{{"kind", "window_change"}, {"detail", "moved"}}}}};
    co_return r;
  }

 private:
  ToolDescriptor descriptor_;
};

std::shared_ptr<SessionRuntime> runtime() { return velmoran::bench::one_tool_runtime<NoopClick>(); }

boost::json::value arguments() {
  return boost::json::object{{"pid", 4120}, {"window_id", 66010}, {"x", 5}, {"y", 6}, {"session", "s1"}};
}

void with_stage(benchmark::State& state) {
  auto rt = runtime();
  for (auto _ : state) {
    std::size_t ok = 0;
    velmoran::bench::run_on_io([&]() -> asio::awaitable<void> {
      for (int i = 0; i < kCalls; ++i) {
        auto r = co_await call_tool(rt, "click", arguments(), CallOptions{});
        ok += r && !r->error();
      }
    });
    if (ok != kCalls) state.SkipWithError("a call failed");
  }
}

void pipeline_alone(benchmark::State& state) {
  auto rt = runtime();
  for (auto _ : state) {
    std::size_t ok = 0;
    velmoran::bench::run_on_io([&]() -> asio::awaitable<void> {
      const CallOptions options;
      CallScope scope{*rt, rt->authorization(), options, nullptr};
      for (int i = 0; i < kCalls; ++i) {
        auto r = co_await run_tool_pipeline(scope, "click", arguments());
        ok += !r.error();
      }
    });
    if (ok != kCalls) state.SkipWithError("a call failed");
  }
}

BENCHMARK(with_stage)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(pipeline_alone)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  set_fast_path_mode(FastPathMode::off);
  const auto times = velmoran::bench::run_benchmarks(argc, argv);
  if (auto r = times.ratio("with_stage", "pipeline_alone")) {
    std::printf("%-52s %.3fx (aim <= 1.05x)\n", "10,000 no-op clicks: call_tool with the stage / pipeline", *r);
  }
}

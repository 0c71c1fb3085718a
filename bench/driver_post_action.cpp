// The post-action stage's cost: 10,000 calls of a no-op click (its window
// named, its effect confirmed, the fast path off) through call_tool, which
// ends every call in the stage (target hints, the hint tables, the run_steps
// streak and its nudge on every second click), against the same calls less
// the stage's own work, in the same run. The stage runs in the call's own
// frame, so its work is timed alone: the stage on the same arguments and
// result, less making those arguments and that result. Prints the ratio;
// the aim is at most 1.05x, so the stage is a few lookups next to the
// pipeline.

#include <benchmark/benchmark.h>

#include <cstdio>

#include "bench_support.hpp"
#include "driver_bench_support.hpp"
#include "driver/engine/driver_config.hpp"
#include "driver/engine/post_action.hpp"
#include "driver/engine/results.hpp"

namespace {

namespace asio = boost::asio;
using namespace quv::engine;

constexpr int kCalls = 10000;

ToolResult click_result() {
  ToolResult r = text_tool_result("clicked");
  // Confirmed by what it saw, so no hint is due.
  r.structured = boost::json::object{
      {"effect", "confirmed"},
      {"evidence", boost::json::array{boost::json::object{{"kind", "window_change"}, {"detail", "moved"}}}}};
  return r;
}

class NoopClick final : public DriverTool {
 public:
  NoopClick() {
    descriptor_.name = "click";
    descriptor_.input_schema = boost::json::object{{"type", "object"}};
  }
  [[nodiscard]] const ToolDescriptor& descriptor() const override { return descriptor_; }
  asio::awaitable<ToolResult> invoke(const CallScope&, boost::json::value) const override { co_return click_result(); }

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

// The stage as a call meets it: it reads the arguments, then shapes the
// tool's result.
void stage_alone(benchmark::State& state) {
  auto rt = runtime();
  const CallOptions options;
  const CallScope scope{*rt, rt->authorization(), options, nullptr};
  for (auto _ : state) {
    std::size_t ok = 0;
    for (int i = 0; i < kCalls; ++i) {
      const boost::json::value a = arguments();
      const PostAction post(scope, "click", a, {is_post_action_tool("click"), counts_in_streaks("click")});
      ToolResult r = click_result();
      post.finish(r);
      ok += !r.error();
    }
    if (ok != kCalls) state.SkipWithError("a call failed");
  }
}

// What stage_alone does besides the stage.
void stage_floor(benchmark::State& state) {
  for (auto _ : state) {
    std::size_t ok = 0;
    for (int i = 0; i < kCalls; ++i) {
      const boost::json::value a = arguments();
      benchmark::DoNotOptimize(a);
      ToolResult r = click_result();
      ok += !r.error();
    }
    benchmark::DoNotOptimize(ok);
  }
}

BENCHMARK(with_stage)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(stage_alone)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(stage_floor)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  set_fast_path_mode(FastPathMode::off);
  const auto times = velmoran::bench::run_benchmarks(argc, argv);
  const double with = times["with_stage"];
  const double without = with - (times["stage_alone"] - times["stage_floor"]);
  if (with > 0 && without > 0) {
    std::printf("%-52s %.3fx (aim <= 1.05x)\n", "10,000 no-op clicks: call_tool with the stage / without", with / without);
  }
}

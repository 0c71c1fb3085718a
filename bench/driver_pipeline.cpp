// The tool engine's fixed cost: 100,000 calls of a no-op tool through the
// whole pipeline (entry, registry lock, admission with the policies and the
// risk map, the session, output checks, on services that let everything
// through), against awaiting the same tool's body
// directly, in the same run. Prints the ratio; the aim is at most 3x, so the
// pipeline stays small next to any real action.

#include <benchmark/benchmark.h>

#include <cstdio>

#include "bench_support.hpp"
#include "driver_bench_support.hpp"
#include "driver/engine/results.hpp"

namespace {

namespace asio = boost::asio;
using namespace quv::engine;

constexpr int kCalls = 100000;

class Noop final : public DriverTool {
 public:
  // A reviewed name that takes a session and has no protected class.
  Noop() {
    descriptor_.name = "get_config";
    descriptor_.input_schema = boost::json::object{{"type", "object"}};
  }
  [[nodiscard]] const ToolDescriptor& descriptor() const override { return descriptor_; }
  asio::awaitable<ToolResult> invoke(const CallScope&, boost::json::value) const override {
    co_return text_tool_result("ok");
  }

 private:
  ToolDescriptor descriptor_;
};

std::shared_ptr<SessionRuntime> runtime() { return velmoran::bench::one_tool_runtime<Noop>(); }

boost::json::value arguments() { return boost::json::object{{"text", "hello"}, {"session", "s1"}}; }

void pipeline(benchmark::State& state) {
  auto rt = runtime();
  for (auto _ : state) {
    std::size_t ok = 0;
    velmoran::bench::run_on_io([&]() -> asio::awaitable<void> {
      for (int i = 0; i < kCalls; ++i) {
        auto r = co_await call_tool(rt, "get_config", arguments(), CallOptions{});
        ok += r && !r->error();
      }
    });
    if (ok != kCalls) state.SkipWithError("a call failed");
  }
}

void direct(benchmark::State& state) {
  auto rt = runtime();
  const DriverTool& tool = *rt->registry().lookup("get_config");
  for (auto _ : state) {
    std::size_t ok = 0;
    velmoran::bench::run_on_io([&]() -> asio::awaitable<void> {
      CallScope scope{*rt, rt->authorization(), CallOptions{}, nullptr};
      for (int i = 0; i < kCalls; ++i) {
        auto r = co_await tool.invoke(scope, arguments());
        ok += !r.error();
      }
    });
    benchmark::DoNotOptimize(ok);
  }
}

BENCHMARK(pipeline)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(direct)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  const auto times = velmoran::bench::run_benchmarks(argc, argv);
  if (auto r = times.ratio("pipeline", "direct")) {
    std::printf("%-52s %.2fx (aim <= 3x)\n", "100,000 no-op calls: pipeline / direct body", *r);
  }
}

// The tool engine's fixed cost: 100,000 calls of a no-op tool through the
// whole pipeline (entry, registry lock, every admission stage with the
// default services, namespace in and out, output checks), against awaiting
// the same tool's body directly, in the same run. Prints the ratio; the aim
// is at most 5x, so the pipeline stays small next to any real action.

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdio>

#include "bench_support.hpp"
#include "driver/engine/pipeline.hpp"
#include "driver/engine/results.hpp"

namespace {

namespace asio = boost::asio;
using namespace quv::engine;

constexpr int kCalls = 100000;

class Noop final : public DriverTool {
 public:
  Noop() {
    descriptor_.name = "noop";
    descriptor_.input_schema = boost::json::object{{"type", "object"}};
  }
  [[nodiscard]] const ToolDescriptor& descriptor() const override { return descriptor_; }
  asio::awaitable<ToolResult> invoke(const CallScope&, boost::json::value) const override {
    co_return text_tool_result("ok");
  }

 private:
  ToolDescriptor descriptor_;
};

std::shared_ptr<SessionRuntime> runtime() {
  RuntimeOptions options;
  options.register_tools = [](ToolRegistry& r) { r.register_tool(std::make_unique<Noop>()); };
  return *build_session_runtime(std::move(options));
}

boost::json::value arguments() { return boost::json::object{{"text", "hello"}, {"session", "s1"}}; }

template <class Body>
void run(Body body) {
  asio::io_context io;
  asio::co_spawn(io, std::move(body), asio::detached);
  io.run();
}

void pipeline(benchmark::State& state) {
  auto rt = runtime();
  for (auto _ : state) {
    std::size_t ok = 0;
    run([&]() -> asio::awaitable<void> {
      for (int i = 0; i < kCalls; ++i) {
        auto r = co_await call_tool(rt, "noop", arguments(), CallOptions{});
        ok += r && !r->error();
      }
    });
    if (ok != kCalls) state.SkipWithError("a call failed");
  }
}

void direct(benchmark::State& state) {
  auto rt = runtime();
  const DriverTool& tool = *rt->registry().lookup("noop");
  for (auto _ : state) {
    std::size_t ok = 0;
    run([&]() -> asio::awaitable<void> {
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
    std::printf("%-52s %.2fx (aim <= 5x)\n", "100,000 no-op calls: pipeline / direct body", *r);
  }
}

// The tool engine's fixed cost: 100,000 calls of a no-op tool through the
// whole pipeline (entry, registry lock, admission with the policies and the
// risk map, the session, output checks, on services that let everything
// through), against awaiting the same tool's body directly, in the same run. Prints the ratio; the aim is at most 3x, so the
// pipeline stays small next to any real action.

#include <chrono>
#include <cstdio>
#include <vector>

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

// 100,000 calls through the pipeline, in milliseconds; negative when one
// failed.
double pipeline_ms(const std::shared_ptr<SessionRuntime>& rt) {
  std::size_t ok = 0;
  const auto start = std::chrono::steady_clock::now();
  velmoran::bench::run_on_io([&]() -> asio::awaitable<void> {
    for (int i = 0; i < kCalls; ++i) {
      auto r = co_await call_tool(rt, "get_config", arguments(), CallOptions{});
      ok += r && !r->error();
    }
  });
  const double took = velmoran::bench::ms_since(start);
  return ok == kCalls ? took : -1;
}

// The same calls straight into the tool's body, on the same runtime.
double direct_ms(const std::shared_ptr<SessionRuntime>& rt) {
  const DriverTool& tool = *rt->registry().lookup("get_config");
  std::size_t ok = 0;
  const auto start = std::chrono::steady_clock::now();
  velmoran::bench::run_on_io([&]() -> asio::awaitable<void> {
    CallScope scope{*rt, rt->authorization(), CallOptions{}, nullptr};
    for (int i = 0; i < kCalls; ++i) {
      auto r = co_await tool.invoke(scope, arguments());
      ok += !r.error();
    }
  });
  const double took = velmoran::bench::ms_since(start);
  return ok == kCalls ? took : -1;
}

}  // namespace

// The two are timed in turn, round after round, after one round of each
// that is not counted, so that load from other work slows both alike: the
// median of the rounds' ratios.
int main() {
  constexpr int kRounds = 11;
  auto rt = runtime();
  if (pipeline_ms(rt) < 0 || direct_ms(rt) < 0) {
    std::printf("a call failed\n");
    return 1;
  }
  std::vector<double> ratios, through, body;
  for (int round = 0; round < kRounds; ++round) {
    const double p = through.emplace_back(pipeline_ms(rt));
    const double d = body.emplace_back(direct_ms(rt));
    if (p < 0 || d < 0) {
      std::printf("a call failed\n");
      return 1;
    }
    ratios.push_back(p / d);
  }
  std::printf("%-52s %.2fx (aim <= 3x); median %.0f ns / %.0f ns a call\n",
              "100,000 no-op calls: pipeline / direct body", velmoran::bench::median(ratios),
              velmoran::bench::median(through) * 1e6 / kCalls, velmoran::bench::median(body) * 1e6 / kCalls);
}

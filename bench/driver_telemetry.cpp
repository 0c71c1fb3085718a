// The tool-call record of a 5 MB window-state result (its output-size
// bucket counts the compact text without writing it) against writing that
// compact text, in one run. The target is <= 0.3x the time, with no heap
// allocation while the record is made.

#include <benchmark/benchmark.h>

#include <boost/json/serialize.hpp>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "bench_support.hpp"
#include "driver/telemetry/tool_calls.hpp"

namespace {

std::atomic<std::size_t> allocations{0};

}  // namespace

void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using boost::json::array;
using boost::json::object;
using boost::json::value;

// Rows as a window's element tree reports them, about 5 MB in all.
const value& window_state() {
  static const value result = [] {
    array rows;
    for (int i = 0; rows.size() < 24000; ++i) {
      rows.push_back(object{{"index", i},
                            {"role", "push button"},
                            {"name", "Row " + std::to_string(i) + " of the element tree \u00e9\u4e2d"},
                            {"bounds", array{i % 1280, i % 800, 120, 24}},
                            {"scale", 1.25},
                            {"states", array{"enabled", "focusable", "visible"}},
                            {"actions", array{"click", "press"}},
                            {"value", i % 3 == 0 ? value(nullptr) : value("text with \"quotes\"\nand a line")}});
    }
    return value(object{{"content", array{object{{"type", "text"}, {"text", std::string(400000, 'x')}}}},
                        {"isError", false},
                        {"structuredContent", object{{"elements", std::move(rows)}}}});
  }();
  return result;
}

quv::telemetry::ToolCallTelemetryContext context() {
  return quv::telemetry::start_tool_call_telemetry("get_window_state", quv::telemetry::ToolOperation::not_applicable,
                                                   true, true, false);
}

void record(benchmark::State& state) {
  const value& result = window_state();
  for (auto _ : state) {
    auto r = quv::telemetry::complete_tool_call_telemetry(context(), result);
    benchmark::DoNotOptimize(r);
  }
}

void serialize(benchmark::State& state) {
  const value& result = window_state();
  for (auto _ : state) {
    auto text = boost::json::serialize(result);
    benchmark::DoNotOptimize(text);
  }
}

BENCHMARK(record);
BENCHMARK(serialize);

}  // namespace

int main(int argc, char** argv) {
  const std::size_t bytes = boost::json::serialize(window_state()).size();
  // The contract's index is built by the first question.
  quv::telemetry::complete_tool_call_telemetry(context(), window_state());
  auto c = context();
  const std::size_t before = allocations.load();
  auto r = quv::telemetry::complete_tool_call_telemetry(std::move(c), window_state());
  const std::size_t made = allocations.load() - before;
  std::printf("result of %zu bytes, bucket %s; allocations while recording: %zu (target 0)\n", bytes,
              std::string(quv::telemetry::output_size_bucket_label(r.output_size_bucket)).c_str(), made);
  const auto times = velmoran::bench::run_benchmarks(argc, argv);
  if (auto ratio = times.ratio("record", "serialize")) {
    std::printf("%-60s %.2fx (target <= 0.3x)\n", "tool-call record / compact serialisation", *ratio);
  }
  return 0;
}

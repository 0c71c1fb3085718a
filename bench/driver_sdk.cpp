// parse_remote_tool_result on a get_window_state result that carries a
// 4 MiB Base64 PNG, against memcpy of the same bytes, in one run. The image
// is copied once, into raw_json, where the outcome's image reads it; the
// target is <= 3x.

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "bench_support.hpp"
#include "driver/sdk/tool_result.hpp"

namespace {

using boost::json::object;
using boost::json::value;

const std::string& image_text() {
  static const std::string text = [] {
    std::string s(std::size_t{4} << 20, 'A');
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[i * 7919 % 64];
    return s;
  }();
  return text;
}

const value& window_state_result() {
  static const value result = object{
      {"content", boost::json::array{object{{"type", "text"}, {"text", "Window: Editor (pid 4242)"}},
                                     object{{"type", "image"}, {"mimeType", "image/png"}, {"data", image_text()}}}},
      {"structuredContent", object{{"window", object{{"title", "Editor"}, {"pid", 4242}}}, {"capture_id", "c"}}}};
  return result;
}

void parse_result(benchmark::State& state) {
  const value& result = window_state_result();
  for (auto _ : state) {
    auto outcome = quv::sdk::parse_remote_tool_result("get_window_state", result);
    if (!outcome) state.SkipWithError(outcome.error().display().c_str());
    benchmark::DoNotOptimize(outcome);
  }
}

void copy_image(benchmark::State& state) {
  const std::string& text = image_text();
  for (auto _ : state) {
    std::string copy(text.size(), '\0');
    std::memcpy(copy.data(), text.data(), text.size());
    benchmark::DoNotOptimize(copy);
  }
}

BENCHMARK(parse_result)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(copy_image)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  const auto times = velmoran::bench::run_benchmarks(argc, argv);
  if (auto r = times.ratio("parse_result/real_time", "copy_image/real_time")) {
    std::printf("%-60s %.2fx (target <= 3x)\n", "get_window_state result parse / memcpy of its 4 MiB image", *r);
  }
}

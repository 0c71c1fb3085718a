// The background pattern: each style rendered at a common window (1100 × 720
// at scale 1) and a large one (2560 × 1472 at scale 2), against a pass that
// writes the same BGRA pixels with one colour. Target: each ratio ≤ 10, so
// the idle refresh every 2 s costs under 2 % of a core. Printed; nothing is
// asserted.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdint>
#include <vector>

#include "bench_support.hpp"
#include "desktop/ambient/ambient.hpp"

namespace {

using velmoran::desktop::ambient::AmbientRequest;
using velmoran::desktop::services::Pattern;

struct Size {
  std::uint32_t width, height;
  float scale;
};
constexpr Size kSizes[] = {{1100, 720, 1}, {2560, 1472, 2}};
constexpr Pattern kStyles[] = {Pattern::Hatching, Pattern::Contours, Pattern::Spring, Pattern::Halftone};

AmbientRequest request(const Size& size, Pattern pattern) {
  return {velmoran::desktop::ambient::ambient_extent(size.width), velmoran::desktop::ambient::ambient_extent(size.height),
          size.scale, 0xc8d0e04d, pattern};
}

void fill(benchmark::State& state) {
  const Size& size = kSizes[state.range(0)];
  const AmbientRequest r = request(size, Pattern::Halftone);
  const std::size_t pixels = std::size_t(r.width * size.scale) * std::size_t(r.height * size.scale);
  for (auto _ : state) {
    std::vector<std::uint8_t> bgra(pixels * 4);
    for (std::size_t i = 0; i < pixels; ++i) {
      bgra[i * 4] = 0xe0;
      bgra[i * 4 + 1] = 0xd0;
      bgra[i * 4 + 2] = 0xc8;
      bgra[i * 4 + 3] = 0x4d;
    }
    benchmark::DoNotOptimize(bgra.data());
  }
}

void pattern(benchmark::State& state) {
  const AmbientRequest r = request(kSizes[state.range(0)], kStyles[state.range(1)]);
  double t = 0;
  for (auto _ : state) {
    auto image = velmoran::desktop::ambient::render_ambient_pattern(r, t);
    benchmark::DoNotOptimize(image);
    t += 2000;
  }
}

}  // namespace

BENCHMARK(fill)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);
BENCHMARK(pattern)->ArgsProduct({{0, 1}, {0, 1, 2, 3}})->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  const auto times = velmoran::bench::run_benchmarks(argc, argv);
  for (int s = 0; s < 2; ++s) {
    for (int p = 0; p < 4; ++p) {
      const auto ratio = times.ratio(fmt::format("pattern/{}/{}", s, p), fmt::format("fill/{}", s));
      if (!ratio) continue;
      fmt::print("{:<9} {}x{} @{}: {:.1f}x the one-colour pass (target <= 10x)\n",
                 velmoran::desktop::services::pattern_name(kStyles[p]), kSizes[s].width, kSizes[s].height,
                 kSizes[s].scale, *ratio);
    }
  }
}

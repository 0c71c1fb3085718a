// The thread ruler's layout for a paint of a thread of 50,000 marks against
// one of 50, while the transcript scrolls by a row a frame (target <= 2:
// the work follows the marks near the track, not the thread's length; a
// few marks are pinned, as a user pins them).
// Printed; nothing is asserted.

#include <fmt/core.h>

#include "bench_support.hpp"
#include "desktop/app/ruler.hpp"

namespace {

namespace app = velmoran::desktop::app;

std::vector<app::RulerMark> marks_of(std::size_t n) {
  std::vector<app::RulerMark> out;
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back({i * 2, i % 2 ? app::MarkKind::Reply : app::MarkKind::UserMessage, i % 9973 == 5});
  }
  return out;
}

void ruler_layout(benchmark::State& state, std::size_t count) {
  const auto marks = marks_of(count);
  const auto anchors = app::ruler_anchors(marks);
  app::RulerState ruler;
  app::RulerFrame frame;
  frame.height = 900;
  frame.dt = 1.0f / 60;
  const std::size_t rows = marks.size() * 2;
  // Settled once, as a thread that has been open a while.
  frame.animations_off = true;
  (void)app::layout_ruler(ruler, marks, anchors, frame);
  frame.animations_off = false;
  std::size_t at = rows / 2;
  for (auto _ : state) {
    at = at + 1 < rows ? at + 1 : 0;
    frame.first_row = at;
    frame.last_row = std::min(rows, at + 8);
    benchmark::DoNotOptimize(app::layout_ruler(ruler, marks, anchors, frame));
  }
}
void BM_RulerOf50(benchmark::State& state) { ruler_layout(state, 50); }
void BM_RulerOf50000(benchmark::State& state) { ruler_layout(state, 50'000); }
BENCHMARK(BM_RulerOf50)->Unit(benchmark::kMicrosecond)->MinTime(0.2)->Repetitions(3);
BENCHMARK(BM_RulerOf50000)->Unit(benchmark::kMicrosecond)->MinTime(0.2)->Repetitions(3);

}  // namespace

int main(int argc, char** argv) {
  const auto times = velmoran::bench::run_benchmarks(argc, argv);
  if (auto ratio = times.ratio("BM_RulerOf50000", "BM_RulerOf50")) {
    fmt::print("ruler layout of 50,000 marks / of 50 marks: {:.2f} (target <= 2)\n", *ratio);
  }
  return 0;
}

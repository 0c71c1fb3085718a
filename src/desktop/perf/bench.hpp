#pragma once

// Bench mode: with VELMORAN_BENCH set to "scroll", "redraw" or "select" the
// desktop waits for a thread, lets it settle, drives 600 frames of scripted
// work on its transcript while the frame timing records them, and logs one
// report line.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "desktop/perf/perf.hpp"

namespace velmoran::desktop::perf {

inline constexpr auto kBenchWarmUp = std::chrono::seconds(4);
inline constexpr std::uint64_t kBenchSteps = 600;
inline constexpr std::uint64_t kBenchHalfCycle = 150;
inline constexpr float kBenchWheel = 60;

std::string_view bench_mode_name(BenchMode mode);

// The state a window starts with: a bench for a valid VELMORAN_BENCH
// (given here as read; none when unset), else a warning and none.
PerfState run_bench(std::optional<std::string_view> env);

namespace bench_action {
struct Done {};
struct Wait {};
struct Scroll {
  float delta = 0;
  bool redraw = false;
};
struct Select {
  float fraction = 0;
};
}  // namespace bench_action
using BenchAction = std::variant<bench_action::Done, bench_action::Wait, bench_action::Scroll, bench_action::Select>;

// One frame's step; `ui_scale` sizes the wheel's delta.
BenchAction bench_step(PerfState& state, bool has_target, Instant now, float ui_scale);
std::string format_bench_report(const BenchState& bench, const std::vector<SpanKey>& keys);
void finish_bench(const BenchState& bench, const std::vector<SpanKey>& keys);

}  // namespace velmoran::desktop::perf

/*
 * Turns the environment value into a bench state and steers that bench one frame at a time.
 * run_bench picks the mode; bench_step then goes from waiting, through the warm-up and the
 * scripted steps, to the report, and clears the state so that later calls answer Done. The report
 * is built from the frames and span totals held in the same BenchState.
 */
#include "desktop/perf/bench.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/log.hpp"
#include "base/text.hpp"

namespace velmoran::desktop::perf {

std::string_view bench_mode_name(BenchMode mode) {
  switch (mode) {
    case BenchMode::Scroll: return "scroll";
    case BenchMode::Redraw: return "redraw";
    case BenchMode::Select: return "select";
  }
  return "scroll";
}

PerfState run_bench(std::optional<std::string_view> env) {
  PerfState state;
  // Ill-formed UTF-8 ends here without a warning, so only well-formed text is formatted into the
  // message below.
  if (!env || !text::is_valid_utf8(*env)) return state;
  for (BenchMode mode : {BenchMode::Scroll, BenchMode::Redraw, BenchMode::Select}) {
    if (*env == bench_mode_name(mode)) {
      state.bench = BenchState{.mode = mode};
      return state;
    }
  }
  log::warn(kTarget, fmt::format("VELMORAN_BENCH={}: the benches are `scroll`, `redraw` and `select`", *env));
  return state;
}

BenchAction bench_step(PerfState& state, bool has_target, Instant now, float ui_scale) {
  if (!state.bench) return bench_action::Done{};
  if (!has_target) return bench_action::Wait{};
  BenchState& b = *state.bench;
  // Set once, on the first call with a target: losing the target later pauses the steps but starts
  // no second warm-up.
  if (!b.start) b.start = now + kBenchWarmUp;
  if (now < *b.start) return bench_action::Wait{};
  // Steps 0 to 599 each yield an action; the call after them reports.
  if (b.step == kBenchSteps) {
    finish_bench(b, span_keys());
    state.bench.reset();
    return bench_action::Done{};
  }
  const std::uint64_t n = b.step++;
  // Steps 150 to 299 and 450 to 599 run backwards, so the scroll deltas sum to zero.
  const bool odd = (n / kBenchHalfCycle) % 2 == 1;
  if (b.mode == BenchMode::Select) {
    // Step 0 gives 1/150, step 149 gives 1, step 150 gives 149/150 and step 299 gives 0.
    float fraction = float(n % kBenchHalfCycle + 1) / float(kBenchHalfCycle);
    if (odd) fraction = 1 - fraction;
    return bench_action::Select{fraction};
  }
  const float delta = (odd ? 1.f : -1.f) * kBenchWheel * ui_scale;
  return bench_action::Scroll{delta, b.mode == BenchMode::Redraw};
}

std::string format_bench_report(const BenchState& bench, const std::vector<SpanKey>& keys) {
  const std::size_t n = bench.frames.size();
  // Divides the averages; 1 for an empty run avoids a division by zero.
  const std::int64_t d = n == 0 ? 1 : std::int64_t(n);
  std::vector<Duration> totals;
  Duration sum{};
  Phases phase_sum{};
  for (const auto& f : bench.frames) {
    totals.push_back(phases_total(f));
    sum += totals.back();
    for (std::size_t p = 0; p < kPhaseCount; ++p) phase_sum[p] += f[p];
  }
  std::ranges::sort(totals);
  const auto at = [&](double q) {
    if (totals.empty()) return Duration{};
    // The index is truncated: with 600 frames p95 reads index 569 of 0 to 599.
    return totals[static_cast<std::size_t>(q * double(n - 1))];
  };
  std::string out = fmt::format("bench {}: {} frames, {} over budget. frame {} avg, {} p50, {} p95, {} p99, {} max. avg:",
                                bench_mode_name(bench.mode), n, bench.over_budget, format_ms(Duration(sum.count() / d)),
                                format_ms(at(0.5)), format_ms(at(0.95)), format_ms(at(0.99)),
                                format_ms(totals.empty() ? Duration{} : totals.back()));
  for (std::size_t p = 0; p < kPhaseCount; ++p) {
    out += fmt::format(" {} {}", kPhaseNames[p], format_ms(Duration(phase_sum[p].count() / d)));
  }
  out += " |";
  for (std::size_t i = 0; i < keys.size() && i < bench.spans.size(); ++i) {
    const SpanTotals& t = bench.spans[i];
    if (t.count == 0) continue;
    // Both figures are per frame, not per call: 1200 calls over 600 frames print as x2.0.
    out += fmt::format(" {}{} x{:.1f} {}", keys[i].parent ? ">" : "", keys[i].name, double(t.count) / double(d),
                       format_ms(Duration(t.time.count() / d)));
  }
  return out;
}

void finish_bench(const BenchState& bench, const std::vector<SpanKey>& keys) {
  if (log::enabled(log::Level::info, kTarget)) log::info(kTarget, format_bench_report(bench, keys));
}

}  // namespace velmoran::desktop::perf

/*
 * Turns the window's frame journal and the views' timed spans into the summary that the overlay
 * draws and the log can carry. Span guards add their time to a per-thread registry, under a key
 * made of name and parent. The tick reads the journal's new frames into samples, moves the
 * registry's totals into the newest one and, at most every half second, rebuilds the summary from
 * the kept history. Key indices tie registry, samples and bench together, so keys are only ever
 * appended.
 */
#include "desktop/perf/perf.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "base/log.hpp"
#include "ui/app.hpp"
#include "ui/window.hpp"

namespace velmoran::desktop::perf {
namespace {

// keys and totals run in parallel: index i means the same span in both, and in every vector taken
// from here. stack holds the keys of the open spans, innermost last, and so gives a new span its
// parent.
struct Registry {
  std::vector<SpanKey> keys;
  std::vector<std::size_t> stack;
  std::vector<SpanTotals> totals;
};

thread_local Registry registry;
thread_local bool in_tick = false;
bool collecting = false;

// Stamps out of order give zero, so the sums built on this can't go negative.
Duration since(Instant from, Instant to) { return to > from ? std::chrono::duration_cast<Duration>(to - from) : Duration{}; }

Duration mean(Duration sum, std::size_t n) { return n == 0 ? Duration{} : Duration(sum.count() / std::int64_t(n)); }

struct TickScope {
  TickScope() { in_tick = true; }
  ~TickScope() { in_tick = false; }
  TickScope(const TickScope&) = delete;
  TickScope& operator=(const TickScope&) = delete;
};

// from may hold keys opened since into was last filled, so into grows first. An index never
// changes its meaning, which lets totals be added slot by slot.
void add_into(std::vector<SpanTotals>& into, const std::vector<SpanTotals>& from) {
  if (into.size() < from.size()) into.resize(from.size());
  for (std::size_t i = 0; i < from.size(); ++i) {
    into[i].time += from[i].time;
    into[i].count += from[i].count;
  }
}

}  // namespace

Duration phases_total(const Phases& phases) {
  Duration sum{};
  for (const auto& p : phases) sum += p;
  return sum;
}

Duration frame_total(const FrameSample& frame) { return phases_total(frame.phases); }

// ---- spans ----

PerfSpan& PerfSpan::operator=(PerfSpan&& other) noexcept {
  if (this != &other) {
    // A span already running here is recorded before its key and start are overwritten, else its
    // time would be lost.
    if (start_) record_perf_span(key_, *start_);
    key_ = other.key_;
    start_ = std::exchange(other.start_, std::nullopt);
  }
  return *this;
}

PerfSpan::~PerfSpan() {
  if (start_) record_perf_span(key_, *start_);
}

bool perf_collecting() { return collecting; }

PerfSpan perf_span(std::string_view name) {
  if (!collecting) return {};
  return begin_perf_span(name);
}

PerfSpan begin_perf_span(std::string_view name) {
  if (in_tick) return {};
  Registry& r = registry;
  const std::optional<std::size_t> parent = r.stack.empty() ? std::nullopt : std::optional(r.stack.back());
  std::size_t key = r.keys.size();
  // Name and parent together make the key, so one name opened under two parents gets two keys and
  // two rows.
  for (std::size_t i = 0; i < r.keys.size(); ++i) {
    if (r.keys[i].name == name && r.keys[i].parent == parent) {
      key = i;
      break;
    }
  }
  if (key == r.keys.size()) {
    r.keys.push_back({parent, name});
    r.totals.push_back({});
  }
  r.stack.push_back(key);
  return PerfSpan(key, Clock::now());
}

void record_perf_span(std::size_t key, Instant start) {
  Registry& r = registry;
  // Pops the innermost span without looking at key, so guards must end in the reverse order of
  // their opening, as nested scopes do.
  if (!r.stack.empty()) r.stack.pop_back();
  if (key >= r.totals.size()) return;
  r.totals[key].time += since(start, Clock::now());
  r.totals[key].count += 1;
}

const std::vector<SpanKey>& span_keys() { return registry.keys; }

std::vector<SpanTotals> take_span_totals() {
  // Sized to all keys, so that after the swap the registry's zeroed totals still match keys index
  // for index.
  std::vector<SpanTotals> taken(registry.keys.size());
  std::swap(taken, registry.totals);
  return taken;
}

// ---- the summary ----

PerfSummary summarize_frames(const std::deque<FrameSample>& frames, const std::vector<SpanKey>& keys, Instant now) {
  PerfSummary s;
  const std::size_t n = frames.size();
  // Span rows in tree order: children follow their parent in the order first opened.
  std::vector<std::pair<std::size_t, std::size_t>> stack;
  // Pushed from last to first so that the stack gives back the root opened first; the loop over
  // the children does the same.
  for (std::size_t i = keys.size(); i-- > 0;) {
    if (!keys[i].parent) stack.emplace_back(i, 0);
  }
  while (!stack.empty()) {
    const auto [key, depth] = stack.back();
    stack.pop_back();
    for (std::size_t i = keys.size(); i-- > 0;) {
      if (keys[i].parent == key) stack.emplace_back(i, depth + 1);
    }
    std::uint64_t count = 0;
    Duration sum{}, worst{};
    for (const auto& f : frames) {
      if (key >= f.spans.size()) continue;
      count += f.spans[key].count;
      sum += f.spans[key].time;
      worst = std::max(worst, f.spans[key].time);
    }
    // A span that did not run in these frames gets no row, but its children are already pushed and
    // still visited.
    if (count == 0) continue;
    // Calls per frame over all n frames, not just those that ran the span: 3 calls in 2 frames are
    // 1.5, shown as 2.
    const double calls = std::round(double(count) / double(std::max<std::size_t>(n, 1)));
    s.rows.push_back({std::string(keys[key].name), depth, mean(sum, n), worst,
                      static_cast<std::uint32_t>(std::clamp(calls, 0.0, 4294967295.0))});
  }
  for (const auto& f : frames) {
    if (since(f.at, now) < kFpsSpan) ++s.fps;
  }
  s.budget = frames.empty() ? Duration{} : frames.back().budget;
  Duration frame_sum{}, latency_sum{};
  std::size_t latencies = 0;
  std::array<Duration, kPhaseCount> phase_sum{};
  for (const auto& f : frames) {
    const Duration total = frame_total(f);
    frame_sum += total;
    s.frame.worst = std::max(s.frame.worst, total);
    if (f.latency) {
      latency_sum += *f.latency;
      s.latency.worst = std::max(s.latency.worst, *f.latency);
      ++latencies;
    }
    for (std::size_t p = 0; p < kPhaseCount; ++p) {
      phase_sum[p] += f.phases[p];
      s.phases[p].worst = std::max(s.phases[p].worst, f.phases[p]);
    }
  }
  s.frame.avg = mean(frame_sum, n);
  // Divided by the frames that had an input; counting the others would pull the mean down.
  s.latency.avg = mean(latency_sum, latencies);
  for (std::size_t p = 0; p < kPhaseCount; ++p) s.phases[p].avg = mean(phase_sum[p], n);
  return s;
}

std::string format_ms(Duration d) {
  const double ms = double(d.count()) / 1e6;
  // Decided on the value as written: 99.95 reads "100", never "100.0".
  if (ms < 99.95) return fmt::format("{:.1f}", ms);
  return fmt::format("{:.0f}", ms);
}

std::string format_ms_pair(Duration avg, Duration worst) { return format_ms(avg) + "/" + format_ms(worst); }

std::string format_perf_line(const PerfSummary& s, std::uint64_t drawn) {
  std::string line = fmt::format("drawn={} fps={} frame={} latency={}", drawn, s.fps,
                                 format_ms_pair(s.frame.avg, s.frame.worst), format_ms_pair(s.latency.avg, s.latency.worst));
  for (std::size_t p = 0; p < kPhaseCount; ++p) {
    line += fmt::format(" {}={}", kPhaseNames[p], format_ms_pair(s.phases[p].avg, s.phases[p].worst));
  }
  line += " |";
  for (const auto& row : s.rows) {
    std::string label(row.depth, '>');
    for (char c : row.name) label += c == ' ' ? '_' : c;
    const std::string calls = row.calls >= 2 ? fmt::format("x{}", row.calls) : std::string();
    line += fmt::format(" {}{}={}", label, calls.empty() ? "" : " " + calls, format_ms_pair(row.avg, row.worst));
  }
  return line;
}

std::optional<FrameSample> frame_sample_from_journal(const ui::AssembledFrame& f) {
  if (!f.final_stamp) return std::nullopt;
  FrameSample s;
  s.at = *f.final_stamp;
  Duration input{}, tasks{};
  for (const auto& [a, b] : f.inputs) input += since(a, b);
  for (const auto& [a, b] : f.tasks) tasks += since(a, b);
  const Duration render = f.render, layout = f.layout;
  const Duration draw = since(f.draw_begin, f.draw_end);
  // Paint is what the draw interval leaves after render and layout: 2.0 - 1.0 - 0.5 gives 0.5 ms.
  // Where the two exceed the interval, as 3 + 2 in a 4 ms draw, it is zero.
  const Duration paint = draw > render + layout ? draw - render - layout : Duration{};
  s.phases = {input, tasks, render, layout, paint, f.present};
  const Duration interval = f.refresh_interval;
  // An interval of zero or less takes the default; a short one is raised, so 4 ms becomes 8.3 ms.
  s.budget = interval <= Duration{} ? kDefaultBudget : std::max(Duration(interval), kMinBudget);
  if (f.earliest_input) s.latency = since(*f.earliest_input, *f.final_stamp);
  return s;
}

// ---- the tick ----

bool end_perf_frame(PerfCollector& c, BenchState* bench, Instant now) {
  // Taken on each call, summary due or not, so the next frame's spans start from zero. When one
  // tick read several frames, the newest gets the whole lot and the others keep none.
  const std::vector<SpanTotals> taken = take_span_totals();
  if (bench) add_into(bench->spans, taken);
  if (!c.frames.empty()) add_into(c.frames.back().spans, taken);
  if (now - c.last_summary < kSummaryInterval) return false;
  c.summary = summarize_frames(c.frames, span_keys(), now);
  c.last_summary = now;
  if (log::enabled(log::Level::debug, kTarget)) {
    log::write(log::Level::debug, kTarget, format_perf_line(c.summary, c.drawn));
  }
  return true;
}

bool record_frame_phase(PerfState& state, bool overlay_visible, const std::shared_ptr<ui::FrameJournal>& journal,
                        Instant now) {
  const TickScope tick;
  const bool collect = overlay_visible || state.bench.has_value();
  if (state.collector.has_value() != collect) {
    collecting = collect;
    if (!collect) {
      state.collector.reset();
      return false;
    }
    PerfCollector c;
    c.journal = journal;
    c.cursor = journal->cursor_at_end();
    // Set back a full interval so that the first tick to read a frame makes a summary at once.
    c.last_summary = now - kSummaryInterval;
    state.collector = std::move(c);
  } else if (!collect) {
    return false;
  }
  PerfCollector& c = *state.collector;
  c.events.clear();
  const std::uint64_t lost = c.journal->read(c.cursor, c.events);
  std::size_t added = 0;
  // Until its first step the bench gets neither frames nor spans, which keeps the warm-up out of
  // its report.
  BenchState* bench = state.bench && state.bench->step > 0 ? &*state.bench : nullptr;
  for (const auto& frame : c.assembler.feed(c.events, lost)) {
    auto sample = frame_sample_from_journal(frame);
    if (!sample) continue;
    if (bench) {
      if (frame_total(*sample) > sample->budget) ++bench->over_budget;
      bench->frames.push_back(sample->phases);
    }
    c.frames.push_back(std::move(*sample));
    ++added;
  }
  // With no finished frame the span totals stay in the registry and go to the next one that
  // arrives.
  if (added == 0) return false;
  c.drawn += added;
  while (c.frames.size() > kFrameHistory) c.frames.pop_front();
  return end_perf_frame(c, bench, now);
}

bool record_frame_phase(PerfState& state, bool overlay_visible, ui::Window& window) {
  return record_frame_phase(state, overlay_visible, window.journal(), window.app().now());
}

}  // namespace velmoran::desktop::perf

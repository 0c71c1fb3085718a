#pragma once

// Where each frame's time goes: the window's frame journal read into six
// phase durations per frame, and named spans the views open around their
// own work, harvested into the frame they ran in. Collection runs only
// while the overlay shows or a bench runs; all of it on the UI thread.

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/frame_journal.hpp"

namespace velmoran::ui {
class Window;
}

namespace velmoran::desktop::perf {

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::nanoseconds;
using Instant = Clock::time_point;

enum class FramePhase : std::uint8_t { Input, Tasks, Render, Layout, Paint, Present };
inline constexpr std::size_t kPhaseCount = 6;
inline constexpr std::array<std::string_view, kPhaseCount> kPhaseNames = {"input",  "tasks", "render",
                                                                          "layout", "paint", "present"};
inline constexpr std::size_t kFrameHistory = 120;
inline constexpr auto kSummaryInterval = std::chrono::milliseconds(500);
inline constexpr auto kFpsSpan = std::chrono::seconds(1);
inline constexpr Duration kDefaultBudget = std::chrono::nanoseconds(16'666'667);
inline constexpr Duration kMinBudget = std::chrono::nanoseconds(8'333'333);
inline constexpr std::string_view kTarget = "velmoran_desktop::perf";

using Phases = std::array<Duration, kPhaseCount>;

struct SpanTotals {
  Duration time{};
  std::uint32_t count = 0;
  friend bool operator==(const SpanTotals&, const SpanTotals&) = default;
};

struct SpanKey {
  std::optional<std::size_t> parent;
  std::string_view name;  // static text
};

struct FrameSample {
  std::vector<SpanTotals> spans;
  Instant at;
  Phases phases{};
  Duration budget = kDefaultBudget;
  std::optional<Duration> latency;
};

Duration frame_total(const FrameSample& frame);
Duration phases_total(const Phases& phases);

// ---- spans ----
class PerfSpan {
 public:
  PerfSpan() = default;
  PerfSpan(std::size_t key, Instant start) : key_(key), start_(start) {}
  PerfSpan(const PerfSpan&) = delete;
  PerfSpan& operator=(const PerfSpan&) = delete;
  PerfSpan(PerfSpan&& other) noexcept : key_(other.key_), start_(std::exchange(other.start_, std::nullopt)) {}
  PerfSpan& operator=(PerfSpan&& other) noexcept;
  ~PerfSpan();
  [[nodiscard]] bool timing() const { return start_.has_value(); }

 private:
  std::size_t key_ = 0;
  std::optional<Instant> start_;
};

// Whether views should open timed spans.
bool perf_collecting();
// A timed span while collection runs, else a guard that records nothing;
// none either while the frame tick runs.
PerfSpan perf_span(std::string_view name);
// Opens a span whatever the flag says (still refused inside the tick).
PerfSpan begin_perf_span(std::string_view name);
void record_perf_span(std::size_t key, Instant start);

// The thread's span keys (they are never removed).
const std::vector<SpanKey>& span_keys();
// Takes the totals gathered since the last take, leaving zeros.
std::vector<SpanTotals> take_span_totals();

// ---- the summary ----
struct SpanRow {
  std::string name;
  std::size_t depth = 0;
  Duration avg{}, worst{};
  std::uint32_t calls = 0;
  friend bool operator==(const SpanRow&, const SpanRow&) = default;
};

struct AvgWorst {
  Duration avg{}, worst{};
  friend bool operator==(const AvgWorst&, const AvgWorst&) = default;
};

struct PerfSummary {
  std::vector<SpanRow> rows;
  Duration budget{};
  AvgWorst frame, latency;
  std::array<AvgWorst, kPhaseCount> phases{};
  std::uint64_t fps = 0;
};

PerfSummary summarize_frames(const std::deque<FrameSample>& frames, const std::vector<SpanKey>& keys, Instant now);
std::string format_ms(Duration d);
std::string format_ms_pair(Duration avg, Duration worst);
std::string format_perf_line(const PerfSummary& summary, std::uint64_t drawn);
// None while the frame has no final stamp.
std::optional<FrameSample> frame_sample_from_journal(const ui::AssembledFrame& frame);

// ---- the state ----
enum class BenchMode : std::uint8_t { Scroll, Redraw, Select };

struct BenchState {
  std::vector<Phases> frames;
  std::vector<SpanTotals> spans;
  std::optional<Instant> start;
  std::uint64_t step = 0;
  std::uint64_t over_budget = 0;
  BenchMode mode = BenchMode::Scroll;
};

struct OverlayPicture;

struct PerfCollector {
  std::shared_ptr<ui::FrameJournal> journal;
  ui::FrameJournal::Cursor cursor;
  std::vector<ui::FrameEvent> events;  // the last read's, kept for its room
  ui::FrameAssembler assembler;
  std::deque<FrameSample> frames;
  PerfSummary summary;
  Instant last_summary;
  std::uint64_t drawn = 0;
  // The overlay as last drawn, kept while collection runs: a cache its
  // render fills, so it may change under a const collector.
  mutable std::shared_ptr<OverlayPicture> picture;
};

struct PerfState {
  std::optional<PerfCollector> collector;
  std::optional<BenchState> bench;
};

// The frame tick: reads the journal's new frames; whether it made a new
// summary (the caller then redraws the overlay). `now` is the journal's clock.
bool record_frame_phase(PerfState& state, bool overlay_visible, const std::shared_ptr<ui::FrameJournal>& journal,
                        Instant now);
bool record_frame_phase(PerfState& state, bool overlay_visible, ui::Window& window);
bool end_perf_frame(PerfCollector& collector, BenchState* bench, Instant now);

}  // namespace velmoran::desktop::perf

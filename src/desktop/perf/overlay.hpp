#pragma once

// The performance overlay: a floating panel with the last summary's chart
// of frames, the frame rate, frame and latency times against the budget,
// the six phases and the views' spans.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "desktop/perf/perf.hpp"
#include "ui/element.hpp"

class QPainter;

namespace velmoran::desktop::perf {

// The chart's scale: the slowest frame or twice the budget, rounded up to
// 1, 2 or 5 times a power of ten, at least 1 ms.
Duration chart_scale(Duration worst, Duration budget);

// What the frame-time chart draws: per frame, the share of the chart's
// full height each phase took; a colour a phase; the budget line's share
// and colour.
struct FrameBars {
  std::vector<std::array<float, kPhaseCount>> frames;
  std::array<ui::Rgba, kPhaseCount> colours{};
  float line = 0;
  ui::Rgba line_colour;
};
// One bar a frame, 1/120 of the width each, the newest at the right edge
// (older ones beyond the left edge are clipped), its phases stacked from
// the bottom; then the budget line across the whole width. In logical
// pixels, on a painter scaled to the device.
void paint_frame_bars(QPainter& painter, ui::Bounds bounds, const FrameBars& bars);

// The panel, which the root places 44 × scale from the top and 12 × scale
// from the right; an empty element while hidden or not collecting. It is
// one element drawn as one picture, made again only when the summary, the
// theme, the fonts or the scale change: between summaries a frame lays out
// one box and paints its shadows and one image.
ui::AnyElement render_perf_overlay(const PerfState& state, bool visible, std::string code_font);

// A short count: "999", "1.3k", "10k", "12M", "3B".
std::string format_count(std::uint64_t n);

}  // namespace velmoran::desktop::perf

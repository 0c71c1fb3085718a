#pragma once

// The performance overlay: a floating panel with the last summary's chart
// of frames, the frame rate, frame and latency times against the budget,
// the six phases and the views' spans. Rebuilt on every render.

#include <cstdint>
#include <string>

#include "desktop/perf/perf.hpp"
#include "ui/element.hpp"

namespace velmoran::desktop::perf {

// The chart's scale: the slowest frame or twice the budget, rounded up to
// 1, 2 or 5 times a power of ten, at least 1 ms.
Duration chart_scale(Duration worst, Duration budget);

// The panel, which the root places 44 × scale from the top and 12 × scale
// from the right; an empty element while hidden or not collecting.
ui::AnyElement render_perf_overlay(const PerfState& state, bool visible, const std::string& code_font);

// A short count: "999", "1.3k", "10k", "12M", "3B".
std::string format_count(std::uint64_t n);

}  // namespace velmoran::desktop::perf

#pragma once

// The window's frame timing as the desktop keeps it: the collector and the
// bench (PerfState), and whether the overlay shows its summary.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/perf/bench.hpp"
#include "desktop/perf/overlay.hpp"
#include "desktop/perf/perf.hpp"
#include "ui/window.hpp"

namespace velmoran::desktop::perf {

class PerfPane {
 public:
  [[nodiscard]] bool overlay_shown() const { return overlay_; }
  void toggle_overlay() { overlay_ = !overlay_; }
  // This frame's phase; whether the overlay has a new summary to draw.
  bool record(ui::Window& window) { return record_frame_phase(*state_, overlay_, window); }
  [[nodiscard]] ui::AnyElement render_overlay(const std::string& code_font) const {
    return render_perf_overlay(*state_, overlay_, code_font);
  }
  // A bench for a valid VELMORAN_BENCH (given as read); whether one runs.
  bool start_bench(std::optional<std::string_view> env) {
    *state_ = run_bench(env);
    return state_->bench.has_value();
  }
  BenchAction bench_step(bool has_target, Instant now, float ui_scale) {
    return perf::bench_step(*state_, has_target, now, ui_scale);
  }

 private:
  std::shared_ptr<PerfState> state_ = std::make_shared<PerfState>();
  bool overlay_ = false;
};

}  // namespace velmoran::desktop::perf

// What the root does with the pointer and the timing: the window-wide text
// selection (its copy, drag and auto-scroll), the panel resize drag, the
// frame tick and the bench's frame callback.

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "desktop/app/velmoran.hpp"
#include "desktop/perf/bench.hpp"
#include "desktop/widgets/scale.hpp"

namespace velmoran::desktop::app {
namespace {

RegionKind region_of(std::uint8_t island) {
  return island == input::kSidePanelIsland ? RegionKind::SidePanel : RegionKind::MainPane;
}

}  // namespace

void Velmoran::toggle_performance(ui::Context<Velmoran>& cx) {
  perf_overlay_ = !perf_overlay_;
  cx.notify();
}

input::DragHooks Velmoran::drag_hooks(ui::Window& window, ui::Context<Velmoran>& cx) {
  input::DragHooks hooks;
  ui::App* app = &cx.app();
  hooks.viewport = [this, &window](std::uint8_t island) -> std::optional<ui::Bounds> {
    if (!std::holds_alternative<pane::Thread>(pane_)) return std::nullopt;
    if (island == input::kTranscriptIsland) return window.element_bounds("transcript");
    if (island == input::kSidePanelIsland) return window.element_bounds("side-panel");
    return std::nullopt;
  };
  hooks.scroll_by = [this, app](std::uint8_t island, float dy) {
    ThreadPane* p = open_pane();
    if (!p || island != input::kTranscriptIsland || !p->transcript_list) return;
    p->transcript_list->scroll_by(dy);
    app->notify(islands_[static_cast<std::size_t>(RegionKind::MainPane)].id());
  };
  hooks.redraw = [this, app, &cx](std::optional<std::uint8_t> island) {
    if (island && *island != input::kWindowIsland) {
      app->notify(islands_[static_cast<std::size_t>(region_of(*island))].id());
    } else {
      cx.notify();
    }
  };
  return hooks;
}

std::string Velmoran::selected_text(ui::Window& window, ui::Context<Velmoran>& cx) {
  return input::selected_text(*selection_, [&](const input::SelectKey& start, const input::SelectKey& end) {
    if (start.island == input::kTranscriptIsland) {
      for (std::uint64_t row = start.row; row <= end.row; ++row) (void)render_transcript_row(row, window, cx);
    } else if (start.island == input::kSidePanelIsland) {
      (void)render_step_log(window, cx);
    }
  });
}

void Velmoran::on_root_press(ui::Context<Velmoran>& cx) {
  if (std::exchange(press_claimed_, false)) return;
  // A press on empty space applies the rename under way.
  lists_.commit_rename(shared_, false, nullptr, cx);
  if (!selection_->dragging && input::clear_selection(*selection_)) refresh_islands(cx);
}

void Velmoran::drag_divider(ui::Point point, ui::Window& window, ui::Context<Velmoran>& cx) {
  if (selection_->dragging) {
    input::update_drag(*selection_, point, drag_hooks(window, cx));
    return;
  }
  const float scale = widgets::ui_scale();
  if (resize_ == Resize::Sidebar) {
    sidebar_.drag_width(point.x / scale);
  } else if (resize_ == Resize::SidePanel) {
    side_panel_.set_width(std::max((window.viewport_size().width - point.x) / scale, kMinLogWidth));
  } else {
    return;
  }
  cx.notify();
}

void Velmoran::end_divider_drag(ui::Window&, ui::Context<Velmoran>& cx) {
  if (selection_->dragging) {
    selection_->dragging = false;
    return;
  }
  const Resize dragged = std::exchange(resize_, Resize::None);
  if (dragged == Resize::None) return;
  if (dragged == Resize::Sidebar) {
    sidebar_.store_width(*shared_.cache);
  } else {
    side_panel_.store_width(*shared_.cache);
  }
  cx.notify();
}

void Velmoran::on_root_release(ui::Window& window, ui::Context<Velmoran>& cx) { end_divider_drag(window, cx); }

void Velmoran::tick_perf(ui::Window& window, ui::Context<Velmoran>& cx) {
  if (perf::record_frame_phase(*perf_, perf_overlay_, window)) {
    cx.app().notify(islands_[static_cast<std::size_t>(RegionKind::PerfOverlay)].id());
  }
}

void Velmoran::start_bench(ui::Window& window, ui::Context<Velmoran>& cx) {
  const char* env = std::getenv("VELMORAN_BENCH");
  *perf_ = perf::run_bench(env ? std::optional<std::string_view>(env) : std::nullopt);
  if (!perf_->bench) return;
  struct Callback {
    ui::WeakEntity<Velmoran> root;
    void operator()(ui::Window& w, ui::App& app) const {
      const auto again = app.update(root, [&](Velmoran& v, ui::Context<Velmoran>& c) { return v.bench_frame(w, c); });
      if (again && *again) w.on_next_frame(*this);
    }
  };
  window.on_next_frame(Callback{cx.weak_entity()});
  window.refresh();
}

bool Velmoran::bench_frame(ui::Window& window, ui::Context<Velmoran>& cx) {
  const ThreadPane* p = thread_pane();
  const auto viewport = p ? window.element_bounds("transcript") : std::nullopt;
  tick_perf(window, cx);
  const auto action = perf::bench_step(*perf_, viewport.has_value(), cx.app().now(), widgets::ui_scale());
  if (std::holds_alternative<perf::bench_action::Done>(action)) return false;
  if (const auto* scroll = std::get_if<perf::bench_action::Scroll>(&action)) {
    if (scroll->redraw) window.refresh_all_views();
    const ui::Point centre{viewport->left() + viewport->size.width / 2, viewport->top() + viewport->size.height / 2};
    window.dispatch_input(ui::ScrollWheel{centre, {{0, -scroll->delta}, ui::ScrollDelta::Unit::Pixels},
                                          ui::TouchPhase::Moved, {}});
  } else if (const auto* select = std::get_if<perf::bench_action::Select>(&action)) {
    input::select_bench_step(*selection_, *viewport, select->fraction, drag_hooks(window, cx));
  }
  window.refresh();
  return true;
}

}  // namespace velmoran::desktop::app

// What the root does with the pointer and the timing: the window-wide text
// selection (its copy, drag and auto-scroll), the panel resize drag, the
// frame tick and the bench's frame callback.

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "desktop/app/root_input.hpp"
#include "desktop/app/thread_root.hpp"
#include "desktop/app/velmoran.hpp"
#include "desktop/widgets/scale.hpp"

namespace velmoran::desktop::app {
namespace {

// Any island other than the side panel maps to the main pane, the window island included, so a
// caller that treats the window island apart must test for it first, as the redraw hook does.
RegionKind region_of(std::uint8_t island) {
  return island == input::kSidePanelIsland ? RegionKind::SidePanel : RegionKind::MainPane;
}

}  // namespace

// The hooks capture v, window and cx by reference, so they are good only for the call they are
// built for; on_drag and bench_frame each make a fresh set and pass it straight on.
input::DragHooks RootInput::drag_hooks(Velmoran& v, ui::Window& window, RootCx& cx) {
  input::DragHooks hooks;
  ui::App* app = &cx.app();
  hooks.viewport = [&v, &window](std::uint8_t island) -> std::optional<ui::Bounds> {
    if (!std::holds_alternative<pane::Thread>(v.pane_)) return std::nullopt;
    if (island == input::kTranscriptIsland) return window.element_bounds("transcript");
    if (island == input::kSidePanelIsland) return window.element_bounds("side-panel");
    return std::nullopt;
  };
  // Only the transcript scrolls here; for another island, or with no thread open or no list yet,
  // the request is dropped without a redraw.
  hooks.scroll_by = [&v, app](std::uint8_t island, float dy) {
    ThreadPane* p = ThreadRoot::pane(v);
    if (!p || island != input::kTranscriptIsland || !p->transcript_list) return;
    p->transcript_list->scroll_by(dy);
    app->notify(v.islands_[static_cast<std::size_t>(RegionKind::MainPane)].id());
  };
  // A named region redraws alone. No island, or the window island, falls through to notifying the
  // root itself.
  hooks.redraw = [&v, app, &cx](std::optional<std::uint8_t> island) {
    if (island && *island != input::kWindowIsland) {
      app->notify(v.islands_[static_cast<std::size_t>(region_of(*island))].id());
    } else {
      cx.notify();
    }
  };
  return hooks;
}

std::string RootInput::selected_text(Velmoran& v, ui::Window& window, RootCx& cx) {
  return input::selected_text(*v.input_.selection_, [&](const input::SelectKey& start, const input::SelectKey& end) {
    if (start.island == input::kTranscriptIsland) {
      // The range includes both ends, so a selection within one row still renders that row. The
      // rendered elements are thrown away.
      for (std::uint64_t row = start.row; row <= end.row; ++row) (void)ThreadRoot::render_row(v, row, window, cx);
    } else if (start.island == input::kSidePanelIsland) {
      (void)ThreadRoot::render_step_log(v);
    }
  });
}

void RootInput::on_press(Velmoran& v, RootCx& cx) {
  // The exchange clears the claim as it reads it, so one claim covers one press and the next press
  // on empty space acts again.
  if (std::exchange(v.input_.press_claimed_, false)) return;
  // A press on empty space applies the rename under way.
  v.lists_.commit_rename(v.shared_, false, nullptr, cx);
  // A selection drag already under way is kept; otherwise the regions redraw only if there was a
  // selection to clear.
  if (!v.input_.selection_->dragging && input::clear_selection(*v.input_.selection_)) v.refresh_islands(cx);
}

void RootInput::on_drag(Velmoran& v, ui::Point point, ui::Window& window, RootCx& cx) {
  if (v.input_.selection_->dragging) {
    input::update_drag(*v.input_.selection_, point, drag_hooks(v, window, cx));
    return;
  }
  // Pointer positions are divided by the UI scale before they become stored widths: at scale 1.5,
  // x = 300 gives the sidebar 200.
  const float scale = widgets::ui_scale();
  if (v.input_.resize_ == Resize::Sidebar) {
    v.sidebar_.drag_width(point.x / scale);
  } else if (v.input_.resize_ == Resize::SidePanel) {
    // This panel is measured from the window's right edge: width 1200, x = 900 and scale 1.5 give
    // 200, raised to kMinLogWidth if that is larger.
    v.side_panel_.set_width(std::max((window.viewport_size().width - point.x) / scale, kMinLogWidth));
  } else {
    return;
  }
  cx.notify();
}

void RootInput::on_release(Velmoran& v, RootCx& cx) {
  if (v.input_.selection_->dragging) {
    v.input_.selection_->dragging = false;
    return;
  }
  // Resets the resize before anything else, so later moves change no width. The width is written
  // to the cache only here, not on each move.
  const Resize dragged = std::exchange(v.input_.resize_, Resize::None);
  if (dragged == Resize::None) return;
  if (dragged == Resize::Sidebar) {
    v.sidebar_.store_width(*v.shared_.cache);
  } else {
    v.side_panel_.store_width(*v.shared_.cache);
  }
  cx.notify();
}

void RootInput::tick_perf(Velmoran& v, ui::Window& window, RootCx& cx) {
  if (v.input_.perf_.record(window)) {
    cx.app().notify(v.islands_[static_cast<std::size_t>(RegionKind::PerfOverlay)].id());
  }
}

void RootInput::start_bench(Velmoran& v, ui::Window& window, RootCx& cx) {
  const char* env = std::getenv("VELMORAN_BENCH");
  if (!v.input_.perf_.start_bench(env ? std::optional<std::string_view>(env) : std::nullopt)) return;
  // A named type rather than a lambda, because the callback has to hand a copy of itself to the
  // next frame.
  struct Callback {
    ui::WeakEntity<Velmoran> root;
    void operator()(ui::Window& w, ui::App& app) const {
      const auto again = app.update(root, [&](Velmoran& v, RootCx& c) { return bench_frame(v, w, c); });
      // The first test fails when the root could not be updated, the second when the bench is
      // done; either one ends the chain.
      if (again && *again) w.on_next_frame(*this);
    }
  };
  window.on_next_frame(Callback{cx.weak_entity()});
  window.refresh();
}

bool RootInput::bench_frame(Velmoran& v, ui::Window& window, RootCx& cx) {
  const ThreadPane* p = ThreadRoot::pane(v);
  const auto viewport = p ? window.element_bounds("transcript") : std::nullopt;
  // Runs before the step is chosen, so the frame is recorded even when the bench then finishes.
  tick_perf(v, window, cx);
  const auto action = v.input_.perf_.bench_step(viewport.has_value(), cx.app().now(), widgets::ui_scale());
  if (std::holds_alternative<perf::bench_action::Done>(action)) return false;
  if (const auto* scroll = std::get_if<perf::bench_action::Scroll>(&action)) {
    if (scroll->redraw) window.refresh_all_views();
    // The viewport is read unchecked here and in the selection step: both rely on bench_step
    // asking for them only when told that a viewport exists.
    const ui::Point centre{viewport->left() + viewport->size.width / 2, viewport->top() + viewport->size.height / 2};
    window.dispatch_input(ui::ScrollWheel{centre, {{0, -scroll->delta}, ui::ScrollDelta::Unit::Pixels},
                                          ui::TouchPhase::Moved, {}});
  } else if (const auto* select = std::get_if<perf::bench_action::Select>(&action)) {
    input::select_bench_step(*v.input_.selection_, *viewport, select->fraction, drag_hooks(v, window, cx));
  }
  window.refresh();
  return true;
}

}  // namespace velmoran::desktop::app

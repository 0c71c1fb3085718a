#pragma once

// The window's pointer, keys and timing at the root (root_routes.cpp): the
// text selection across the regions, the press an element claims, the
// divider being dragged, the frame timing and the bench, and the root's
// handlers of the window's actions.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/app/root_cx.hpp"
#include "desktop/shell/host_routes.hpp"
#include "desktop/input/select.hpp"
#include "desktop/perf/perf_pane.hpp"
#include "ui/div.hpp"
#include "ui/window.hpp"

namespace velmoran::desktop::app {

class RootInput {
 public:
  enum class DividerDrag : std::uint8_t { Sidebar, Log, None };

  [[nodiscard]] const input::SharedSelection& selection() const { return selection_; }
  // An element that keeps the selection and the rename through its press.
  void claim_press() { press_claimed_ = true; }
  void start_resize(DividerDrag resize) { resize_ = resize; }
  // What the sidebar left of the window's width at the last draw; none before it.
  [[nodiscard]] std::optional<float> main_room() const { return main_room_; }
  void set_main_room(float room) { main_room_ = room; }
  [[nodiscard]] const perf::PerfPane& perf() const { return perf_; }

  // The root's handlers: they reach the panes the window's input moves.
  static void attach_actions(ui::Div& root, RootCx& cx);
  static void new_thread_key(Velmoran& v, ui::Window* window, RootCx& cx);
  static void focus_composer_key(Velmoran& v, ui::Window* window, RootCx& cx);
  // "[" or "]" typed into the focused input; whether one took it.
  static bool type_into_focused(std::string_view text, ui::Window& window);
  static void toggle_log(Velmoran& v, ui::Window& window, RootCx& cx);
  // The selection's text, its rows rendered again so rows out of view count too.
  static std::string selection_text(Velmoran& v, ui::Window& window, RootCx& cx);
  static void on_root_press(Velmoran& v, RootCx& cx);
  // A selection drag first, else a panel's width while one is resized.
  static void drag_divider(Velmoran& v, ui::Point point, ui::Window& window, RootCx& cx);
  // The mouse-up anywhere in the window: a selection drag ends, else a divider's, its width stored.
  static void end_divider_drag(Velmoran& v, RootCx& cx);
  // The frame tick of every render; a new summary redraws the overlay.
  static void tick_perf(Velmoran& v, ui::Window& window, RootCx& cx);
  // With a bench in VELMORAN_BENCH: its frame callback from the next frame on.
  static void start_bench(Velmoran& v, ui::Window& window, RootCx& cx);

 private:
  // One bench frame; whether the bench goes on.
  static bool bench_frame_callback(Velmoran& v, ui::Window& window, RootCx& cx);
  static input::DragHooks drag_hooks(Velmoran& v, ui::Window& window, RootCx& cx);

  input::SharedSelection selection_ = std::make_shared<input::SelectionState>();
  bool press_claimed_ = false;
  DividerDrag resize_ = DividerDrag::None;
  std::optional<float> main_room_;
  perf::PerfPane perf_;
};

// The root's own input state, for the elements that claim a press or start a resize.
RootInput& root_input_of(Velmoran& root);

}  // namespace velmoran::desktop::app

#pragma once

// What Escape, a press on a modal's backdrop and a modal's closing do
// across the panes (root_routes.cpp): each closes what its pane holds, in one
// order, and hands the focus back.

#include "desktop/app/root_cx.hpp"
#include "desktop/shell/host_routes.hpp"
#include "ui/window.hpp"

namespace velmoran::desktop::app {

struct Dismiss {
  // Escape closes the first open thing, in one order.
  static void on_dismiss(Velmoran& v, ui::Window* window, RootCx& cx);
  // Closes the modal and what lives in it.
  static void close_modal(Velmoran& v, ui::Window* window, RootCx& cx);
  // A press on the modal's backdrop: nothing when it is the open menu's to close.
  static void backdrop_press(Velmoran& v, ui::Window* window, RootCx& cx);
  // Where the focus goes when a modal's part closes: the main focus on the
  // list panes, else the composer.
  static void restore_focus(Velmoran& v, ui::Window* window);
};

}  // namespace velmoran::desktop::app

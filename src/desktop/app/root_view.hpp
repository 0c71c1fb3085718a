#pragma once

// The root view's composition (views.cpp): the body row with the sidebar and
// the main area, and the layers above it, drawn from the models the root
// lends it each frame. Each region renders on its own, through the view the
// frame hands in, so a region can draw again while the others keep their output.

#include <array>
#include <memory>

#include "desktop/app/root_input.hpp"
#include "desktop/app/root_parts.hpp"
#include "desktop/shell/shared_state.hpp"
#include "desktop/shell/toast_pane.hpp"
#include "desktop/widgets/modal.hpp"
#include "ui/div.hpp"
#include "ui/focus.hpp"
#include "ui/view.hpp"

namespace velmoran::desktop::app {

// The regions of the window that render on their own.
enum class RegionKind : std::uint8_t { Sidebar, MainPane, SidePanel, PerfOverlay };

// What the root view's own controls ask of the root, made once by it.
struct RootViewHooks {
  // Every press, before any element takes it.
  ui::MouseHandler<ui::MouseDown> press_started;
  // A left press, a move and a left release anywhere in the window.
  ui::MouseHandler<ui::MouseDown> press;
  ui::MouseHandler<ui::MouseMove> move;
  ui::MouseHandler<ui::MouseUp> release;
  // The caption's drag strip keeps the selection and the rename through its press.
  ui::MouseHandler<ui::MouseDown> strip_press;
  widgets::DismissHandler changelog_backdrop;
  ui::MouseHandler<ui::MouseUp> close_preview;
  // A toast's thread link, on the cards and in the history.
  shell::OpenToastThread open_toast_thread;
};

// What the root lends its view this frame.
struct RootFrame {
  shell::SharedState& shared;
  RootInput& input;
  RootParts& parts;
  const ui::FocusHandle& focus;
  const RootViewHooks& hooks;
  // Each region's view, by RegionKind.
  std::array<ui::AnyView, 4> regions;
  const thread::ThreadPane* open = nullptr;  // the open thread's pane, if it shows
  bool new_thread_form = false;      // the main pane is the new-thread form
  bool side_panel_visible = false;
};

ui::AnyElement render_root(RootFrame frame, ui::Window& window, RootCx& cx);

}  // namespace velmoran::desktop::app

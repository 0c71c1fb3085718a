#pragma once

// The root's side of the side panel (velmoran.cpp): the panel made, and
// what its choices and asks do to the open thread, the other regions and
// the focus.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

#include "desktop/app/root_cx.hpp"
#include "desktop/shell/host_routes.hpp"
#include "desktop/thread/side_panel.hpp"
#include "ui/element.hpp"
#include "ui/window.hpp"

namespace velmoran::desktop::app {

struct SidePanelRoot {
  // Once, as the root is made: the panel, its asks and its changes followed.
  static void make(Velmoran& v, RootCx& cx);
  [[nodiscard]] static const thread::SidePanel& panel(const Velmoran& v, ui::App& app);
  [[nodiscard]] static bool visible(const Velmoran& v, ui::App& app);
  static void set_hidden_panel_section(Velmoran& v, thread::HiddenPanelSection section, RootCx& cx);
  static void toggle_panel_section(Velmoran& v, thread::HiddenPanelSection section, ui::Window* window, RootCx& cx);
  // The header's panel control and "]": the open thread's panel shown or hidden.
  static void toggle(Velmoran& v, ui::Window* window, RootCx& cx);
  // The run the step log shows when the panel opens (SidePanel::default_log_item).
  [[nodiscard]] static std::optional<std::size_t> default_log_item(const Velmoran& v);
  static ui::AnyElement render(Velmoran& v, ui::Window& window, RootCx& cx);
  // Every frame: the next get_screen when one is due.
  static void screen_request_step(Velmoran& v, ui::Window& window, RootCx& cx);
  // After `wait`, lets the request step run again while the root lives.
  static void screen_wake_task(std::chrono::milliseconds wait, ui::WeakEntity<Velmoran> root, ui::App& app);
  static void set_screen_enlarged(Velmoran& v, bool enlarged, ui::Window* window, RootCx& cx);

 private:
  static void asked(Velmoran& v, const thread::SidePanelAsk& asked, RootCx& cx);
};

}  // namespace velmoran::desktop::app

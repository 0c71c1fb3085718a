#pragma once

// The root's side of the side panel (velmoran.cpp): what the panel's
// choices do to the open thread, the other regions and the focus.

#include <cstddef>
#include <memory>
#include <optional>

#include "desktop/shell/host_routes.hpp"
#include "desktop/thread/side_panel.hpp"
#include "ui/element.hpp"
#include "ui/window.hpp"

namespace velmoran::desktop::app {

struct SidePanelRoot {
  [[nodiscard]] static const thread::SidePanel& panel(const Velmoran& v);
  [[nodiscard]] static bool visible(const Velmoran& v);
  static void set_hidden_section(Velmoran& v, thread::HiddenPanelSection section, shell::RootCx& cx);
  static void toggle_section(Velmoran& v, thread::HiddenPanelSection section, ui::Window* window, shell::RootCx& cx);
  // The header's panel control and "]": the open thread's panel shown or hidden.
  static void toggle(Velmoran& v, ui::Window* window, shell::RootCx& cx);
  // The run the step log shows when the panel opens: the live one, else the last.
  [[nodiscard]] static std::optional<std::size_t> default_log_item(const Velmoran& v);
  static ui::AnyElement render(Velmoran& v, ui::Window& window, shell::RootCx& cx);
  // Every frame: the next get_screen when one is due.
  static void screen_request_step(Velmoran& v, ui::Window& window, shell::RootCx& cx);
  static void set_screen_enlarged(Velmoran& v, bool enlarged, ui::Window* window, shell::RootCx& cx);
  // The hooks the panel's controls call, made on the first draw.
  static const std::shared_ptr<const thread::SidePanelHooks>& hooks(Velmoran& v, shell::RootCx& cx);
};

}  // namespace velmoran::desktop::app

/*
 * Prepares the application and hands over to the opening of the main window, and holds the helpers
 * that decide the window's size and which keystrokes are logged. Start-up runs in a fixed order,
 * from fonts and icons through actions and key bindings to the handlers and the window. The size
 * helpers work on the primary display's work area, in the same coordinates as the displays.
 */
#include "desktop/app/window.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "desktop/input/key_bindings.hpp"
#include "desktop/widgets/icons.hpp"
#include "service/hosts/tunnel.hpp"
#include "service/startup/agent_shutdown.hpp"
#include "ui/platform.hpp"
#include "ui/text/text_system.hpp"
#include "ui/window.hpp"

namespace velmoran::desktop::app {
namespace {

constexpr std::string_view kTarget = "velmoran_desktop";

}  // namespace

Result<void> start_desktop(ui::App& app, Launch launch) {
  // Missing faces are logged and the start goes on; a failure to register actions or bind keys
  // ends it with an error.
  if (auto added = app.text_system().fonts().add_embedded_faces(); !added) log::warn(kTarget, added.error().full());
  app.set_asset_source(std::make_unique<widgets::IconAssets>());
  if (auto added = input::register_actions(app.action_registry()); !added) {
    return std::unexpected(std::move(added.error()).context("register actions"));
  }
  if (auto bound = input::bind_keys(app); !bound) return std::unexpected(std::move(bound.error()).context("bind keys"));
  // Detached, the handler stays registered without anyone holding its subscription.
  app.on_quit([](ui::App&) { stop_on_quit(); }).detach();
  app.observe_keystrokes(log_keystroke).detach();
  return open_app_window(app, std::move(launch));
}

void stop_on_quit() {
  service::startup::shutdown_agent();
  service::hosts::stop_all_tunnels();
}

void log_keystroke(const ui::KeystrokeEvent& event, ui::Window&, ui::App&) {
  if (!keystroke_logged(event.keystroke)) return;
  std::string contexts;
  for (const auto& context : event.context_stack) contexts += (contexts.empty() ? "" : " > ") + context.text();
  log::write(log::Level::debug, kTarget, "key " + event.keystroke.text() + " ctx=[" + contexts + "]");
}

bool keystroke_logged(const ui::Keystroke& keystroke) {
  const auto& m = keystroke.modifiers;
  // A bare "f5" passes by its long name, "a" does not, and a space that carries a typed character
  // is held back.
  return m.control || m.alt || m.super || (!keystroke.key_char && keystroke.key.size() > 1);
}

services::Rect centred_bounds(const std::vector<ui::Display>& displays) {
  services::Rect bounds{0, 0, services::kDefaultWidth, services::kDefaultHeight};
  for (const auto& d : displays) {
    if (!d.primary) continue;
    // A screen smaller than the default gets the whole of its work area.
    const ui::Bounds& area = d.work_area;
    bounds.width = std::min(bounds.width, area.size.width);
    bounds.height = std::min(bounds.height, area.size.height);
    // On a 1920 x 1080 work area the 1100 x 720 default starts at 410, 180. The area's own origin
    // is added, so a panel or a display further right shifts it.
    bounds.x = area.origin.x + (area.size.width - bounds.width) / 2;
    bounds.y = area.origin.y + (area.size.height - bounds.height) / 2;
  }
  return bounds;
}

std::optional<std::vector<services::Rect>> display_rects(const std::vector<ui::Display>& displays) {
  // Without a primary display the answer is none, even when other displays are listed.
  if (std::ranges::none_of(displays, &ui::Display::primary)) return std::nullopt;
  std::vector<services::Rect> out;
  for (const auto& d : displays) {
    out.push_back({d.work_area.origin.x, d.work_area.origin.y, d.work_area.size.width, d.work_area.size.height});
  }
  return out;
}

ui::Size minimum_window_size(const std::vector<ui::Display>& displays) {
  ui::Size least{kMinimumWidth, kMinimumHeight};
  for (const auto& d : displays) {
    if (!d.primary) continue;
    least.width = std::min(least.width, d.work_area.size.width);
    least.height = std::min(least.height, d.work_area.size.height);
  }
  return least;
}

}  // namespace velmoran::desktop::app

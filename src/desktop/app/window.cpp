#include "desktop/app/window.hpp"

#include "base/log.hpp"
#include "desktop/shell/menus.hpp"
#include "desktop/input/key_bindings.hpp"
#include "desktop/app/velmoran.hpp"
#include "desktop/widgets/icons.hpp"
#include "desktop/widgets/theme.hpp"
#include "service/hosts/tunnel.hpp"
#include "service/startup/agent_shutdown.hpp"
#include "service/commands/dirs.hpp"
#include "ui/platform.hpp"
#include "ui/text/text_system.hpp"
#include "ui/view.hpp"
#include "ui/window.hpp"

namespace velmoran::desktop::app {
namespace {

constexpr std::string_view kTarget = "velmoran_desktop";

ui::WindowBounds::State window_state(services::WindowState state) {
  switch (state) {
    case services::WindowState::Maximized: return ui::WindowBounds::State::Maximized;
    case services::WindowState::Fullscreen: return ui::WindowBounds::State::Fullscreen;
    case services::WindowState::Windowed: break;
  }
  return ui::WindowBounds::State::Windowed;
}

Result<void> open_app_window(ui::App& app, Launch launch) {
  auto opened = services::DesktopCache::open(launch.data_dir / "desktop.db");
  if (!opened) return std::unexpected(std::move(opened.error()).context("open cache"));
  auto cache = std::make_shared<services::SharedCache>(std::move(*opened));
  auto loaded = services::load_settings(launch.config_dir);
  services::Config settings = loaded ? std::move(*loaded) : services::default_config();
  if (auto written = widgets::write_default_example(launch.config_dir); !written) log::warn(kTarget, written.error().full());

  const auto displays = app.platform().displays();
  const auto placement = services::restore_window_placement(*cache, display_rects(displays), centred_bounds(displays));
  // A theme that does not load is reported once the window is up, which draws it opaque.
  const auto theme = widgets::load_theme(settings.theme, launch.config_dir);
  ui::WindowOptions options;
  options.title = service::commands::kNightly ? "Velmoran Nightly" : "Velmoran";
  options.app_id = "velmoran";
  options.client_decorations = true;
  options.bounds = ui::Bounds{{placement.bounds.x, placement.bounds.y}, {placement.bounds.width, placement.bounds.height}};
  options.state = window_state(placement.state);
  options.background = theme && theme->canvas.a != 255 ? ui::WindowBackgroundAppearance::Blurred
                                                        : ui::WindowBackgroundAppearance::Opaque;

  Setup setup{launch.config_dir, launch.data_dir, launch.port, std::move(launch.local)};
  setup.updates = services::desktop_update_store(launch.data_dir);
  // A file that is there but did not load stays as the user wrote it.
  setup.settings_unreadable = !loaded && std::filesystem::exists(services::config_path(launch.config_dir));
  auto root = app.new_entity<Velmoran>([&](ui::Context<Velmoran>& cx) {
    return Velmoran::make(cache, std::move(settings), std::move(setup), cx);
  });
  auto window = app.open_window(options, [root](ui::Window&, ui::App&) { return ui::AnyView(root); });
  if (!window) return std::unexpected(std::move(window.error()));
  auto shown = app.update_window(*window, [&](ui::Window& w, ui::App& a) {
    a.update(root, [&](Velmoran& model, ui::Context<Velmoran>& cx) {
      model.focus_handle().focus(w);
      model.observe_window_refocus(w, cx);
      FirstRunSteps::start(model, &w, cx);
      // A settings file that cannot be read leaves the defaults, and says why.
      if (!loaded) model.shared().push_toast(loaded.error().full(), std::nullopt, cx);
      model.take_launches(std::move(launch.open), cx);
      RootInput::start_bench(model, w, cx);
    });
    w.observe_bounds([root](ui::Window&, ui::App& a) {
       (void)a.update(root, [](Velmoran& model, ui::Context<Velmoran>& cx) { placement_of(model).schedule_save(model.shared().cache, cx.app()); });
     }).detach();
    w.activate();
  });
  if (!shown) return std::unexpected(std::move(shown.error()));
  // Each handed-over launch raises the window, then opens its folder as the
  // first launch's would. The wake-up holds the channel, so the listener
  // lives as long as the window; once the window is gone, closing the
  // channel drops both.
  if (auto launches = launch.launches) {
    launches->on_send([&app, handle = *window, root = root.downgrade(), channel = launches] {
      app.foreground().post([&app, handle, root, channel] {
        while (auto next = channel->try_receive()) {
          auto taken = app.update_window(handle, [&](ui::Window& w, ui::App& a) {
            w.activate();
            a.update(root, [&](Velmoran& model, ui::Context<Velmoran>& cx) { model.take_launches(next->open, cx); });
          });
          if (!taken) return channel->close();
        }
      });
    });
  }
  return {};
}

}  // namespace

Result<void> start_desktop(ui::App& app, Launch launch) {
  if (auto added = app.text_system().fonts().add_embedded_faces(); !added) log::warn(kTarget, added.error().full());
  app.set_asset_source(std::make_unique<widgets::IconAssets>());
  if (auto added = input::register_actions(app.action_registry()); !added) {
    return std::unexpected(std::move(added.error()).context("register actions"));
  }
  if (auto bound = input::bind_keys(app); !bound) return std::unexpected(std::move(bound.error()).context("bind keys"));
  app.on_quit([](ui::App&) { stop_on_quit(); }).detach();
  app.observe_keystrokes([](const ui::KeystrokeEvent& event, ui::Window&, ui::App&) {
       if (!keystroke_logged(event.keystroke)) return;
       std::string contexts;
       for (const auto& context : event.context_stack) contexts += (contexts.empty() ? "" : " > ") + context.text();
       log::write(log::Level::debug, kTarget, "key " + event.keystroke.text() + " ctx=[" + contexts + "]");
     }).detach();
  return open_app_window(app, std::move(launch));
}

void stop_on_quit() {
  service::startup::shutdown_agent();
  service::hosts::stop_all_tunnels();
}

bool keystroke_logged(const ui::Keystroke& keystroke) {
  const auto& m = keystroke.modifiers;
  return m.control || m.alt || m.super || (!keystroke.key_char && keystroke.key.size() > 1);
}

services::Rect centred_bounds(const std::vector<ui::Display>& displays) {
  services::Rect bounds{0, 0, services::kDefaultWidth, services::kDefaultHeight};
  for (const auto& d : displays) {
    if (!d.primary) continue;
    bounds.x = d.bounds.origin.x + (d.bounds.size.width - bounds.width) / 2;
    bounds.y = d.bounds.origin.y + (d.bounds.size.height - bounds.height) / 2;
  }
  return bounds;
}

std::optional<std::vector<services::Rect>> display_rects(const std::vector<ui::Display>& displays) {
  if (std::ranges::none_of(displays, &ui::Display::primary)) return std::nullopt;
  std::vector<services::Rect> out;
  for (const auto& d : displays) {
    out.push_back({d.bounds.origin.x, d.bounds.origin.y, d.bounds.size.width, d.bounds.size.height});
  }
  return out;
}

}  // namespace velmoran::desktop::app

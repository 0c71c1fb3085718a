// The root's construction: the shared state from the cache, the settings
// and hosts.toml, each model's inputs and the hooks its controls reach the
// root through, and the window it lives in.

#include "desktop/shell/labels.hpp"
#include "desktop/app/velmoran.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "desktop/app/changelog.hpp"
#include "desktop/app/composer_root.hpp"
#include "desktop/app/dismiss.hpp"
#include "desktop/app/root_input.hpp"
#include "desktop/app/root_view.hpp"
#include "desktop/app/sidebar_root.hpp"
#include "desktop/app/thread_panes.hpp"
#include "desktop/thread/thread_root.hpp"
#include "desktop/app/updates.hpp"
#include "desktop/app/window.hpp"
#include "desktop/services/placement.hpp"
#include "desktop/app/routes.hpp"
#include "desktop/app/settings_root.hpp"
#include "desktop/shell/menus.hpp"
#include "desktop/app/root_click.hpp"
#include "desktop/shell/toast_pane.hpp"
#include "desktop/widgets/menu.hpp"
#include "desktop/widgets/scale.hpp"
#include "desktop/widgets/theme.hpp"
#include "service/commands/dirs.hpp"
#include "service/hosts/hosts_file.hpp"
#include "ui/text/text_system.hpp"
#include "ui/div.hpp"
#include "ui/view.hpp"

namespace velmoran::desktop::app {

using ambient::AmbientPane;
using composer::ComposerCx;
using composer::ComposerPane;
using lists::AddProjectPane;
using lists::ProjectLists;
using lists::SidebarPane;
using lists::UpdateButton;
using onboarding::FirstRunAsk;
using onboarding::FirstRunPane;
using settings::SettingsCx;
using settings::SettingsPane;
using settings::text_scale;
using shell::HostEntry;
using shell::HostForm;
using shell::Modal;
using shell::ProjectGroups;
using shell::SettingsTab;
using shell::SharedState;
using shell::WindowPlacement;
using shell::reload_host_from_cache;
using shell::resolve_fonts;
using shell::begin_region_render;
using thread::HiddenPanelSection;
using thread::OpenThread;
using thread::Pane;
using thread::RestoredPane;
using thread::SidePanel;
using thread::SidePanelAsk;
using thread::SidePanelParts;
using thread::ThreadPane;
using thread::ThreadRoot;
using thread::ThreadCx;
using thread::ThreadToOpen;
using thread::kLineageOrigin;
using thread::parse_pane_value;
using thread::rows_for_entries;
using thread::stored_pane_value;
using thread::visual_look;
using usage::UsageAsk;
using usage::UsagePane;
using usage::UsageRange;
using usage::new_leaderboard_state;
namespace pane = thread::pane;
namespace row = thread::row;

namespace {

using services::HostEvent;

constexpr std::string_view kTarget = "velmoran_desktop";

// Windowed only breaks out of the switch, so it and a value that matches no case both reach the
// final return and give a windowed state.
ui::WindowBounds::State window_state(services::WindowState state) {
  switch (state) {
    case services::WindowState::Maximized: return ui::WindowBounds::State::Maximized;
    case services::WindowState::Fullscreen: return ui::WindowBounds::State::Fullscreen;
    case services::WindowState::Windowed: break;
  }
  return ui::WindowBounds::State::Windowed;
}

// Builds the callbacks the root view hangs on its elements. They end up in the root's own
// view_hooks_, so they hold the root weakly: a strong handle there would keep the root alive
// through itself.
RootViewHooks make_view_hooks(ui::WeakEntity<Velmoran> root) {
  // Each hook goes through here to turn the weak handle into a live root. If the root is gone the
  // update fails, the result is dropped and the event does nothing.
  const auto on_root = [root](ui::App& app, auto f) {
    (void)app.update(root, [&](Velmoran& v, RootCx& c) { f(v, c); });
  };
  return RootViewHooks{
      .press_started =
          [on_root](const ui::MouseDown& e, ui::Window&, ui::App& a) {
            on_root(a, [&](Velmoran& v, RootCx& c) {
              // Tells the menus whether the right button started this press. The other buttons all
              // count as the same kind.
              v.shared().menus.press_started(e.button == ui::MouseButton::Right);
              c.app().update(v.parts().ambient, [](AmbientPane& p, auto&) { p.note_activity(); });
            });
          },
      .press = [on_root](const ui::MouseDown&, ui::Window&,
                         ui::App& a) { on_root(a, [](Velmoran& v, RootCx& c) { RootInput::on_root_press(v, c); }); },
      .move =
          [on_root](const ui::MouseMove& e, ui::Window& w, ui::App& a) {
            on_root(a, [&](Velmoran& v, RootCx& c) {
              c.app().update(v.parts().ambient, [](AmbientPane& p, auto&) { p.note_activity(); });
              RootInput::drag_divider(v, e.position, w, c);
            });
          },
      .release =
          [on_root](const ui::MouseUp&, ui::Window&, ui::App& a) {
            on_root(a, [](Velmoran& v, RootCx& c) {
              c.app().update(v.parts().ambient, [](AmbientPane& p, auto&) { p.note_activity(); });
              RootInput::end_divider_drag(v, c);
            });
          },
      .strip_press = [on_root](const ui::MouseDown&, ui::Window&,
                               ui::App& a) { on_root(a, [](Velmoran& v, RootCx&) { root_input_of(v).claim_press(); }); },
      .changelog_backdrop =
          [on_root](const ui::MouseDown&, ui::Window& w, ui::App& a) {
            on_root(a, [&](Velmoran& v, RootCx& c) { Dismiss::backdrop_press(v, &w, c); });
          },
      .close_preview =
          [on_root](const ui::MouseUp&, ui::Window& w, ui::App& a) {
            on_root(a, [&](Velmoran& v, RootCx& c) {
              // A null preview closes it. The composer takes the focus afterwards, so typing goes
              // to the message again and not to a view that is no longer drawn.
              c.app().update(v.parts().thread_root, [](ThreadRoot& t, ThreadCx& tc) { t.set_preview(nullptr, tc); });
              c.app().read(v.parts().composer).focus(&w);
            });
          },
      .open_toast_thread =
          [on_root](const std::string& host, const std::string& thread_id, ui::App& a) {
            on_root(a, [&](Velmoran& v, RootCx& c) { open_thread(v, host, thread_id, c); });
          },
  };
}

// The Usage view's way into Settings: the host it names, on the tab it asks for.
void show_settings_from_usage(Velmoran& v, SettingsTab tab, std::optional<std::string> host, RootCx& cx) {
  // The usage state outlives the visit to Settings, so a hover left in it would still be set when
  // the view is next drawn.
  cx.app().update(v.parts().usage, [](UsagePane& u, auto&) { u.state().hover.reset(); });
  open_settings_on(v, std::move(host), tab, nullptr, cx);
  cx.notify();
}

// What the first run asks of the panes around it.
void first_run_asked(Velmoran& v, const FirstRunAsk& asked, RootCx& cx) {
  namespace ask = onboarding::ask;
  // The ask is a variant, so one branch at most runs and the notify at the end covers them all.
  // The small lambdas below keep the branches short; focus_home does nothing for a null window, so
  // an ask without one leaves the focus alone.
  RootParts& p = v.parts();
  SharedState& shared = v.shared();
  const auto focus_home = [&](ui::Window* w) {
    if (w) v.focus_handle().focus(*w);
  };
  const auto add_project = [&](auto f) {
    cx.app().update(p.add_project, [&](AddProjectPane& a, ui::Context<AddProjectPane>& c) { f(a, c); });
  };
  const auto no_project = [&] {
    return cx.app().update(p.lists, [](ProjectLists& l, ui::Context<ProjectLists>&) { return l.groups().groups.empty(); });
  };
  if (const auto* step = std::get_if<ask::Step>(&asked)) {
    shared.menus.close();
    add_project([&](AddProjectPane& a, auto& c) { a.close_add_project(step->window, c); });
    // The menus and the add-project dialog are already closed here, so a step starts with nothing
    // over it. The Projects step opens the dialog again only when there are no project groups:
    // with one project it falls through to the last branch and just gives the root the focus.
    if (step->step == shell::OnboardingStep::Proxy) {
      // The proxy form's host falls back to "local" when it is no longer known.
      cx.app().update(p.settings, [&](SettingsPane& s, SettingsCx& sc) { s.open_proxy_page(s.shared(), step->window, sc); });
    } else if (step->step == shell::OnboardingStep::Projects && no_project()) {
      add_project([&](AddProjectPane& a, auto& c) { a.open_add_project(step->window, c); });
    } else {
      focus_home(step->window);
    }
  } else if (const auto* finished = std::get_if<ask::Finished>(&asked)) {
    shared.menus.close();
    add_project([&](AddProjectPane& a, auto& c) { a.close_add_project(finished->window, c); });
    if (finished->open_form) {
      // The target is worked out before the composer's update begins because it reads the
      // composer's form itself. Inside the update the composer would be read while it is being
      // changed.
      auto target = onboarding::form_target(cx.app().read(p.composer).form().read_last_target(*shared.cache), shared);
      cx.app().update(p.composer, [&](ComposerPane& c, ComposerCx& cc) {
        c.open_new_thread_pane(std::move(target), finished->window, cc);
      });
    } else {
      focus_home(finished->window);
    }
  } else if (const auto* theme = std::get_if<ask::Theme>(&asked)) {
    cx.app().update(p.settings, [&](SettingsPane& s, SettingsCx& sc) { s.set_theme(s.shared(), theme->name, sc); });
  } else if (const auto* pattern = std::get_if<ask::Pattern>(&asked)) {
    cx.app().update(p.settings,
                    [&](SettingsPane& s, SettingsCx& sc) { s.set_background_pattern(s.shared(), pattern->pattern, sc); });
  } else if (const auto* size = std::get_if<ask::TextSize>(&asked)) {
    cx.app().update(p.settings, [&](SettingsPane& s, SettingsCx& sc) { s.step_text_size(s.shared(), size->bigger, sc); });
  } else if (const auto* add = std::get_if<ask::AddProject>(&asked)) {
    add_project([&](AddProjectPane& a, auto& c) { a.open_add_project(add->window, c); });
  }
  cx.notify();
}

// What the Usage view asks of the root.
void usage_asked(Velmoran& v, const UsageAsk& asked, RootCx& cx) {
  // Only a backdrop press returns early. A settings ask carries a tab and perhaps a host, and both
  // are handed on as they came.
  if (const auto* backdrop = std::get_if<usage::ask::Backdrop>(&asked)) return Dismiss::backdrop_press(v, backdrop->window, cx);
  if (const auto* settings = std::get_if<usage::ask::Settings>(&asked)) show_settings_from_usage(v, settings->tab, settings->host, cx);
}

// The panes that are entities of their own, each made with the handles it
// reads; the root routes what each asks, once, for as long as both live.
void make_panes(Velmoran& v, RootCx& cx) {
  // The order matters. The settings pane comes first because UsagePane is built with the forge
  // handle read from it, and a pane must exist before the root can subscribe to it or observe it.
  // The root's focus handle must be set before this is called, since FirstRunPane is given it. The
  // side panel's own subscription and observer are made in SidePanelRoot::make.
  RootParts& p = v.parts();
  make_settings_pane(v, cx);
  p.first_run = cx.app().new_entity<FirstRunPane>(
      [&](ui::Context<FirstRunPane>&) { return FirstRunPane(v.shared_handle(), v.focus_handle()); });
  cx.subscribe<FirstRunAsk>(p.first_run, [](Velmoran& r, const ui::Entity<FirstRunPane>&, const FirstRunAsk& asked,
                                            RootCx& c) { first_run_asked(r, asked, c); })
      .detach();
  p.usage = cx.app().new_entity<UsagePane>(
      [&](ui::Context<UsagePane>&) { return UsagePane(v.shared_handle(), cx.app().read(p.settings).forge_handle()); });
  cx.subscribe<UsageAsk>(p.usage, [](Velmoran& r, const ui::Entity<UsagePane>&, const UsageAsk& asked,
                                     RootCx& c) { usage_asked(r, asked, c); })
      .detach();
  p.ambient = cx.app().new_entity<AmbientPane>([&](ui::Context<AmbientPane>&) { return AmbientPane(v.shared_handle()); });
  make_composer_pane(v, cx);
  SidePanelRoot::make(v, cx);
  // A pane that changes draws the window anew, as a change of the root does.
  cx.observe(p.ambient, [](Velmoran&, const ui::Entity<AmbientPane>&, RootCx& c) { c.notify(); }).detach();
  cx.observe(p.first_run, [](Velmoran&, const ui::Entity<FirstRunPane>&, RootCx& c) { c.notify(); }).detach();
  cx.observe(p.usage, [](Velmoran&, const ui::Entity<UsagePane>&, RootCx& c) { c.notify(); }).detach();
  make_lists_panes(v, cx);
  make_thread_panes(v, cx);
}

}  // namespace

// Builds the root inside new_entity, which places the returned value afterwards. The callbacks set
// up here therefore hold the weak entity, the app or copied handles, not the address of the local
// v. State is filled in before the panes that read it, and stored panes are restored only once
// hosts and panes both exist.
Velmoran app_new(std::shared_ptr<services::SharedCache> cache, services::Config settings, Setup setup,
                        ui::Context<Velmoran>& cx) {
  Velmoran v;
  v.shared_->owner = cx.entity_id();
  // Before anything is stored: a fresh cache's table is still empty.
  const bool upgraded = cache->with([](services::DesktopCache& c) { return show_changelog_if_new(c); });
  std::vector<std::pair<std::string, services::HostAddress>> configured{
      {std::string(services::kLocalHost),
       services::HostAddress{"ws://127.0.0.1:" + std::to_string(setup.port) + "/ws", service::hosts::NoAuth{}}}};
  std::optional<std::string> hosts_error;
  if (auto listed = service::hosts::load_host_list(setup.config_dir)) {
    configured.insert(configured.end(), listed->begin(), listed->end());
  } else {
    // A host list that fails to load leaves just the local host. The message is kept until the
    // theme has been dealt with, then pushed as a toast, so the start goes on.
    hosts_error = listed.error().full();
  }
  // Each host entry begins from what the cache holds, so there are threads to list before a
  // connection is made. restore_pane depends on this: it looks a stored thread up in these rows.
  cache->with([&](services::DesktopCache& c) {
    for (const auto& [name, address] : configured) v.shared_->hosts.push_back(reload_host_from_cache(name, address, c));
  });
  v.shared_->cache = cache;
  v.shared_->settings = std::move(settings);
  v.shared_->settings_unreadable = setup.settings_unreadable;
  v.shared_->config_dir = setup.config_dir;
  // Reads the stored config_dir, so it must come after the line that sets it.
  v.shared_->settings_stamp = services::settings_stamp(v.shared_->config_dir);
  // A clock handed in through setup wins; without one the real wall clock is used.
  v.shared_->wall = setup.wall ? setup.wall : time::WallClock(time::wall_ms);
  // The scale comes from the font size setting and is shared by the widgets. Velmoran::render
  // divides the window's width by it, so it has to be right before the first frame.
  widgets::set_ui_scale(text_scale(v.shared_->settings.fonts.size));
  // Needed before make_panes, which passes this handle to the first-run pane, and before the
  // menu-close hook below, which dereferences focus_ to copy it.
  v.focus_ = cx.app().focus_handle();
  v.view_hooks_ = make_view_hooks(cx.weak_entity());
  make_panes(v, cx);
  make_settings_inputs(v, cx);
  // A key is input as much as the pointer is: typing is not idling.
  cx.app()
      .observe_keystrokes([ambient = v.parts().ambient.downgrade()](const ui::KeystrokeEvent&, ui::Window&, ui::App& a) {
        (void)a.update(ambient, [](AmbientPane& p, auto&) { p.note_activity(); });
      })
      .detach();
  // Some menus give the focus back as they close; the window holds both handles.
  v.shared_->menus.on_close([app = &cx.app(), composer = cx.app().read(v.parts().composer).focus_handle(),
                            home = *v.focus_](shell::MenuCloseFocus to) {
    // The root gets the focus only in a deferred step, because whatever closed the menu may move
    // the focus itself in the meantime. Any other value sends the focus to the composer at once,
    // in each open window.
    if (to == shell::MenuCloseFocus::root_later) return focus_root_later(*app, home);
    for (const ui::WindowHandle handle : app->windows()) {
      if (ui::Window* w = app->window(handle); w && composer) composer->focus(*w);
    }
  });
  begin_region_render(widgets::kRootViewKey, std::nullopt);

  // Each event is handled in an update of its own, in the order it came.
  v.shared_->events = std::make_shared<services::Channel<HostEvent>>();
  // The listener below is stored in the channel, so it holds the channel and the root weakly. A
  // strong channel pointer would make the channel own itself.
  ui::App* app = &cx.app();
  auto root = cx.weak_entity();
  std::weak_ptr<services::Channel<HostEvent>> events = v.shared_->events;
  v.shared_->events->on_send([app, root, events] {
    // A send may come from outside the UI's own work, so the listener touches no model and only
    // posts to the foreground, where the root may be updated.
    app->foreground().post([app, root, events] {
      auto channel = events.lock();
      if (!channel) return;
      // One wake-up empties the channel. If three events are sent before the first post runs, that
      // post handles all three in order, and the two later posts find nothing and end.
      while (auto event = channel->try_receive()) {
        auto handled = app->update(root, [&](Velmoran& model, ui::Context<Velmoran>& ucx) {
          model.handle_host_event(std::move(*event), ucx);
        });
        // A failed update means the root is gone. Closing the channel ends the loop and lets
        // senders see that nobody is listening.
        if (!handled) return channel->close();
      }
    });
  });
  // The connections start after the listener is in place, so an event sent right away already has
  // someone to wake. Without dial_hosts, net stays null and the hosts show what the cache gave
  // them.
  if (setup.dial_hosts) {
    services::NetSettings net{cache, v.shared_->events, std::move(setup.local), setup.data_dir, nullptr};
    v.shared_->net = std::make_unique<services::NetHandle>(configured, std::move(net));
  }

  // refresh_islands indexes islands_ by the numeric value of RegionKind, so this list must stay in
  // the order of the enum. A kind added or moved in one place only would redraw the wrong region.
  for (auto kind : {RegionKind::Sidebar, RegionKind::MainPane, RegionKind::SidePanel, RegionKind::PerfOverlay}) {
    v.islands_.push_back(cx.app().insert_entity(Island(root, kind)));
  }
  // Until a theme loads the views draw in the default one.
  if (auto theme = widgets::load_theme(v.shared_->settings.theme, v.shared_->config_dir)) {
    widgets::set_current_theme(*theme);
  } else {
    v.shared().push_toast(theme.error().full(), std::nullopt, cx);
  }
  if (hosts_error) v.shared().push_toast(*hosts_error, std::nullopt, cx);
  cx.app().update(v.parts().side_panel, [&](SidePanel& s, auto&) { s.restore(*cache); });
  // Comes after the hosts were filled from the cache and the panes were made, since restoring may
  // open a thread through both. Nothing stored under the key leaves the pane the root was
  // constructed with.
  if (auto stored = cache->with([](services::DesktopCache& c) { return c.kv_get("pane"); })) v.restore_pane(*stored, cx);
  for (const auto& name : cx.app().read(v.parts().settings).missing_fonts())
    v.shared().push_toast("font `" + name + "` is not installed", std::nullopt, cx);
  cx.app().update(v.parts().settings, [&](SettingsPane& s, auto&) { s.forge().set_data_dir(setup.data_dir); });
  cx.app().update(v.parts().usage, [&](UsagePane& u, ui::Context<UsagePane>& uc) {
    u.state().data_dir = setup.data_dir;
    u.state().board = new_leaderboard_state(*cache);
    // The clock in shared was chosen earlier, so a clock given by setup also decides which week is
    // shown first.
    u.set_usage_range(UsageRange::week, v.shared().now_ms());
    u.make_inputs(uc);
  });
  run_clock(v, cx);
  // After an upgrade the notes show, unless the first run shows instead.
  if (upgraded && cache->with([](services::DesktopCache& c) { return c.kv_get("onboarded"); })) {
    v.shared_->modal = Modal::Changelog;
    v.shared_->menus.close();
  }
  if (setup.updates) v.parts().updates.run_update_check(std::move(*setup.updates), cx);
  return v;
}

// Returns an error only when there can be no window: the cache does not open, or the window cannot
// be made or updated. Settings that fail to load fall back to the defaults, and a failure to write
// the example theme is just logged.
Result<void> open_app_window(ui::App& app, Launch launch) {
  auto opened = services::open_cache(launch.data_dir / "desktop.db");
  if (!opened) return std::unexpected(std::move(opened.error()).context("open cache"));
  auto cache = std::make_shared<services::SharedCache>(std::move(*opened));
  auto loaded = services::load_settings(launch.config_dir);
  if (!loaded) log::warn(kTarget, loaded.error().full());
  services::Config settings = loaded ? std::move(*loaded) : services::default_config();
  if (auto written = widgets::write_default_example(launch.config_dir); !written) log::warn(kTarget, written.error().full());

  const auto displays = app.platform().displays();
  // The connected displays go in with the saved placement, along with centred bounds to use in its
  // place, so the result can take account of screens that have changed since the last run.
  const auto placement = services::restore_window_placement(*cache, display_rects(displays), centred_bounds(displays));
  // A theme that does not load is reported once the window is up, which draws it opaque.
  const auto theme = widgets::load_theme(settings.theme, launch.config_dir);
  ui::WindowOptions options;
  options.title = service::commands::kNightly ? "Velmoran Nightly" : "Velmoran";
  options.app_id = "velmoran";
  options.client_decorations = true;
  options.bounds = ui::Bounds{{placement.bounds.x, placement.bounds.y}, {placement.bounds.width, placement.bounds.height}};
  options.state = window_state(placement.state);
  options.min_size = minimum_window_size(displays);
  // A canvas alpha of 255 is fully opaque; 254 or less asks for a blurred window so what is behind
  // shows through. If the theme failed to load, the first test is false and the window is opaque.
  options.background = theme && theme->canvas.a != 255 ? ui::WindowBackgroundAppearance::Blurred
                                                        : ui::WindowBackgroundAppearance::Opaque;

  // Only launch.local is moved out here. launch.open and launch.launches are still used further
  // down, so launch must not be moved as a whole.
  Setup setup{launch.config_dir, launch.data_dir, launch.port, std::move(launch.local)};
  setup.updates = services::desktop_update_store(launch.data_dir);
  // A file that is there but did not load stays as the user wrote it.
  setup.settings_unreadable = !loaded && std::filesystem::exists(services::config_path(launch.config_dir));
  auto root = app.new_entity<Velmoran>([&](ui::Context<Velmoran>& cx) {
    return app_new(cache, std::move(settings), std::move(setup), cx);
  });
  // The window's view closure holds the root strongly, which keeps it alive after the local handle
  // goes at the end of this function.
  auto window = app.open_window(options, [root](ui::Window&, ui::App&) { return ui::AnyView(root); });
  if (!window) return std::unexpected(std::move(window.error()));
  // The closure refers to launch and loaded by reference, so it has to run before this function
  // returns. The root gets the focus before the first-run setup starts and before launches are
  // taken, so whatever those two focus afterwards keeps it.
  auto shown = app.update_window(*window, [&](ui::Window& w, ui::App& a) {
    a.update(root, [&](Velmoran& model, ui::Context<Velmoran>& cx) {
      model.focus_handle().focus(w);
      observe_window_refocus(w, cx);
      a.update(model.parts().first_run, [&](FirstRunPane& p, ui::Context<FirstRunPane>& pc) { p.start_setup(&w, pc); });
      // A settings file that cannot be read leaves the defaults, and says why.
      if (!loaded) model.shared().push_toast(loaded.error().full(), std::nullopt, cx);
      model.take_launches(std::move(launch.open), cx);
      RootInput::start_bench(model, w, cx);
    });
    // A change of bounds asks for a save to be scheduled and does not write there and then, as a
    // drag can report many changes in a row.
    w.observe_bounds([root](ui::Window&, ui::App& a) {
       (void)a.update(root, [](Velmoran& model, ui::Context<Velmoran>& cx) { placement_of(model).schedule_placement_save(model.shared().cache, cx.app()); });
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
          // The window comes to the front before its folder is opened. The update fails once the
          // window has gone, which is what leads to the close below.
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

// The panes hold handles to the same shared state, so it may outlive the root. The channel is
// closed here by hand and does not wait for the last of those handles.
Velmoran::~Velmoran() {
  // Events still on their way find no model: the connections stop with the handle.
  if (shared_->events) shared_->events->close();
}

// Gives the root the focus after the current work is done, but only in windows where the focus has
// not moved since. If a menu item opens a form that focuses its own field, the deferred check sees
// a different focus and leaves the field alone.
void focus_root_later(ui::App& app, ui::FocusHandle home) {
  for (const ui::WindowHandle handle : app.windows()) {
    ui::Window* w = app.window(handle);
    if (!w) continue;
    w->defer([home, was = w->focused()](ui::Window& later, ui::App&) {
      if (later.focused() == was) home.focus(later);
    });
  }
}

// Lets free functions such as the view hooks reach the root's private input state.
RootInput& root_input_of(Velmoran& root) { return root.input_; }
WindowPlacement& placement_of(Velmoran& root) { return root.placement_; }

void SidePanelRoot::make(Velmoran& v, RootCx& cx) {
  RootParts& p = v.parts();
  p.side_panel = cx.app().insert_entity(SidePanel());
  cx.subscribe<SidePanelAsk>(p.side_panel, [](Velmoran& r, const ui::Entity<SidePanel>&, const SidePanelAsk& a,
                                              RootCx& c) { asked(r, a, c); })
      .detach();
  cx.observe(p.side_panel, [](Velmoran&, const ui::Entity<SidePanel>&, RootCx& c) { c.notify(); }).detach();
}

// What the panel's controls ask of the root and the other panes.
void SidePanelRoot::asked(Velmoran& v, const SidePanelAsk& asked, RootCx& cx) {
  namespace ask = thread::panel_ask;
  // At most one branch runs. Those that call another SidePanelRoot method leave the repaint to it,
  // while the resize and redraw branches notify here themselves.
  if (const auto* toggle = std::get_if<ask::ToggleSection>(&asked)) {
    toggle_panel_section(v, toggle->section, toggle->window, cx);
  } else if (const auto* open = std::get_if<ask::OpenThread>(&asked)) {
    open_thread(v, open->host, open->thread_id, cx);
  } else if (const auto* archive = std::get_if<ask::Archive>(&asked)) {
    cx.app().update(v.parts().lists, [&](ProjectLists& l, ui::Context<ProjectLists>& lc) {
      // The same kLineageOrigin is given to archive_dialog in render below. The two must agree, or
      // a request made from the panel would not match the dialog the panel draws.
      l.archive_thread(archive->host, archive->thread_id, archive->archive, kLineageOrigin, lc);
    });
  } else if (std::holds_alternative<ask::StartResize>(asked)) {
    // The press is claimed before the drag starts, as the title strip's hook also does. From here
    // the move hook's drag_divider follows the pointer and the release hook ends the drag.
    v.input_.claim_press();
    v.input_.start_resize(RootInput::DividerDrag::Log);
    cx.notify();
  } else if (const auto* enlarge = std::get_if<ask::EnlargeScreen>(&asked)) {
    set_screen_enlarged(v, enlarge->enlarged, enlarge->window, cx);
  } else if (std::holds_alternative<ask::Redraw>(asked)) {
    v.refresh_islands(cx);
    cx.notify();
  }
}

const SidePanel& SidePanelRoot::panel(const Velmoran& v, ui::App& app) { return app.read(v.parts().side_panel); }

// The answer depends on the open thread, the shared state and the room beside the sidebar. render
// sets that room each frame and toggle adjusts it, so a caller that changes the sidebar must
// update the room before asking.
bool SidePanelRoot::visible(const Velmoran& v, ui::App& app) {
  return panel(v, app).visible(ThreadRoot::pane(v.pane()), *v.shared_, v.input_.main_room());
}

ui::AnyElement SidePanelRoot::render(Velmoran& v, ui::Window&, RootCx& cx) {
  const ThreadPane* p = ThreadRoot::pane(v.pane());
  // The open pane may be null when the main pane is not a thread. The header is still drawn, but
  // the step log is added only for an open thread with a selected run.
  SidePanelParts parts{.open = p};
  const ThreadRoot& steps = cx.app().read(v.parts().thread_root);
  parts.header = steps.render_header(visible(v, cx.app()), cx.app());
  if (p && steps.selected_run(cx.app())) parts.step_log = steps.render_step_log(cx.app());
  // Captures the root by reference, so it may be called only while this render is running and must
  // not be kept by the panel.
  parts.archive_dialog = [&v](const std::string& host, const protocol::ThreadSummary& t) {
    return archive_dialog(lists_reach(v), host, t, kLineageOrigin);
  };
  return cx.app().update(v.parts().side_panel, [&](SidePanel& s, ui::Context<SidePanel>& sc) {
    return s.render(std::move(parts), *v.shared_, sc);
  });
}

void SidePanelRoute::on(Velmoran& v, const std::string& host, Msg::Screen& m, RootCx& cx) {
  const bool changed = cx.app().update(v.parts().side_panel, [&](SidePanel& s, auto&) {
    return s.on_screen_reply(ThreadRoot::pane(v.pane()), host, m);
  });
  // A reply that changes nothing the panel shows ends here, so repeated replies cost no redraw.
  if (!changed) return;
  v.refresh_islands(cx);
  cx.notify();
}

// Runs once in each root render. When the panel answers with a wait, a timer is started whose
// notify brings on another render, and so another call of this step; that is how requests continue
// while nothing else changes.
void SidePanelRoot::screen_request_step(Velmoran& v, ui::Window& window, RootCx& cx) {
  const auto wait = cx.app().update(v.parts().side_panel, [&](SidePanel& s, auto&) {
    return s.screen_request_step(ThreadRoot::pane(v.pane()), *v.shared_, v.input_.main_room(), window);
  });
  if (wait) screen_wake_task(*wait, cx.weak_entity(), cx.app());
}

void SidePanelRoot::screen_wake_task(std::chrono::milliseconds wait, ui::WeakEntity<Velmoran> root, ui::App& app) {
  ui::App* on = &app;
  on->foreground().timer(wait).then(on->foreground(), [on, root = std::move(root)] {
    (void)on->update(root, [](Velmoran& v, RootCx& c) {
      // The timer has fired, so the flag is cleared to let the next step arm a new one. The pane
      // may have changed while it ran, so both the pane and its screen are checked, and the flag
      // cleared belongs to whichever thread is open now.
      if (ThreadPane* open = ThreadRoot::pane(v.pane()); open && open->screen) open->screen->wake_armed = false;
      c.notify();
    });
  }).detach();
}

void SidePanelRoot::set_screen_enlarged(Velmoran& v, bool enlarged, ui::Window* window, RootCx& cx) {
  cx.app().update(v.parts().side_panel, [&](SidePanel& s, auto&) { s.set_screen_enlarged(enlarged); });
  // Only leaving the enlarged screen moves the focus, back to the composer. Enlarging leaves it
  // where it is.
  if (!enlarged) cx.app().read(v.parts().composer).focus(window);
  cx.notify();
}

void SidePanelRoot::set_hidden_panel_section(Velmoran& v, HiddenPanelSection section, RootCx& cx) {
  // The updates are nested so the panel can change its own state and the open thread's in one
  // step, with the cache at hand to keep the choice.
  cx.app().update(v.parts().thread, [&](OpenThread& t, auto&) {
    cx.app().update(v.parts().side_panel, [&](SidePanel& s, auto&) {
      s.hide_section(section, ThreadRoot::pane(v.pane()), t, *v.shared_->cache);
    });
  });
  v.refresh_islands(cx);
  cx.notify();
}

void SidePanelRoot::toggle_panel_section(Velmoran& v, HiddenPanelSection section, ui::Window* window, RootCx& cx) {
  const bool changed = cx.app().update(v.parts().thread, [&](OpenThread& t, auto&) {
    return cx.app().update(v.parts().side_panel, [&](SidePanel& s, auto&) {
      return s.toggle_panel_section(section, ThreadRoot::pane(v.pane()), t, *v.shared_->cache);
    });
  });
  // When the panel reports no change, nothing is redrawn and the composer does not take the focus.
  if (!changed) return;
  v.refresh_islands(cx);
  cx.notify();
  cx.app().read(v.parts().composer).focus(window);
}

// Each lookup passes null on: no open thread gives no host, and no host gives no summary. The
// second argument is then false, so a thread without a known row counts as not running.
std::optional<std::size_t> SidePanelRoot::default_log_item(const Velmoran& v) {
  const ThreadPane* p = ThreadRoot::pane(v.pane());
  const HostEntry* host = p ? v.shared_->find_host(p->host) : nullptr;
  const auto* summary = host ? host->threads.find_thread_row(p->thread_id) : nullptr;
  return SidePanel::default_log_item(p, summary && summary->running_since);
}

// Opens or closes the panel for the open thread. Closing always works; opening must first find
// room. With 700 of room, a sidebar of 240 and a panel needing 900, 700 fails but 940 fits, so the
// sidebar collapses. With 600 of room even 840 is too little, so a toast is shown and nothing
// changes.
void SidePanelRoot::toggle(Velmoran& v, ui::Window* window, RootCx& cx) {
  ThreadPane* p = ThreadRoot::pane(v.pane());
  if (!p) return;
  const bool shown = visible(v, cx.app());
  if (!shown) {
    // A window too narrow for it beside the transcript: the sidebar makes
    // room where that is enough, else the user learns why nothing opens.
    const std::optional<float> room = v.input_.main_room();
    const SidebarPane& sidebar = cx.app().read(v.parts().sidebar);
    const SidePanel& panel = cx.app().read(v.parts().side_panel);
    // A room that is not known yet skips the check, and the panel is toggled as if it fitted.
    if (room && !panel.fit(room)) {
      if (sidebar.collapsed() || !panel.fit(*room + sidebar.width())) {
        v.shared_->push_toast("The window is too narrow for the side panel; make it wider", std::nullopt, cx);
        return;
      }
      // Read before the collapse, while the sidebar still has the width that is about to be freed.
      const float width = sidebar.width();
      cx.app().update(v.parts().sidebar, [](SidebarPane& s, ui::Context<SidebarPane>& sc) { s.set_collapsed(true, sc); });
      // The next render works the room out anew, but the new value is needed before then by
      // anything that asks whether the panel fits.
      v.input_.set_main_room(*room + width);
    }
  }
  // A default log item is chosen only on opening; on closing there is none to show.
  const auto log_item = shown ? std::nullopt : default_log_item(v);
  cx.app().update(v.parts().thread, [&](OpenThread& t, auto&) {
    cx.app().update(v.parts().side_panel, [&](SidePanel& s, auto&) { s.toggle(*p, t, shown, log_item); });
  });
  cx.app().read(v.parts().composer).focus(window);
  v.refresh_islands(cx);
  cx.notify();
}

ui::AnyElement Velmoran::render(ui::Window& window, ui::Context<Velmoran>& cx) {
  RootInput::tick_perf(*this, window, cx);
  // Before the side panel's fit is asked below.
  const SidebarPane& sidebar = cx.app().read(parts_.sidebar);
  // The viewport is brought to unscaled units before the sidebar's width is taken off. A viewport
  // of 1400 at scale 1.25 is 1120; an open sidebar of 240 leaves 880, a collapsed one leaves all
  // 1120.
  input_.set_main_room(window.viewport_size().width / widgets::ui_scale() - (sidebar.collapsed() ? 0 : sidebar.width()));
  SidePanelRoot::screen_request_step(*this, window, cx);
  const auto region = [&](RegionKind kind) { return ui::AnyView(island(kind)); };
  // The frame refers to the root's members, so it is good only for this call. The four regions are
  // passed as views of their own, which lets refresh_islands redraw the main pane or side panel by
  // itself.
  return render_root(RootFrame{.shared = *shared_,
                               .input = input_,
                               .parts = parts_,
                               .focus = *focus_,
                               .hooks = view_hooks_,
                               .regions = {region(RegionKind::Sidebar), region(RegionKind::MainPane),
                                           region(RegionKind::SidePanel), region(RegionKind::PerfOverlay)},
                               .open = ThreadRoot::pane(*pane_),
                               .new_thread_form = std::holds_alternative<pane::NewThread>(*pane_),
                               .side_panel_visible = SidePanelRoot::visible(*this, cx.app())},
                     window, cx);
}

// An island holds no content and asks the root to draw its region. The region is begun with its
// kind and the menu now open before anything in it is built. If the root is gone the update fails
// and an empty div stands in.
ui::AnyElement Island::render(ui::Window& window, ui::Context<Island>& cx) {
  auto shown = cx.app().update(root_, [&](Velmoran& root, ui::Context<Velmoran>& rcx) {
    begin_region_render(static_cast<std::uint8_t>(kind_), root.shared().menus.open());
    return root.render_pane(kind_, window, rcx);
  });
  if (shown) return std::move(*shown);
  return ui::div();
}

// Draws one region for its island. The three kinds tested below each return, so the last line is
// reached for the performance overlay.
ui::AnyElement Velmoran::render_pane(RegionKind kind, ui::Window& window, ui::Context<Velmoran>& cx) {
  RootInput::tick_perf(*this, window, cx);
  if (kind == RegionKind::MainPane) {
    const perf::PerfSpan span = perf::perf_span("pane");
    // The rows painted last time are forgotten before new ones are drawn, so a selection cannot
    // land on rows that have since moved or gone. The side panel does the same for its own island.
    input_.selection()->forget_painted(input::kTranscriptIsland);
    if (ThreadPane* open = ThreadRoot::pane(*pane_);
        open && OpenThread::settle_pending_scroll(*open, window.element_bounds("transcript"))) {
      // The next frame draws this region again, though nothing else changed.
      window.on_next_frame([island = island(RegionKind::MainPane).id()](ui::Window&, ui::App& app) { app.notify(island); });
    }
    // Set on each draw and before the thread is rendered, so a change of theme, font or scale
    // reaches the rows in the same frame.
    cx.app().update(parts_.thread, [&](OpenThread& t, auto&) {
      t.set_visual_look(visual_look(widgets::current_theme(), shared_->settings.fonts.prose, shared_->settings.fonts.code,
                                    widgets::ui_scale()));
    });
    if (std::holds_alternative<pane::Thread>(*pane_)) return render_thread_pane(*this, window, cx);
    if (std::holds_alternative<pane::NewThread>(*pane_)) {
      // The reference points into ProjectLists and is used after that update has ended, so the
      // lists must not rebuild their groups until the form has been drawn.
      const ProjectGroups& groups = cx.app().update(
          parts_.lists, [](ProjectLists& l, ui::Context<ProjectLists>&) -> const ProjectGroups& { return l.groups(); });
      return cx.app().update(parts_.composer, [&](ComposerPane& c, ComposerCx& cc) {
        return c.render_new_thread_form(groups, window, cc);
      });
    }
    // Neither a thread nor the new-thread form is open, so the main pane shows one of the lists.
    const lists::ListsView view = lists_view(*this, cx.app());
    return cx.app().update(parts_.lists, [&](ProjectLists& l, ui::Context<ProjectLists>& lc) { return l.render(view, window, lc); });
  }
  if (kind == RegionKind::SidePanel) {
    const perf::PerfSpan span = perf::perf_span("side panel");
    input_.selection()->forget_painted(input::kSidePanelIsland);
    return SidePanelRoot::render(*this, window, cx);
  }
  if (kind == RegionKind::Sidebar) {
    const perf::PerfSpan span = perf::perf_span("sidebar");
    std::optional<ui::AnyElement> toast_history;
    // With no toasts recorded the optional stays empty, so the sidebar is handed no history at all
    // instead of an empty one.
    if (!shared_->toasts.entries().empty()) {
      toast_history = shell::render_toast_history(shared_, view_hooks_.open_toast_thread);
    }
    // The button shows for an update of the app itself or an offer from any host. The menu closure
    // captures this, so it must be called while the sidebar is being rendered and not stored.
    const UpdateButton update{.shown = !parts_.updates.app_update().none() || any_host_offer(shared_->hosts),
                              .waiting = parts_.updates.waiting(shared_->hosts),
                              .menu = [this, root = cx.weak_entity()] { return parts_.updates.render_menu(*shared_, root); }};
    const lists::ListsView view = lists_view(*this, cx.app());
    return cx.app().update(parts_.sidebar, [&](SidebarPane& s, ui::Context<SidebarPane>& sc) {
      return s.render(view, update, std::move(toast_history), window, sc);
    });
  }
  return input_.perf().render_overlay(shared_->settings.fonts.code);
}

namespace {

// The open thread's view kept, before its pane goes.
void remember_thread_view(const ui::Entity<OpenThread>& thread, const Pane& pane, ui::App& app) {
  // Panes other than a thread have no view to keep, so they pass through untouched.
  if (const ThreadPane* p = ThreadRoot::pane(pane)) {
    app.update(thread, [&](OpenThread& t, ui::Context<OpenThread>&) { t.remember_view(*p); });
  }
}

}  // namespace

// Swaps the main pane in three stages: settle what belongs to the old pane, replace it, then set
// up the new one. What leave_pane returns is carried over the swap to enter_pane. Anything that
// reads the old pane must stay above the assignment, because the old pane is gone after it.
void Velmoran::set_pane(Pane next, ui::Context<Velmoran>& cx) {
  const auto before =
      cx.app().update(parts_.composer, [&](ComposerPane& c, ComposerCx& cc) { return c.leave_pane(next, cc); });
  remember_thread_view(parts_.thread, *pane_, cx.app());
  // The rows the selection named belong to the pane that goes.
  input::clear_selection(*input_.selection());
  // A project's rename under way belongs to the page that goes; a thread's
  // stays open on its card.
  cx.app().update(parts_.lists, [](ProjectLists& l, ui::Context<ProjectLists>&) {
    if (auto& rename = l.state().rename; rename && std::holds_alternative<lists::rename::Group>(*rename)) rename.reset();
  });
  // The add-project dialog closes with the pane it was opened over.
  cx.app().update(parts_.add_project, [](AddProjectPane& a, ui::Context<AddProjectPane>& ac) { a.close_add_project(nullptr, ac); });
  // Must run while pane_ is still the outgoing thread; after the swap it would stop the preview of
  // the new one.
  cx.app().update(parts_.side_panel, [&](SidePanel& s, auto&) { s.stop_screen_preview(ThreadRoot::pane(*pane_)); });
  *pane_ = std::move(next);
  const ThreadPane* open = ThreadRoot::pane(*pane_);
  // A thread carries its own copied mark, and all other panes share root_copied. Switching the
  // current mark here keeps one from showing in another thread.
  shared_->copied = open ? open->copied : shared_->root_copied;
  cx.app().update(parts_.composer, [&](ComposerPane& c, ComposerCx& cc) { c.enter_pane(before, cc); });
  cx.notify();
}

// The one way the main pane changes from a list, a header or a host message.
void Velmoran::show_pane(Pane next, ui::Window* window, ui::Context<Velmoran>& cx) {
  // set_pane alone neither stores the pane nor moves the focus; this adds both and closes the
  // menu. A null window leaves the focus where it was.
  set_pane(std::move(next), cx);
  shared_->close_menu(cx);
  persist_pane();
  if (window) focus_->focus(*window);
  cx.notify();
}

void Velmoran::persist_pane() {
  const auto value = stored_pane_value(*pane_);
  // A pane with no stored form writes nothing, so the value kept from an earlier pane stays and
  // the next start opens that one.
  if (!value) return;
  // A failed write loses only where the next start opens.
  (void)shared_->cache->with([&](services::DesktopCache& c) { return c.kv_set("pane", *value); });
}

void Velmoran::restore_pane(std::string_view value, ui::Context<Velmoran>& cx) {
  // Parsing gives a thread to look up, a ready pane, or monostate, for which nothing is done.
  // Ready panes go through set_pane and not show_pane, so restoring does not write the value back
  // or take the focus.
  RestoredPane parsed = parse_pane_value(value);
  std::visit(
      [&](auto& restored) {
        using R = std::decay_t<decltype(restored)>;
        if constexpr (std::is_same_v<R, ThreadToOpen>) {
          const HostEntry* h = shared_->find_host(restored.host);
          // The thread is opened only if its host is still configured and its row is known.
          // Otherwise the current pane stays, and no error is shown.
          if (h && h->threads.find_thread_row(restored.thread_id)) open_thread(*this, restored.host, restored.thread_id, cx);
        } else if constexpr (!std::is_same_v<R, std::monostate>) {
          set_pane(std::move(restored), cx);
        }
      },
      parsed);
}

void Velmoran::refresh_islands(ui::Context<Velmoran>& cx) {
  // Notifying the root does not name these islands, so callers that change what they show call
  // this as well. The sidebar and the overlay are left out.
  for (auto kind : {RegionKind::MainPane, RegionKind::SidePanel}) {
    cx.app().notify(islands_[static_cast<std::size_t>(kind)].id());
  }
}

}  // namespace velmoran::desktop::app

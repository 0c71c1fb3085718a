// The root's side of the side panel: the hooks its controls call, its host
// messages, and what its choices do to the open thread, the other regions
// and the focus.

#include "desktop/app/root_handlers.hpp"
#include "desktop/app/root_input.hpp"

namespace velmoran::desktop::app {

const SidePanel& SidePanelRoot::panel(const Velmoran& v) { return v.side_panel_; }

bool SidePanelRoot::visible(const Velmoran& v) { return v.side_panel_.visible(v.thread_pane(), v.shared_, v.input_.main_room()); }

const std::shared_ptr<const SidePanelHooks>& SidePanelRoot::hooks(Velmoran& v, RootCx& cx) {
  if (const auto& made = v.side_panel_.hooks()) return made;
  auto root = cx.weak_entity();
  const auto on_root = [root](ui::App& app, const auto& f) {
    (void)app.update(root, [&](Velmoran& v, RootCx& c) { f(v, c); });
  };
  v.side_panel_.set_hooks(SidePanelHooks{
      .toggle_section =
          [on_root](HiddenPanelSection section, ui::Window& w, ui::App& app) {
            on_root(app, [&](Velmoran& v, RootCx& c) { toggle_section(v, section, &w, c); });
          },
      .open_thread =
          [on_root](const std::string& host, const std::string& thread_id, ui::App& app) {
            on_root(app, [&](Velmoran& v, RootCx& c) { v.open_thread(host, thread_id, c); });
          },
      .archive =
          [on_root](const std::string& host, const std::string& thread_id, bool archive, ui::App& app) {
            on_root(app, [&](Velmoran& v, RootCx& c) {
              project_lists_of(v).archive_thread(v.shared(), host, thread_id, archive, kLineageOrigin, c);
            });
          },
      .toggle_fold =
          [on_root](const std::string& parent_id, ui::App& app) {
            on_root(app, [&](Velmoran& v, RootCx& c) {
              v.side_panel_.toggle_archived_group(parent_id);
              v.refresh_islands(c);
              c.notify();
            });
          },
      .start_resize =
          [on_root](ui::App& app) {
            on_root(app, [](Velmoran& v, RootCx& c) {
              v.input_.claim_press();
              v.input_.start_resize(RootInput::Resize::SidePanel);
              c.notify();
            });
          },
      .enlarge_screen =
          [on_root](bool enlarged, ui::Window& w, ui::App& app) {
            on_root(app, [&](Velmoran& v, RootCx& c) { set_screen_enlarged(v, enlarged, &w, c); });
          },
  });
  return v.side_panel_.hooks();
}

ui::AnyElement SidePanelRoot::render(Velmoran& v, ui::Window& window, RootCx& cx) {
  const ThreadPane* p = v.thread_pane();
  SidePanelParts parts{.open = p};
  parts.header = v.render_thread_header(window, cx);
  if (p && v.selected_run()) parts.step_log = v.render_step_log(window, cx);
  auto root = cx.weak_entity();
  parts.archive_dialog = [&v, root](const std::string& host, const protocol::ThreadSummary& t) {
    return archive_dialog(v.shared_, host, t, kLineageOrigin, root);
  };
  return v.side_panel_.render(std::move(parts), v.shared_, hooks(v, cx));
}

void SidePanelRoute::on(Velmoran& v, const std::string& host, Msg::Screen& m, RootCx& cx) {
  if (!v.side_panel_.on_screen_reply(v.open_pane(), host, m)) return;
  v.refresh_islands(cx);
  cx.notify();
}

void SidePanelRoot::screen_request_step(Velmoran& v, ui::Window& window, RootCx& cx) {
  const auto wait = v.side_panel_.screen_request_step(v.open_pane(), v.shared_, window);
  if (!wait) return;
  ui::App* app = &cx.app();
  app->foreground().timer(*wait).then(app->foreground(), [app, root = cx.weak_entity()] {
    (void)app->update(root, [](Velmoran& v, RootCx& c) {
      if (ThreadPane* open = v.open_pane(); open && open->screen) open->screen->wake_armed = false;
      c.notify();
    });
  }).detach();
}

void SidePanelRoot::set_screen_enlarged(Velmoran& v, bool enlarged, ui::Window* window, RootCx& cx) {
  v.side_panel_.set_screen_enlarged(enlarged);
  if (!enlarged) v.focus_composer(window);
  cx.notify();
}

void SidePanelRoot::set_hidden_section(Velmoran& v, HiddenPanelSection section, RootCx& cx) {
  v.side_panel_.set_hidden_section(section, *v.shared_.cache);
  if (section == HiddenPanelSection::Log) {
    v.remember_thread_view();
    if (ThreadPane* p = v.open_pane()) p->expanded_run.reset();
  }
  v.refresh_islands(cx);
  cx.notify();
}

void SidePanelRoot::toggle_section(Velmoran& v, HiddenPanelSection section, ui::Window* window, RootCx& cx) {
  const auto next = toggled_section(v.side_panel_.hidden_section(), section);
  if (!next) return;
  if (ThreadPane* p = v.open_pane()) p->panel = PanelOverride::Shown;
  set_hidden_section(v, *next, cx);
  v.focus_composer(window);
}

std::optional<std::size_t> SidePanelRoot::default_log_item(const Velmoran& v) {
  if (auto live = v.live_run()) return live->index;
  const ThreadPane* p = v.thread_pane();
  if (!p) return std::nullopt;
  const auto& rows = p->transcript.rows;
  for (std::size_t i = rows.size(); i-- > 0;) {
    if (std::holds_alternative<row::Run>(rows[i])) return i;
  }
  return std::nullopt;
}

void SidePanelRoot::toggle(Velmoran& v, ui::Window* window, RootCx& cx) {
  ThreadPane* p = v.open_pane();
  if (!p) return;
  if (visible(v)) {
    v.remember_thread_view();
    p->panel = PanelOverride::Hidden;
    p->expanded_run.reset();
    v.side_panel_.set_open(false);
  } else {
    p->panel = PanelOverride::Shown;
    v.side_panel_.set_open(true);
    if (auto item = default_log_item(v)) p->expanded_run = item;
  }
  v.focus_composer(window);
  v.refresh_islands(cx);
  cx.notify();
}

}  // namespace velmoran::desktop::app

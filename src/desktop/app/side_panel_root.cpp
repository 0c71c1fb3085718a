// The root's side of the side panel: the hooks its controls call, its host
// messages, and what its choices do to the open thread, the other regions
// and the focus.

#include "desktop/app/root_handlers.hpp"

namespace velmoran::desktop::app {

bool Velmoran::side_panel_visible() const { return side_panel_.visible(thread_pane(), shared_, main_room_); }

const std::shared_ptr<const SidePanelHooks>& Velmoran::panel_hooks(ui::Context<Velmoran>& cx) {
  if (panel_hooks_) return panel_hooks_;
  auto root = cx.weak_entity();
  const auto on_root = [root](ui::App& app, const auto& f) {
    (void)app.update(root, [&](Velmoran& v, ui::Context<Velmoran>& c) { f(v, c); });
  };
  panel_hooks_ = std::make_shared<const SidePanelHooks>(SidePanelHooks{
      .toggle_section =
          [on_root](HiddenPanelSection section, ui::Window& w, ui::App& app) {
            on_root(app, [&](Velmoran& v, ui::Context<Velmoran>& c) { v.toggle_panel_section(section, &w, c); });
          },
      .open_thread =
          [on_root](const std::string& host, const std::string& thread_id, ui::App& app) {
            on_root(app, [&](Velmoran& v, ui::Context<Velmoran>& c) { v.open_thread(host, thread_id, c); });
          },
      .archive =
          [on_root](const std::string& host, const std::string& thread_id, bool archive, ui::App& app) {
            on_root(app, [&](Velmoran& v, ui::Context<Velmoran>& c) {
              project_lists_of(v).archive_thread(v.shared(), host, thread_id, archive, kLineageOrigin, c);
            });
          },
      .toggle_fold =
          [on_root](const std::string& parent_id, ui::App& app) {
            on_root(app, [&](Velmoran& v, ui::Context<Velmoran>& c) {
              v.side_panel_.toggle_archived_group(parent_id);
              v.refresh_islands(c);
              c.notify();
            });
          },
      .start_resize =
          [on_root](ui::App& app) {
            on_root(app, [](Velmoran& v, ui::Context<Velmoran>& c) {
              v.claim_press();
              v.start_resize(Resize::SidePanel);
              c.notify();
            });
          },
      .enlarge_screen =
          [on_root](bool enlarged, ui::Window& w, ui::App& app) {
            on_root(app, [&](Velmoran& v, ui::Context<Velmoran>& c) { v.set_screen_enlarged(enlarged, &w, c); });
          },
  });
  return panel_hooks_;
}

ui::AnyElement Velmoran::render_side_panel(ui::Window& window, ui::Context<Velmoran>& cx) {
  const ThreadPane* p = thread_pane();
  SidePanelParts parts{.open = p};
  parts.header = render_thread_header(window, cx);
  if (p && selected_run()) parts.step_log = render_step_log(window, cx);
  auto root = cx.weak_entity();
  parts.archive_dialog = [this, root](const std::string& host, const protocol::ThreadSummary& t) {
    return archive_dialog(shared_, host, t, kLineageOrigin, root);
  };
  return side_panel_.render(std::move(parts), shared_, panel_hooks(cx));
}

void SidePanelRoute::on(Velmoran& v, const std::string& host, Msg::Screen& m, RootCx& cx) {
  if (!v.side_panel_.on_screen_reply(v.open_pane(), host, m)) return;
  v.refresh_islands(cx);
  cx.notify();
}

void Velmoran::screen_request_step(ui::Window& window, ui::Context<Velmoran>& cx) {
  const auto wait = side_panel_.screen_request_step(open_pane(), shared_, window);
  if (!wait) return;
  ui::App* app = &cx.app();
  app->foreground().timer(*wait).then(app->foreground(), [app, root = cx.weak_entity()] {
    (void)app->update(root, [](Velmoran& v, ui::Context<Velmoran>& c) {
      if (ThreadPane* open = v.open_pane(); open && open->screen) open->screen->wake_armed = false;
      c.notify();
    });
  }).detach();
}

void Velmoran::set_screen_enlarged(bool enlarged, ui::Window* window, ui::Context<Velmoran>& cx) {
  side_panel_.set_screen_enlarged(enlarged);
  if (!enlarged) focus_composer(window);
  cx.notify();
}

void Velmoran::set_hidden_panel_section(HiddenPanelSection section, ui::Context<Velmoran>& cx) {
  side_panel_.set_hidden_section(section, *shared_.cache);
  if (section == HiddenPanelSection::Log) {
    remember_thread_view();
    if (ThreadPane* p = open_pane()) p->expanded_run.reset();
  }
  refresh_islands(cx);
  cx.notify();
}

void Velmoran::toggle_panel_section(HiddenPanelSection section, ui::Window* window, ui::Context<Velmoran>& cx) {
  const auto next = toggled_section(side_panel_.hidden_section(), section);
  if (!next) return;
  if (ThreadPane* p = open_pane()) p->panel = PanelOverride::Shown;
  set_hidden_panel_section(*next, cx);
  focus_composer(window);
}

std::optional<std::size_t> Velmoran::default_log_item() const {
  if (auto live = live_run()) return live->index;
  const ThreadPane* p = thread_pane();
  if (!p) return std::nullopt;
  const auto& rows = p->transcript.rows;
  for (std::size_t i = rows.size(); i-- > 0;) {
    if (std::holds_alternative<row::Run>(rows[i])) return i;
  }
  return std::nullopt;
}

void Velmoran::toggle_side_panel(ui::Window* window, ui::Context<Velmoran>& cx) {
  ThreadPane* p = open_pane();
  if (!p) return;
  if (side_panel_visible()) {
    remember_thread_view();
    p->panel = PanelOverride::Hidden;
    p->expanded_run.reset();
    side_panel_.set_open(false);
  } else {
    p->panel = PanelOverride::Shown;
    side_panel_.set_open(true);
    if (auto item = default_log_item()) p->expanded_run = item;
  }
  focus_composer(window);
  refresh_islands(cx);
  cx.notify();
}

}  // namespace velmoran::desktop::app

// What Escape closes, in one order, and how a modal closes: by Escape, by
// a release on its backdrop, and with everything that lives in it.

#include "base/log.hpp"
#include "desktop/app/velmoran.hpp"

namespace velmoran::desktop::app {

void Velmoran::restore_focus(ui::Window* window) {
  if (!window) return;
  const bool list_pane = std::holds_alternative<pane::Inbox>(pane_) || std::holds_alternative<pane::Workpool>(pane_) ||
                         std::holds_alternative<pane::Project>(pane_) || std::holds_alternative<pane::Projects>(pane_);
  if (list_pane || !composer_.input()) focus_->focus(*window);
  else focus_composer(window);
}

void Velmoran::observe_window_refocus(ui::Window& window, ui::Context<Velmoran>& cx) {
  window.observe_window_activation([self = cx.weak_entity()](ui::Window& w, ui::App& a) {
          (void)a.update(self, [&](Velmoran& v, ui::Context<Velmoran>&) {
            if (w.focus_path().empty()) v.focus_->focus(w);
          });
        }).detach();
}

void Velmoran::on_dismiss(ui::Window* window, ui::Context<Velmoran>& cx) {
  if (thread_.preview()) {
    set_preview(nullptr, cx);
    return focus_composer(window);
  }
  if (side_panel_.screen_enlarged()) return set_screen_enlarged(false, window, cx);
  if (shared_.menus.open()) return shared_.close_menu(cx);
  if (add_project_.shown() && !first_run_.shown()) return add_project_.close(shared_, lists_, window, cx);
  if (first_run_.shown() && !first_run_.state()->pending) return;  // the first run ends by its own controls
  if (shared_.modal == Modal::Settings) {
    const std::uint8_t tab = settings_.tab();
    if (tab == static_cast<std::uint8_t>(SettingsTab::Hosts) && settings_.hosts().form())
      return cancel_host_form(*this, window, cx);
    if (tab == static_cast<std::uint8_t>(SettingsTab::McpServers) && settings_.mcp().cancel_form(cx)) {
      return restore_focus(window);
    }
  }
  if (shared_.modal) return close_modal(window, cx);
  if (lists_.state().rename) {
    lists_.drop_rename(cx);
    if (window) focus_->focus(*window);
    return;
  }
  if (composer_.cancel_edit(*this, window, cx)) return;
  if (input::clear_selection(*selection_)) return cx.notify();
  if (std::holds_alternative<pane::Projects>(pane_)) {
    set_pane(pane::Inbox{}, cx);
    if (auto stored = shared_.cache->with([](services::DesktopCache& c) { return c.kv_get("pane"); })) {
      restore_pane(*stored, cx);
      persist_pane();
    }
    return;
  }
  if (window) focus_->focus(*window);
}

void Velmoran::close_modal(ui::Window* window, ui::Context<Velmoran>& cx) {
  shared_.modal.reset();
  settings_.set_tab(0);
  usage_.state().hover.reset();
  shared_.menus.close();
  settings_.close_page(shared_, cx);
  input::clear_selection(*selection_);
  restore_focus(window);
  cx.notify();
}

void Velmoran::backdrop_release(ui::Window* window, ui::Context<Velmoran>& cx) {
  if (shared_.menus.just_dismissed()) return;
  close_modal(window, cx);
}

void Velmoran::menu_outside_press(ui::Context<Velmoran>& cx) {
  shared_.menus.outside_press();
  cx.notify();
}

void Velmoran::open_new_thread_after_setup(bool open_form, ui::Window* window, ui::Context<Velmoran>& cx) {
  if (open_form) {
    std::optional<ThreadTarget> target = composer_.form().read_last_target(*shared_.cache);
    const auto listed = [&](const ThreadTarget& t) {
      const HostEntry* h = find_host(t.host);
      return h && std::ranges::find(h->projects, t.project, &protocol::Project::id) != h->projects.end();
    };
    if (!target || !listed(*target)) {
      target.reset();
      std::optional<std::int64_t> newest;
      for (const auto& h : shared_.hosts) {
        for (const auto& p : h.projects) {
          if (!newest || p.created_at >= *newest) {
            newest = p.created_at;
            target = ThreadTarget{h.name, p.id};
          }
        }
      }
    }
    open_new_thread_pane(std::move(target), window, cx);
  } else if (window) {
    focus_->focus(*window);
  }
  cx.notify();
}

}  // namespace velmoran::desktop::app

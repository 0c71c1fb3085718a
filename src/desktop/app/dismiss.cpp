// What Escape closes, in one order, and how a modal closes: by Escape, by
// a release on its backdrop, and with everything that lives in it.

#include "base/log.hpp"
#include "desktop/app/dismiss.hpp"
#include "desktop/app/thread_root.hpp"
#include "desktop/app/velmoran.hpp"

namespace velmoran::desktop::app {

// Does nothing without a window. The main focus also takes over when the pane is not a list but
// the composer has no input to focus.
void Dismiss::restore_focus(Velmoran& v, ui::Window* window) {
  if (!window) return;
  const bool list_pane = std::holds_alternative<pane::Inbox>(v.pane_) || std::holds_alternative<pane::Workpool>(v.pane_) ||
                         std::holds_alternative<pane::Project>(v.pane_) || std::holds_alternative<pane::Projects>(v.pane_);
  if (list_pane || !v.composer_.input()) v.focus_->focus(*window);
  else composer_pane_of(v).focus(window);
}

// Focus is set only when the window's focus path is empty, so an element that already holds it
// keeps it. The callback holds a weak handle to the root, not an owning one.
void Velmoran::observe_window_refocus(ui::Window& window, ui::Context<Velmoran>& cx) {
  window.observe_window_activation([self = cx.weak_entity()](ui::Window& w, ui::App& a) {
          (void)a.update(self, [&](Velmoran& v, ui::Context<Velmoran>&) {
            if (w.focus_path().empty()) v.focus_->focus(w);
          });
        }).detach();
}

// Each step returns once it has closed something, so one press peels off one layer. With a preview
// showing over a modal, the first press drops the preview and the second reaches the modal. Moving
// a step changes which layer wins.
void Dismiss::escape(Velmoran& v, ui::Window* window, ui::Context<Velmoran>& cx) {
  if (v.thread_.preview()) {
    ThreadRoot::set_preview(v, nullptr, cx);
    return composer_pane_of(v).focus(window);
  }
  if (v.side_panel_.screen_enlarged()) return SidePanelRoot::set_screen_enlarged(v, false, window, cx);
  if (v.shared_.menus.open()) return v.shared_.close_menu(cx);
  if (v.add_project_.shown() && !v.first_run_.shown()) return v.add_project_.close(v.shared_, v.lists_, window, cx);
  if (v.first_run_.shown() && !v.first_run_.state()->pending) return;  // the first run ends by its own controls
  if (v.shared_.modal == Modal::Settings) {
    const std::uint8_t tab = v.settings_.tab();
    if (tab == static_cast<std::uint8_t>(SettingsTab::Hosts) && v.settings_.hosts().form())
      return cancel_host_form(*v.settings_.hooks(), v, window, cx);
    // A false result means no form was cancelled here, and control falls through to closing the
    // whole modal.
    if (tab == static_cast<std::uint8_t>(SettingsTab::McpServers) && v.settings_.mcp().cancel_form(cx)) {
      return restore_focus(v, window);
    }
  }
  if (v.shared_.modal) return close_modal(v, window, cx);
  if (v.lists_.state().rename) {
    v.lists_.drop_rename(cx);
    if (window) v.focus_->focus(*window);
    return;
  }
  if (v.composer_.cancel_edit(v, window, cx)) return;
  if (input::clear_selection(*v.input_.selection())) return cx.notify();
  if (std::holds_alternative<pane::Projects>(v.pane_)) {
    // Inbox is set first, so it is the pane that stays when the cache holds no stored one.
    v.set_pane(pane::Inbox{}, cx);
    if (auto stored = v.shared_.cache->with([](services::DesktopCache& c) { return c.kv_get("pane"); })) {
      v.restore_pane(*stored, cx);
      v.persist_pane();
    }
    return;
  }
  if (window) v.focus_->focus(*window);
}

// Clears the modal's state before moving the focus. Settings goes back to tab 0, so a later
// opening does not inherit the tab left here.
void Dismiss::close_modal(Velmoran& v, ui::Window* window, ui::Context<Velmoran>& cx) {
  v.shared_.modal.reset();
  v.settings_.set_tab(0);
  v.usage_.state().hover.reset();
  v.shared_.menus.close();
  v.settings_.close_page(v.shared_, cx);
  input::clear_selection(*v.input_.selection());
  restore_focus(v, window);
  cx.notify();
}

void Dismiss::backdrop_release(Velmoran& v, ui::Window* window, ui::Context<Velmoran>& cx) {
  // A release that belongs to dismissing a menu leaves the modal open.
  if (v.shared_.menus.just_dismissed()) return;
  close_modal(v, window, cx);
}

}  // namespace velmoran::desktop::app

// The root's handlers of the window's actions: new thread, the composer's
// focus, "[" and "]" (typed into a focused input, else the sidebar and the
// side panel), quit, text size, copy, the Escape ladder and app links.

#include "desktop/app/link_menu.hpp"
#include "desktop/app/root_handlers.hpp"
#include "desktop/input/key_bindings.hpp"
#include "desktop/input/select.hpp"

namespace velmoran::desktop::app {
namespace {

// f(Velmoran&, const A&, ui::Window&, ui::Context<Velmoran>&) as the handler of action A.
template <class A, class F>
void on_root_action(ui::Div& root, ui::WeakEntity<Velmoran> self, F f) {
  root.on_action<A>([self = std::move(self), f = std::move(f)](const A& action, ui::Window& w, ui::App& a) {
    (void)a.update(self, [&](Velmoran& v, ui::Context<Velmoran>& c) { f(v, action, w, c); });
  });
}

}  // namespace

void Velmoran::attach_root_actions(ui::Div& root, ui::Context<Velmoran>& cx) {
  auto self = cx.weak_entity();
  on_root_action<input::NewThread>(root, self, [](Velmoran& v, auto&, ui::Window& w, auto& c) { v.new_thread_key(&w, c); });
  on_root_action<input::FocusComposer>(root, self,
                                       [](Velmoran& v, auto&, ui::Window& w, auto& c) { v.focus_composer_key(&w, c); });
  on_root_action<input::ToggleSidebar>(root, self, [](Velmoran& v, auto&, ui::Window& w, auto& c) {
    if (v.type_into_focused("[", w, c) || v.first_run().shown()) return;
    sidebar_of(v).set_collapsed(!sidebar_of(v).collapsed(), c);
  });
  on_root_action<input::ToggleLog>(root, self, [](Velmoran& v, auto&, ui::Window& w, auto& c) { v.toggle_log(w, c); });
  // Through the application's quit, so every quit handler runs.
  root.on_action<input::Quit>([](const input::Quit&, ui::Window&, ui::App& a) { a.quit(); });
  on_root_action<input::Copy>(root, self, [](Velmoran& v, auto&, ui::Window& w, ui::Context<Velmoran>& c) {
    if (std::string text = v.selected_text(w, c); !text.empty()) c.app().write_to_clipboard(text);
  });
  on_root_action<input::Dismiss>(root, self, [](Velmoran& v, auto&, ui::Window& w, auto& c) { v.on_dismiss(&w, c); });
  on_root_action<input::TextBigger>(
      root, self, [](Velmoran& v, auto&, ui::Window&, auto& c) { v.settings_.step_text_size(v.shared_, true, c); });
  on_root_action<input::TextSmaller>(
      root, self, [](Velmoran& v, auto&, ui::Window&, auto& c) { v.settings_.step_text_size(v.shared_, false, c); });
  on_root_action<input::TextReset>(
      root, self, [](Velmoran& v, auto&, ui::Window&, auto& c) { v.settings_.set_text_size(v.shared_, 13, c); });
  on_root_action<input::OnboardingContinue>(
      root, self, [](Velmoran& v, auto&, ui::Window& w, auto& c) { v.continue_onboarding(&w, c); });
  on_root_action<input::TogglePerformance>(root, self,
                                           [](Velmoran& v, auto&, ui::Window&, auto& c) { v.toggle_performance(c); });
  on_root_action<input::OpenAppLink>(
      root, self, [](Velmoran& v, const input::OpenAppLink& a, ui::Window&, auto& c) { v.open_app_link(a.target, c); });
  on_root_action<input::LinkMenu>(root, self, [](Velmoran& v, const input::LinkMenu& a, ui::Window&, auto& c) {
    v.open_link_menu(a.target, a.position, c);
  });
}

void Velmoran::new_thread_key(ui::Window* window, ui::Context<Velmoran>& cx) {
  if (add_project_.shown() || shared_.modal || first_run_.shown()) return;
  input::clear_selection(*selection_);
  open_new_thread_pane(std::nullopt, window, cx);
}

void Velmoran::focus_composer_key(ui::Window* window, ui::Context<Velmoran>& cx) {
  const bool has_composer = std::holds_alternative<pane::Thread>(pane_) || std::holds_alternative<pane::NewThread>(pane_);
  if (!has_composer || thread_.preview() || side_panel_.screen_enlarged() || shared_.menus.open() || add_project_.shown() ||
      first_run_.shown() || shared_.modal || lists_.state().rename) {
    return;
  }
  focus_composer(window);
  cx.notify();
}

bool Velmoran::type_into_focused(std::string_view text, ui::Window& window, ui::Context<Velmoran>& cx) {
  ui::InputHandler& input = window.input_handler();
  if (!input.selected_text_range()) return false;
  // An empty composer leaves the key to the panels.
  if (composer_.focused(window) && cx.app().read(*composer_.input()).text().empty()) {
    return false;
  }
  input.replace_text_in_range(std::nullopt, text);
  return true;
}

void Velmoran::toggle_log(ui::Window& window, ui::Context<Velmoran>& cx) {
  if (type_into_focused("]", window, cx) || first_run_.shown()) return;
  toggle_side_panel(nullptr, cx);
}

void Velmoran::open_link_menu(const std::string& link, ui::Point at, ui::Context<Velmoran>& cx) {
  std::optional<std::string> cwd;
  if (const ThreadPane* p = thread_pane()) {
    if (const HostEntry* h = find_host(p->host)) {
      if (const auto* t = h->threads.find(p->thread_id)) cwd = t->cwd;
    }
  }
  app::open_link_menu(shared_, link, cwd, at, cx);
}

}  // namespace velmoran::desktop::app

// The root's handlers of the window's actions: new thread, the composer's
// focus, "[" and "]" (typed into a focused input, else the sidebar and the
// side panel), quit, text size, copy, the Escape ladder and app links.

#include "desktop/app/dismiss.hpp"
#include "desktop/thread/link_menu.hpp"
#include "desktop/app/root_handlers.hpp"
#include "desktop/app/root_input.hpp"
#include "desktop/app/thread_root.hpp"
#include "desktop/input/key_bindings.hpp"
#include "desktop/input/select.hpp"

namespace velmoran::desktop::app {
namespace {

// f(Velmoran&, const A&, ui::Window&, ui::Context<Velmoran>&) as the handler of action A.
template <class A, class F>
void on_root_action(ui::Div& root, ui::WeakEntity<Velmoran> self, F f) {
  // The handler holds a weak handle, so an element with handlers does not keep the root model
  // alive. The result of the update is dropped.
  root.on_action<A>([self = std::move(self), f = std::move(f)](const A& action, ui::Window& w, ui::App& a) {
    (void)a.update(self, [&](Velmoran& v, ui::Context<Velmoran>& c) { f(v, action, w, c); });
  });
}

}  // namespace

void RootInput::attach_actions(ui::Div& root, RootCx& cx) {
  auto self = cx.weak_entity();
  on_root_action<input::NewThread>(root, self, [](Velmoran& v, auto&, ui::Window& w, auto& c) { new_thread_key(v, &w, c); });
  on_root_action<input::FocusComposer>(root, self,
                                       [](Velmoran& v, auto&, ui::Window& w, auto& c) { focus_composer_key(v, &w, c); });
  on_root_action<input::ToggleSidebar>(root, self, [](Velmoran& v, auto&, ui::Window& w, auto& c) {
    // Typing is tried first, so "[" still reaches a focused input while the first run shows; only
    // folding the sidebar is held back then.
    if (type_into_focused(v, "[", w, c) || v.first_run_.shown()) return;
    sidebar_of(v).set_collapsed(!sidebar_of(v).collapsed(), c);
  });
  on_root_action<input::ToggleLog>(root, self, [](Velmoran& v, auto&, ui::Window& w, auto& c) { toggle_log(v, w, c); });
  // Through the application's quit, so every quit handler runs.
  root.on_action<input::Quit>([](const input::Quit&, ui::Window&, ui::App& a) { a.quit(); });
  on_root_action<input::Copy>(root, self, [](Velmoran& v, auto&, ui::Window& w, ui::Context<Velmoran>& c) {
    // With nothing selected the clipboard keeps what it had.
    if (std::string text = selected_text(v, w, c); !text.empty()) c.app().write_to_clipboard(text);
  });
  on_root_action<input::Dismiss>(root, self, [](Velmoran& v, auto&, ui::Window& w, auto& c) { Dismiss::escape(v, &w, c); });
  on_root_action<input::TextBigger>(
      root, self, [](Velmoran& v, auto&, ui::Window&, auto& c) { v.settings_.step_text_size(v.shared_, true, c); });
  on_root_action<input::TextSmaller>(
      root, self, [](Velmoran& v, auto&, ui::Window&, auto& c) { v.settings_.step_text_size(v.shared_, false, c); });
  on_root_action<input::TextReset>(
      root, self, [](Velmoran& v, auto&, ui::Window&, auto& c) { v.settings_.set_text_size(v.shared_, 13, c); });
  on_root_action<input::OnboardingContinue>(
      root, self, [](Velmoran& v, auto&, ui::Window& w, auto& c) { FirstRunSteps::next(v, &w, c); });
  on_root_action<input::TogglePerformance>(root, self, [](Velmoran& v, auto&, ui::Window&, auto& c) {
    // The overlay's switch gets no context, so the redraw has to be asked for here.
    v.input_.perf_.toggle_overlay();
    c.notify();
  });
  on_root_action<input::OpenAppLink>(
      root, self, [](Velmoran& v, const input::OpenAppLink& a, ui::Window&, auto& c) { ThreadRoot::open_app_link(v, a.target, c); });
  on_root_action<input::LinkMenu>(root, self, [](Velmoran& v, const input::LinkMenu& a, ui::Window&, auto& c) {
    ThreadRoot::open_link_menu(v, a.target, a.position, c);
  });
}

void RootInput::new_thread_key(Velmoran& v, ui::Window* window, RootCx& cx) {
  // Does nothing while the add-project view, a modal or the first run shows, so the pane beneath
  // them does not change.
  if (v.add_project_.shown() || v.shared_.modal || v.first_run_.shown()) return;
  input::clear_selection(*v.input_.selection_);
  composer_pane_of(v).open_new_thread(v, std::nullopt, window, cx);
}

void RootInput::focus_composer_key(Velmoran& v, ui::Window* window, RootCx& cx) {
  // Only these two panes have a composer to focus.
  const bool has_composer = std::holds_alternative<pane::Thread>(v.pane_) || std::holds_alternative<pane::NewThread>(v.pane_);
  // Each of these covers the composer or needs the keyboard itself. With a rename under way, for
  // example, moving the focus would take it from the name being typed.
  if (!has_composer || v.thread_.preview() || v.side_panel_.screen_enlarged() || v.shared_.menus.open() || v.add_project_.shown() ||
      v.first_run_.shown() || v.shared_.modal || v.lists_.state().rename) {
    return;
  }
  composer_pane_of(v).focus(window);
  cx.notify();
}

// Offers a panel key to the focused input as text. True means that it was typed and the caller
// must leave its panel alone; false means that the key is the panel's. With "a" in the focused
// composer, "[" is inserted and the sidebar stays; with an empty composer nothing is inserted and
// the sidebar folds or unfolds.
bool RootInput::type_into_focused(Velmoran& v, std::string_view text, ui::Window& window, RootCx& cx) {
  ui::InputHandler& input = window.input_handler();
  // No selection range means that no text input has the focus.
  if (!input.selected_text_range()) return false;
  // An empty composer leaves the key to the panels.
  if (v.composer_.focused(window) && cx.app().read(*v.composer_.input()).text().empty()) {
    // This exception is for the composer alone: other focused inputs take the character even when
    // empty.
    return false;
  }
  input.replace_text_in_range(std::nullopt, text);
  return true;
}

void RootInput::toggle_log(Velmoran& v, ui::Window& window, RootCx& cx) {
  // As with "[", the text comes first, and the first run blocks only the side panel.
  if (type_into_focused(v, "]", window, cx) || v.first_run_.shown()) return;
  SidePanelRoot::toggle(v, nullptr, cx);
}

}  // namespace velmoran::desktop::app

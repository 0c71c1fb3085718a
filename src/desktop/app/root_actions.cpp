// The root's handlers of the window's actions: new thread, the composer's
// focus, "[" and "]" (typed into a focused input, else the sidebar and the
// side panel), quit, text size, copy, the Escape ladder and app links.

#include <filesystem>

#include "desktop/app/root_handlers.hpp"
#include "desktop/input/key_bindings.hpp"
#include "desktop/input/select.hpp"

namespace velmoran::desktop::app {
namespace {

constexpr std::string_view kImageLink = "velmoran://image/", kThreadLink = "velmoran://thread/";

// f(Velmoran&, const A&, ui::Window&, ui::Context<Velmoran>&) as the handler of action A.
template <class A, class F>
void on_root_action(ui::Div& root, ui::WeakEntity<Velmoran> self, F f) {
  root.on_action<A>([self = std::move(self), f = std::move(f)](const A& action, ui::Window& w, ui::App& a) {
    (void)a.update(self, [&](Velmoran& v, ui::Context<Velmoran>& c) { f(v, action, w, c); });
  });
}

// A path link's file: relative paths are the thread's directory's.
std::optional<std::string> resolve_path_link(std::string_view link, const protocol::ThreadSummary* thread) {
  if (link.starts_with("file://")) link.remove_prefix(7);
  if (link.empty()) return std::nullopt;
  std::filesystem::path path(link);
  if (path.is_relative()) {
    if (!thread) return std::nullopt;
    const std::string& dir = thread->workspace ? *thread->workspace : thread->cwd;
    if (dir.empty()) return std::nullopt;
    path = std::filesystem::path(dir) / path;
  }
  return path.lexically_normal().string();
}

}  // namespace

void Velmoran::attach_root_actions(ui::Div& root, ui::Context<Velmoran>& cx) {
  auto self = cx.weak_entity();
  on_root_action<input::NewThread>(root, self, [](Velmoran& v, auto&, ui::Window& w, auto& c) { v.new_thread_key(&w, c); });
  on_root_action<input::FocusComposer>(root, self,
                                       [](Velmoran& v, auto&, ui::Window& w, auto& c) { v.focus_composer_key(&w, c); });
  on_root_action<input::ToggleSidebar>(root, self, [](Velmoran& v, auto&, ui::Window& w, auto& c) { v.toggle_sidebar(w, c); });
  on_root_action<input::ToggleLog>(root, self, [](Velmoran& v, auto&, ui::Window& w, auto& c) { v.toggle_log(w, c); });
  // Through the application's quit, so every quit handler runs.
  root.on_action<input::Quit>([](const input::Quit&, ui::Window&, ui::App& a) { a.quit(); });
  on_root_action<input::Copy>(root, self, [](Velmoran& v, auto&, ui::Window& w, ui::Context<Velmoran>& c) {
    if (std::string text = v.selected_text(w, c); !text.empty()) c.app().write_to_clipboard(text);
  });
  on_root_action<input::Dismiss>(root, self, [](Velmoran& v, auto&, ui::Window& w, auto& c) { v.on_dismiss(&w, c); });
  on_root_action<input::TextBigger>(root, self, [](Velmoran& v, auto&, ui::Window&, auto& c) { v.step_text_size(true, c); });
  on_root_action<input::TextSmaller>(root, self,
                                     [](Velmoran& v, auto&, ui::Window&, auto& c) { v.step_text_size(false, c); });
  on_root_action<input::TextReset>(root, self, [](Velmoran& v, auto&, ui::Window&, auto& c) { v.set_text_size(13, c); });
  on_root_action<input::TogglePerformance>(root, self,
                                           [](Velmoran& v, auto&, ui::Window&, auto& c) { v.toggle_performance(c); });
  on_root_action<input::OpenAppLink>(
      root, self, [](Velmoran& v, const input::OpenAppLink& a, ui::Window&, auto& c) { v.open_app_link(a.target, c); });
  on_root_action<input::LinkMenu>(root, self, [](Velmoran& v, const input::LinkMenu& a, ui::Window&, auto& c) {
    v.open_link_menu(a.target, a.position, c);
  });
}

void Velmoran::new_thread_key(ui::Window* window, ui::Context<Velmoran>& cx) {
  if (modal_ || onboarding_shown()) return;
  input::clear_selection(*selection_);
  open_new_thread_pane(std::nullopt, window, cx);
}

void Velmoran::focus_composer_key(ui::Window* window, ui::Context<Velmoran>& cx) {
  const bool has_composer = std::holds_alternative<pane::Thread>(pane_) || std::holds_alternative<pane::NewThread>(pane_);
  if (!has_composer || preview_ || screen_enlarged_ || menus_.open() || onboarding_shown() || modal_ ||
      lists_.rename) {
    return;
  }
  focus_composer(window);
  cx.notify();
}

bool Velmoran::type_into_focused(std::string_view text, ui::Window& window, ui::Context<Velmoran>& cx) {
  ui::InputHandler& input = window.input_handler();
  if (!input.selected_text_range()) return false;
  // An empty composer leaves the key to the panels.
  if (composer_ && composer_focus_ && composer_focus_->is_focused(window) && cx.app().read(*composer_).text().empty()) {
    return false;
  }
  input.replace_text_in_range(std::nullopt, text);
  return true;
}

void Velmoran::toggle_sidebar(ui::Window& window, ui::Context<Velmoran>& cx) {
  if (type_into_focused("[", window, cx) || onboarding_shown()) return;
  sidebar_collapsed_ = !sidebar_collapsed_;
  cx.notify();
}

void Velmoran::toggle_log(ui::Window& window, ui::Context<Velmoran>& cx) {
  if (type_into_focused("]", window, cx) || onboarding_shown()) return;
  toggle_side_panel(nullptr, cx);
}

void Velmoran::open_app_link(std::string_view link, ui::Context<Velmoran>& cx) {
  if (link.size() > kImageLink.size() && link.starts_with(kImageLink)) {
    const auto found = images_.find(std::string(link.substr(kImageLink.size())));
    if (found != images_.end() && found->second.image) return set_preview(found->second.image, cx);
    return push_toast("The image hasn't loaded yet", std::nullopt, cx);
  }
  if (link.size() > kThreadLink.size() && link.starts_with(kThreadLink)) {
    const std::string id(link.substr(kThreadLink.size()));
    for (const auto& h : hosts_) {
      if (h.threads.find(id)) return open_thread(h.name, id, cx);
    }
    return push_toast("Thread not found: it was deleted, or lives on a host this desktop doesn't connect to",
                      std::nullopt, cx);
  }
  push_toast("Can't open " + std::string(link), std::nullopt, cx);
}

void Velmoran::open_link_menu(std::string link, ui::Point at, ui::Context<Velmoran>& cx) {
  const ThreadPane* p = thread_pane();
  const HostEntry* h = p ? find_host(p->host) : nullptr;
  const auto* thread = h ? h->threads.find(p->thread_id) : nullptr;
  auto path = resolve_path_link(link, thread);
  if (!path) return;
  open_menu(PathLinkMenu{std::move(*path), at.x, at.y}, cx);
}

std::optional<ui::AnyElement> Velmoran::render_link_menu(ui::Context<Velmoran>& cx) {
  const auto* menu = menus_.open() ? std::get_if<PathLinkMenu>(&*menus_.open()) : nullptr;
  if (!menu) return std::nullopt;
  auto root = cx.weak_entity();
  auto& nav = menu_nav_state();
  std::vector<ui::AnyElement> rows;
  rows.emplace_back(widgets::menu_heading(menu->path));
  ui::Div open = widgets::menu_row("link-open");
  rows.emplace_back(widgets::menu_items(nav, std::move(open.child("Open")), false,
                                        pick_on_root(root, [path = menu->path](Velmoran& v, ui::Window&,
                                                                               ui::Context<Velmoran>& c) {
                                          v.close_menu(c);
                                          c.app().open_url("file://" + path);
                                        }),
                                        "Open"));
  ui::Div copy = widgets::menu_row("link-copy");
  rows.emplace_back(widgets::menu_items(nav, std::move(copy.child("Copy path")), false,
                                        pick_on_root(root, [path = menu->path](Velmoran& v, ui::Window&,
                                                                               ui::Context<Velmoran>& c) {
                                          v.close_menu(c);
                                          c.app().write_to_clipboard(path);
                                        }),
                                        "Copy path"));
  return widgets::menu_popup(nav, widgets::MenuAnchor::at_point({menu->x, menu->y}), std::move(rows),
                             [root](ui::Window&, ui::App& app) {
                               (void)app.update(root, [](Velmoran& v, ui::Context<Velmoran>& c) { v.menu_outside_press(c); });
                             });
}

}  // namespace velmoran::desktop::app

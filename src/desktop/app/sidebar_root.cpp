// The root's side of the sidebar and the list pages: the hooks their
// controls call and the frame they draw from.

#include "desktop/app/sidebar_root.hpp"
#include "desktop/thread/thread_root.hpp"
#include "desktop/app/velmoran.hpp"

namespace velmoran::desktop::app {

// Each hook holds the root weakly, so keeping the hooks does not keep the root alive. They take
// the app, and the window where one is needed, at each call instead of storing them.
std::shared_ptr<const ListsHooks> make_lists_hooks(Root root) {
  // The callbacks passed in capture their arguments by reference, which holds only because the
  // update runs them before it returns; a deferred call would find them gone.
  const auto on_root = [root](ui::App& app, const auto& f) {
    (void)app.update(root, [&](Velmoran& v, RootCx& c) { f(v, c); });
  };
  // Designated initializers must follow the declaration order of the members, so a new hook goes
  // at the matching place. The update hook builds a new frame on each call, so a control acts on
  // the root's present state and not on what was last drawn.
  return std::make_shared<const ListsHooks>(ListsHooks{
      .update =
          [root](ui::App& app, const std::function<void(const ListsFrame&, RootCx&)>& f) {
            (void)app.update(root, [&](Velmoran& v, RootCx& c) { f(lists_frame(v, c), c); });
          },
      .open_thread =
          [on_root](const std::string& host, const std::string& thread_id, ui::App& app) {
            on_root(app, [&](Velmoran& v, RootCx& c) { v.thread_root().open(v, host, thread_id, c); });
          },
      .show_pane =
          [on_root](Pane pane, ui::Window& w, ui::App& app) {
            on_root(app, [&](Velmoran& v, RootCx& c) { v.show_pane(std::move(pane), &w, c); });
          },
      .show_projects =
          [on_root](ui::Window& w, ui::App& app) {
            on_root(app, [&](Velmoran& v, RootCx& c) { show_projects(v, &w, c); });
          },
      .open_new_thread =
          [on_root](std::optional<ThreadTarget> target, ui::Window& w, ui::App& app) {
            on_root(app, [&](Velmoran& v, RootCx& c) { v.composer().open_new_thread(v, std::move(target), &w, c); });
          },
      .add_project =
          [on_root](ui::Window& w, ui::App& app) {
            on_root(app, [&](Velmoran& v, RootCx& c) { v.add_project().open(v.shared(), project_lists_of(v), &w, c); });
          },
      .claim_press = [on_root](ui::App& app) { on_root(app, [](Velmoran& v, RootCx&) { root_input_of(v).claim_press(); }); },
      .start_resize =
          [on_root](ui::App& app) {
            on_root(app, [](Velmoran& v, RootCx& c) {
              // The press is claimed before the drag begins, so it counts as the sidebar's own and
              // does not end a rename or a text selection.
              root_input_of(v).claim_press();
              root_input_of(v).start_resize(RootInput::Resize::Sidebar);
              // Neither call on the root's input is given the context, so the redraw has to be
              // asked for here.
              c.notify();
            });
          },
      .proxy_settings =
          [on_root](const std::string& host, ui::Window& w, ui::App& app) {
            on_root(app, [&](Velmoran& v, RootCx& c) { v.show_proxy_settings(host, &w, c); });
          },
      .open_settings =
          [on_root](ui::Window& w, ui::App& app) {
            on_root(app, [&](Velmoran& v, RootCx& c) {
              v.shared().close_menu(c);
              v.open_settings(&w, c);
            });
          },
      .open_usage =
          [on_root](ui::App& app) {
            on_root(app, [](Velmoran& v, RootCx& c) {
              v.shared().close_menu(c);
              v.usage_pane().open(v.shared(), v.settings_pane().forge(), c);
            });
          },
      .regenerate_title =
          [on_root](const std::string& host, const std::string& thread_id, ui::App& app) {
            on_root(app, [&](Velmoran& v, RootCx& c) {
              v.shared().close_menu(c);
              // Regenerating gets only the shared state and cannot ask for a redraw itself;
              // without this the title's mark could wait for some other change.
              c.notify();
              v.thread_model().titles().regenerate_title(host, thread_id, v.shared());
            });
          },
  });
}

// A view for immediate use: it is filled from the root's current state and is not updated
// afterwards, so it should be built again for each draw or action.
ListsFrame lists_frame(Velmoran& root, RootCx& cx) {
  ProjectLists& lists = project_lists_of(root);
  // The two title lookups below capture this reference, which binds them to the root's own object
  // and not to this local name. They stay usable after the return, but not beyond the root's life.
  const OpenThread& thread = root.thread_model();
  return ListsFrame{
      .shared = root.shared(),
      .lists = lists,
      .sidebar = sidebar_of(root),
      .pane = root.pane(),
      .open = ThreadRoot::pane(root.pane()),
      .titling = [&thread](const std::string& host, const std::string& id) { return thread.titles().titling(host, id); },
      .title_regenerating = [&thread](const std::string& host,
                                      const std::string& id) { return thread.titles().title_regenerating(host, id); },
      .code_font = root.settings_pane().fonts().code,
      .root = cx.weak_entity(),
      .hooks = lists.hooks(),
  };
}

// The window is a pointer here because callers may have none; the hook above passes the one its
// control was used in.
void show_projects(Velmoran& root, ui::Window* window, RootCx& cx) {
  root.show_pane(pane::Projects{}, window, cx);
  // Groups are counted after the page is set, so the dialog opens over the Projects page, and that
  // page is what remains once it closes.
  if (project_groups_of(root).groups.empty()) root.add_project().open(root.shared(), project_lists_of(root), window, cx);
}

}  // namespace velmoran::desktop::app

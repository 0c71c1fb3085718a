// The root's side of the lists family: the sidebar, the list pages and the
// add-project dialog made with the handles they read, and what they ask of
// the root and the other panes.

#include "desktop/app/sidebar_root.hpp"

#include "desktop/app/root_input.hpp"
#include "desktop/app/settings_root.hpp"
#include "desktop/lists/add_project.hpp"
#include "desktop/app/thread_panes.hpp"
#include "desktop/thread/thread_root.hpp"

namespace velmoran::desktop::app {

using lists::AddProjectPane;
using lists::ListsAsk;
using lists::ProjectLists;
using lists::SidebarPane;
using shell::Modal;
using usage::UsagePane;
namespace pane = thread::pane;

namespace {

// What the sidebar and the list pages ask of the root.
void lists_asked(Velmoran& v, const ListsAsk& asked, RootCx& cx) {
  namespace ask = lists::ask;
  // `asked` is a variant that holds one request at a time, so at most one branch below runs. Each
  // pane is changed inside its own update, while the root's own state is changed directly.
  RootParts& p = v.parts();
  if (const auto* open = std::get_if<ask::OpenThread>(&asked)) {
    open_thread(v, open->host, open->thread_id, cx);
  } else if (const auto* show = std::get_if<ask::ShowPane>(&asked)) {
    // The lists' page variant is a type of its own; the visit rebuilds whichever page it holds as
    // the wider thread::Pane that show_pane takes.
    v.show_pane(std::visit([](auto page) { return thread::Pane(std::move(page)); }, show->pane), show->window, cx);
  } else if (const auto* projects = std::get_if<ask::ShowProjects>(&asked)) {
    show_projects(v, projects->window, cx);
  } else if (const auto* form = std::get_if<ask::NewThread>(&asked)) {
    cx.app().update(p.composer, [&](composer::ComposerPane& c, composer::ComposerCx& cc) {
      c.open_new_thread_pane(form->target, form->window, cc);
    });
  } else if (const auto* add = std::get_if<ask::AddProject>(&asked)) {
    cx.app().update(p.add_project, [&](AddProjectPane& a, ui::Context<AddProjectPane>& c) { a.open_add_project(add->window, c); });
  } else if (const auto* proxy = std::get_if<ask::ProxySettings>(&asked)) {
    open_proxy_settings(v, proxy->host, proxy->window, cx);
  } else if (const auto* settings = std::get_if<ask::Settings>(&asked)) {
    v.shared().close_menu(cx);
    v.open_settings(settings->window, cx);
  } else if (std::holds_alternative<ask::Usage>(asked)) {
    v.shared().close_menu(cx);
    cx.app().update(p.usage, [](UsagePane& u, ui::Context<UsagePane>& uc) { u.open(uc); });
    focus_root_later(cx.app(), v.focus_handle());
  } else if (std::holds_alternative<ask::Changelog>(asked)) {
    v.shared().close_menu(cx);
    // The modal is a field of the shared state, and setting it draws nothing by itself, hence the
    // notify.
    v.shared().modal = Modal::Changelog;
    cx.notify();
  } else if (const auto* retitle = std::get_if<ask::RegenerateTitle>(&asked)) {
    v.shared().close_menu(cx);
    cx.notify();
    cx.app().update(p.thread, [&](thread::OpenThread& t, ui::Context<thread::OpenThread>&) { t.titles().regenerate_title(retitle->host, retitle->thread_id, v.shared()); });
  }
}

// What a press in the lists tells the root's input.
lists::PressHooks press_hooks(ui::WeakEntity<Velmoran> root) {
  // The hooks hold the root weakly. The root owns the panes that keep these hooks, so a strong
  // handle would form a cycle; when the root is gone, the update's failure is ignored and the
  // press does nothing here.
  return lists::PressHooks{
      .claim = [root](ui::App& app) { (void)app.update(root, [](Velmoran& v, RootCx&) { root_input_of(v).claim_press(); }); },
      .start_resize =
          [root](ui::App& app) {
            (void)app.update(root, [](Velmoran& v, RootCx& c) {
              // A press on the divider is claimed like other presses in the lists, and then starts
              // the drag.
              root_input_of(v).claim_press();
              root_input_of(v).start_resize(RootInput::DividerDrag::Sidebar);
              c.notify();
            });
          },
  };
}

}  // namespace

// The order matters. ProjectLists comes first because the other two panes are built with a handle
// to it, and its make_inputs waits until the sidebar exists because it takes the sidebar's handle
// in turn. Subscriptions and observers come last, when the panes are complete.
void make_lists_panes(Velmoran& v, RootCx& cx) {
  RootParts& p = v.parts();
  p.lists = cx.app().new_entity<ProjectLists>([&](ui::Context<ProjectLists>&) { return ProjectLists(v.shared_handle()); });
  // The lists and the sidebar refer to each other, so both sides use weak handles; the strong ones
  // are kept in the root's parts.
  p.sidebar = cx.app().new_entity<SidebarPane>(
      [&](ui::Context<SidebarPane>&) { return SidebarPane(v.shared_handle(), p.lists.downgrade()); });
  p.add_project = cx.app().new_entity<AddProjectPane>([&](ui::Context<AddProjectPane>&) {
    return AddProjectPane(v.shared_handle(), p.lists.downgrade(), v.focus_handle());
  });
  cx.app().update(p.lists, [&](ProjectLists& l, ui::Context<ProjectLists>& lc) {
    l.make_inputs(p.sidebar.downgrade(), press_hooks(cx.weak_entity()), v.focus_handle(), lc);
  });
  cx.app().update(p.add_project, [](AddProjectPane& a, ui::Context<AddProjectPane>& ac) { a.make_inputs(ac); });
  // detach leaves the subscription in force after the returned handle is gone; nothing here keeps
  // that handle.
  cx.subscribe<ListsAsk>(p.lists, [](Velmoran& r, const ui::Entity<ProjectLists>&, const ListsAsk& asked,
                                     RootCx& c) { lists_asked(r, asked, c); })
      .detach();
  // A pane that changes draws the window anew, as a change of the root does.
  cx.observe(p.lists, [](Velmoran&, const ui::Entity<ProjectLists>&, RootCx& c) { c.notify(); }).detach();
  cx.observe(p.sidebar, [](Velmoran&, const ui::Entity<SidebarPane>&, RootCx& c) { c.notify(); }).detach();
  cx.observe(p.add_project, [](Velmoran&, const ui::Entity<AddProjectPane>&, RootCx& c) { c.notify(); }).detach();
}

lists::ListsView lists_view(const Velmoran& root, ui::App& app) {
  // The two title callbacks below capture this reference, so the view is meant for use while
  // drawing and must not be kept beyond the life of the thread entity.
  const thread::OpenThread& thread = app.read(root.parts().thread);
  const shell::ResolvedFonts& fonts = app.read(root.parts().settings).fonts();
  return lists::ListsView{
      .pane = root.pane(),
      .open = thread::ThreadRoot::pane(root.pane()),
      .titling = [&thread](const std::string& host, const std::string& id) { return thread.titles().titling(host, id); },
      .retitle_pending = [&thread](const std::string& host,
                                      const std::string& id) { return thread.titles().retitle_pending(host, id); },
      .ui_font = fonts.ui,
      .code_font = fonts.code,
  };
}

lists::ListsReach lists_reach(const Velmoran& root) {
  // Whoever keeps this reach keeps the shared state alive, but not the two panes, which may be
  // gone when it is used.
  return lists::ListsReach{root.shared_handle(), root.parts().lists.downgrade(), root.parts().sidebar.downgrade()};
}

// The page is shown in either case; the add-project dialog opens over it when there are no groups
// to list.
void show_projects(Velmoran& root, ui::Window* window, RootCx& cx) {
  root.show_pane(pane::Projects{}, window, cx);
  RootParts& parts = root.parts();
  // The answer leaves the update as a plain bool, so the dialog is opened after the lists' update
  // has ended and not from within it.
  const bool none = cx.app().update(parts.lists, [](ProjectLists& l, ui::Context<ProjectLists>&) { return l.groups().groups.empty(); });
  if (none) cx.app().update(parts.add_project, [&](AddProjectPane& a, ui::Context<AddProjectPane>& c) { a.open_add_project(window, c); });
}

}  // namespace velmoran::desktop::app

/*
 * Puts real ProjectLists and SidebarPane entities in one window and lets a test drive them by
 * hand. ListsWindow takes the root's part: it lends both panes a ListsView for each frame and
 * records the asks the lists emit instead of acting on them. SetUp prepares the hosts, then open()
 * fills the store and builds the window, and only after that can projects, threads or the pane be
 * set, since these redraw through the window. Results are read back from the access tree, the
 * recorded asks, the lists' state or the store.
 */
#pragma once

// What the lists' tests draw: the sidebar beside a list page in a test
// window of their own, over a shared state with the hosts "local" and "far"
// that answer nothing; a test hands them their projects and threads itself.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop/lists/sidebar_parts.hpp"
#include "desktop/shell/testing/pane_test_support.hpp"
#include "desktop/widgets/icons.hpp"
#include "desktop/widgets/scale.hpp"
#include "ui/div.hpp"
#include "ui/testing/test_app_context.hpp"

namespace velmoran::desktop::lists::testing {

// A thread's row as its host lists it: made and last changed at `updated`, in /srv.
inline protocol::ThreadSummary thread_row(std::string id, std::string name, std::int64_t updated,
                                          std::optional<std::string> project = std::nullopt) {
  // Just these fields are set, and the rest keep their defaults; a test that needs a running,
  // archived or pinned thread sets that on the returned row.
  protocol::ThreadSummary t;
  t.id = std::move(id);
  t.name = std::move(name);
  t.project_id = std::move(project);
  t.updated_at = updated;
  t.created_at = updated;
  t.cwd = "/srv";
  return t;
}

// The window's view: the sidebar's column beside the page the pane names.
struct ListsWindow {
  ui::Entity<ProjectLists> lists;
  ui::Entity<SidebarPane> sidebar;
  thread::Pane pane = thread::pane::Inbox{};
  std::vector<ListsAsk> asked;
  std::vector<ui::Subscription> watching;

  ui::AnyElement render(ui::Window& window, ui::Context<ListsWindow>& cx) {
    // Both title callbacks answer false, so no row is drawn as waiting for a new title.
    const ListsView view{.pane = pane,
                         .titling = [](const std::string&, const std::string&) { return false; },
                         .retitle_pending = [](const std::string&, const std::string&) { return false; }};
    auto column = cx.app().update(sidebar, [&](SidebarPane& s, ui::Context<SidebarPane>& c) {
      return s.render(view, UpdateButton{}, std::nullopt, window, c);
    });
    auto page = cx.app().update(lists, [&](ProjectLists& l, ui::Context<ProjectLists>& c) { return l.render(view, window, c); });
    // The width is read from the sidebar itself and scaled, and the page takes whatever is left
    // beside it.
    const float width = cx.app().read(sidebar).width();
    return ui::AnyElement(ui::div()
                              .flex_row()
                              .size_full()
                              .child(ui::div().flex_none().w(widgets::spx(width)).h_full().child(std::move(column)))
                              .child(ui::div().flex_1().min_w(ui::px(0)).h_full().child(std::move(page))));
  }
};

class ListsPanesTest : public shell::testing::PaneTest {
 protected:
  void SetUp() override {
    PaneTest::SetUp();
    // A fixed clock, so that what reads it gives the same result on every run.
    shared().wall = [] { return std::int64_t{100'000'000}; };
    for (const char* name : {"local", "far"}) {
      shell::HostEntry host;
      host.name = name;
      shared().hosts.push_back(std::move(host));
    }
    cx_.app().set_asset_source(std::make_unique<widgets::IconAssets>());
  }

  // The window over a desktop.db that holds `kv`.
  void open(const std::vector<std::pair<std::string, std::string>>& kv = {}) {
    // The values are stored before the lists exist, because make_inputs loads them once at the
    // end; written later, they would not reach the state.
    for (const auto& [k, v] : kv) ASSERT_TRUE(cache().with([&](services::DesktopCache& c) { return c.kv_set(k, v); }));
    window_.emplace(cx_.open_window<ListsWindow>([&](ui::Window&, ui::Context<ListsWindow>& c) {
      shared().owner = c.entity_id();
      ListsWindow view;
      view.lists = c.app().new_entity<ProjectLists>([&](ui::Context<ProjectLists>&) { return ProjectLists(handle()); });
      // The lists come first because the sidebar is built with a weak handle to them; make_inputs
      // then hands the lists the sidebar's handle in return.
      view.sidebar = c.app().new_entity<SidebarPane>(
          [&](ui::Context<SidebarPane>&) { return SidebarPane(handle(), view.lists.downgrade()); });
      c.app().update(view.lists, [&](ProjectLists& l, ui::Context<ProjectLists>& lc) {
        l.make_inputs(view.sidebar.downgrade(), PressHooks{.claim = [](ui::App&) {}, .start_resize = [](ui::App&) {}},
                      c.app().focus_handle(), lc);
      });
      view.watching.push_back(c.subscribe<ListsAsk>(view.lists, [](ListsWindow& w, const auto&, const ListsAsk& asked,
                                                                   ui::Context<ListsWindow>&) { w.asked.push_back(asked); }));
      // A change in either pane marks the window's view for redraw as well, since that view draws
      // both.
      view.watching.push_back(c.observe(view.lists, [](ListsWindow&, const auto&, ui::Context<ListsWindow>& wc) { wc.notify(); }));
      view.watching.push_back(c.observe(view.sidebar, [](ListsWindow&, const auto&, ui::Context<ListsWindow>& wc) { wc.notify(); }));
      return view;
    }));
  }
  // The lookup is dereferenced unchecked, so the name must be one that SetUp added.
  shell::HostEntry& host(std::string_view name) { return *shared().find_host(name); }
  void set_projects(std::string_view name, std::vector<protocol::Project> projects) {
    host(name).projects = std::move(projects);
    redraw();
  }
  void set_threads(std::string_view name, std::vector<protocol::ThreadSummary> threads) {
    // This replaces the host's whole list, so a second call does not add to the first.
    host(name).threads.replace(std::move(threads));
    redraw();
  }
  void redraw() {
    cx_.app().update(window_->root, [](ListsWindow&, ui::Context<ListsWindow>& c) { c.notify(); });
  }
  // The page the main pane shows, drawn; the access tree of the window.
  std::string show(thread::Pane pane) {
    cx_.app().update(window_->root, [&](ListsWindow& w, ui::Context<ListsWindow>& c) {
      w.pane = std::move(pane);
      c.notify();
    });
    return tree();
  }
  std::string tree() {
    // Pending work runs before drawing, so the tree shows the effects of earlier updates. bounds()
    // below draws without this step.
    cx_.run_until_parked();
    window_->window.draw();
    return window_->window.dump_access_tree();
  }
  std::optional<ui::Bounds> bounds(std::string_view id) {
    window_->window.draw();
    return window_->window.element_bounds(id);
  }
  std::optional<std::string> kv(const std::string& key) {
    return cache().with([&](services::DesktopCache& c) { return c.kv_get(key); });
  }
  // f(ProjectLists&, ui::Context<ProjectLists>&) in the lists' own update.
  template <class F>
  decltype(auto) on_lists(F f) {
    // The handle is copied out first, so the update does not rest on a reference into the window's
    // view.
    const ui::Entity<ProjectLists> entity = cx_.app().read(window_->root).lists;
    return cx_.app().update(entity, f);
  }
  const std::vector<ListsAsk>& asked() { return cx_.app().read(window_->root).asked; }
  const ProjectLists& lists() { return cx_.app().read(cx_.app().read(window_->root).lists); }

  // Declared before window_, so it is destroyed after it and the window never outlives its app.
  ui::testing::TestAppContext cx_;
  std::optional<ui::testing::TestAppContext::Opened<ListsWindow>> window_;
};

}  // namespace velmoran::desktop::lists::testing

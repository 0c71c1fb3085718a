#pragma once

// What the sidebar and the list pages draw from, and the pieces of the
// sidebar that its sections share (thread_card.cpp): the card, the
// pinned-thread row, the group row, the thread title and the small buttons
// of sidebar rows.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/lists/project_lists.hpp"
#include "desktop/shell/shared_state.hpp"
#include "desktop/lists/sidebar_pane.hpp"
#include "desktop/thread/thread_pane.hpp"
#include "desktop/widgets/menu.hpp"
#include "desktop/widgets/theme.hpp"
#include "ui/div.hpp"

namespace velmoran::desktop::lists {

struct ListsFrame;

// What the lists' and the sidebar's controls ask of the root, made once.
struct ListsHooks {
  // f on the frame as the root has it now, inside the root's update: how a
  // handler reaches the lists' models and the shared state after the frame
  // that made it is gone, and how a list's rows take it while it lays out.
  std::function<void(ui::App&, const std::function<void(const ListsFrame&, shell::RootCx&)>&)> update;
  std::function<void(const std::string& host, const std::string& thread_id, ui::App&)> open_thread;
  // The one way the main pane changes from a list or a header.
  std::function<void(thread::Pane pane, ui::Window&, ui::App&)> show_pane;
  // The Projects page; the add-project dialog too when there is no project.
  std::function<void(ui::Window&, ui::App&)> show_projects;
  std::function<void(std::optional<thread::ThreadTarget> target, ui::Window&, ui::App&)> open_new_thread;
  std::function<void(ui::Window&, ui::App&)> add_project;
  // A press that keeps the selection and the rename.
  std::function<void(ui::App&)> claim_press;
  std::function<void(ui::App&)> start_resize;
  std::function<void(const std::string& host, ui::Window&, ui::App&)> proxy_settings;
  // The bottom bar's Settings and Usage, each closing the open menu first.
  std::function<void(ui::Window&, ui::App&)> open_settings;
  std::function<void(ui::App&)> open_usage;
  // The release notes over the main area, from the version label.
  std::function<void(ui::App&)> open_changelog;
  std::function<void(const std::string& host, const std::string& thread_id, ui::App&)> regenerate_title;
};

// What the root lends one frame of the sidebar and the list pages.
struct ListsFrame {
  shell::SharedState& shared;
  ProjectLists& lists;
  SidebarPane& sidebar;
  const thread::Pane& pane;
  const thread::ThreadPane* open = nullptr;  // the open thread's stream, if any
  // Whether a thread's title is being made, or made again on request.
  std::function<bool(const std::string& host, const std::string& thread_id)> titling, title_regenerating;
  std::string ui_font, code_font;
  Root root;
  std::shared_ptr<const ListsHooks> hooks;

  [[nodiscard]] const ListsState& state() const { return lists.state(); }
  [[nodiscard]] const shell::ProjectGroups& groups() const { return lists.groups(shared.hosts); }
};

// f(const ListsHooks&, ui::Window&, ui::App&) on a click that goes no further.
template <class F>
auto on_own_hook(std::shared_ptr<const ListsHooks> hooks, F f) {
  return [hooks = std::move(hooks), f = std::move(f)](const ui::MouseUp&, ui::Window& w, ui::App& app) {
    w.stop_propagation();
    f(*hooks, w, app);
  };
}

// The same on a click that goes on to what holds the control.
template <class F>
auto on_hook(std::shared_ptr<const ListsHooks> hooks, F f) {
  return [hooks = std::move(hooks), f = std::move(f)](const ui::MouseUp&, ui::Window& w, ui::App& app) {
    f(*hooks, w, app);
  };
}

// f(const ListsFrame&, ui::Window&, RootCx&) on a click that goes on to what
// holds the control.
template <class F>
auto on_lists(std::shared_ptr<const ListsHooks> hooks, F f) {
  return [hooks = std::move(hooks), f = std::move(f)](const ui::MouseUp&, ui::Window& w, ui::App& app) {
    hooks->update(app, [&](const ListsFrame& frame, shell::RootCx& c) { f(frame, w, c); });
  };
}

// The same on a click that goes no further.
template <class F>
auto on_own_lists(std::shared_ptr<const ListsHooks> hooks, F f) {
  return [hooks = std::move(hooks), f = std::move(f)](const ui::MouseUp&, ui::Window& w, ui::App& app) {
    w.stop_propagation();
    hooks->update(app, [&](const ListsFrame& frame, shell::RootCx& c) { f(frame, w, c); });
  };
}

// The same for a menu row's pick.
template <class F>
widgets::PickAction pick_on_lists(std::shared_ptr<const ListsHooks> hooks, F f) {
  return [hooks = std::move(hooks), f = std::move(f)](ui::Window& w, ui::App& app) {
    hooks->update(app, [&](const ListsFrame& frame, shell::RootCx& c) { f(frame, w, c); });
  };
}

// What one card shows besides its thread.
struct CardInput {
  std::string host;
  const protocol::ThreadSummary* thread = nullptr;
  std::string detail, duration;
};
CardInput card_input(const ListsFrame& f, const thread::ListedThread& listed, std::int64_t now);
// The card's detail line (its workspace or branch), empty when it has none.
std::string card_detail(const ListsFrame& f, const thread::ListedThread& listed);

ui::AnyElement render_thread_card(const ListsFrame& f, const CardInput& card);
ui::AnyElement render_pinned_row(const ListsFrame& f, const std::string& host, const protocol::ThreadSummary& thread);
ui::AnyElement render_group_row(const ListsFrame& f, const shell::ProjectGroup& group, bool dragged);
// A thread title's colour: warn with asks, accent_ink while unseen and at rest.
ui::Rgba card_title_color(const shell::HostEntry* host, const protocol::ThreadSummary& t, const widgets::Theme& theme);
// The title of a thread, or the rename box while it is renamed.
ui::AnyElement render_thread_title(const ListsFrame& f, const std::string& host, const protocol::ThreadSummary& thread);
// The pinned groups' keys in display order.
std::vector<std::string> pinned_group_keys(const ListsState& lists, const shell::ProjectGroups& groups);

// A 28 px row of the sidebar with the hover fill; hover group "row".
ui::Div sidebar_row(ui::ElementId id);
// The box around the rename input while a thread or a group is renamed:
// its presses stop there (no commit) and Escape drops the rename. The caller sets its insets.
ui::Div rename_box(ui::ElementId id, const ListsFrame& f);
// A 20 px square for a row's own button; the caller adds icon and click.
ui::Div row_icon_button(ui::ElementId id);
// A header's count: small text in the colour, items in a row.
ui::Div section_meta_row(ui::Rgba colour);

}  // namespace velmoran::desktop::lists

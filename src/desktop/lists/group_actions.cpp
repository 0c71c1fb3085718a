// What the lists' controls do to the project groups the user shapes:
// links, names, pins, order, the groups shown open and the inline rename,
// written to desktop.db first. A write that fails leaves the change in
// force for this run; the first such failure of a run is a toast. And what
// the cards, rows and headers do to threads: snoozing and archiving (asking
// first about a workspace) through the outbox.

#include "desktop/lists/project_lists.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "desktop/shell/shared_state.hpp"
#include "desktop/lists/sidebar_parts.hpp"

namespace velmoran::desktop::lists {

using shell::ArchiveDialog;
using shell::HostEntry;
using shell::LinkList;
using shell::ProjectGroup;
using shell::ProjectRef;
using shell::SharedState;
using shell::offline_refusal;
using shell::reorder_group_keys;

// Must run before the first render, which needs reach_ to find the sidebar, and before a rename
// starts, which needs the input and its focus handle. The lists hold the sidebar weakly, so the
// two panes can refer to each other without keeping each other alive. Stored links, pins and order
// are loaded at the end, once the inputs stand.
void ProjectLists::make_inputs(ui::WeakEntity<SidebarPane> sidebar, PressHooks press, ui::FocusHandle root_focus,
                               ui::Context<ProjectLists>& cx) {
  reach_ = ListsReach{shared_, cx.weak_entity(), std::move(sidebar)};
  press_ = std::make_shared<const PressHooks>(std::move(press));
  root_focus_ = root_focus;
  state_.rename_input = cx.app().new_entity<input::TextInput>(
      [](ui::Context<input::TextInput>& c) { return input::TextInput::make("name", true, c); });
  state_.link_search = cx.app().new_entity<input::TextInput>(
      [](ui::Context<input::TextInput>& c) { return input::TextInput::make("Search projects", true, c); });
  state_.rename_focus = cx.app().read(*state_.rename_input).focus_handle();
  state_.link_search_focus = cx.app().read(*state_.link_search).focus_handle();
  state_.subscriptions.push_back(cx.subscribe<input::SubmitEvent>(
      *state_.rename_input, [](ProjectLists& l, const auto&, const input::SubmitEvent&, ui::Context<ProjectLists>& c) {
        // Submitting from the keyboard has no window at hand, so null is passed and commit_rename
        // looks one up itself.
        l.commit_rename(true, nullptr, c);
      }));
  // The picker's list follows what is typed.
  state_.subscriptions.push_back(cx.subscribe<input::Edited>(
      *state_.link_search, [](ProjectLists&, const auto&, const input::Edited&, ui::Context<ProjectLists>& c) { c.notify(); }));
  load(*shared_->cache);
}

// The shared tail of the group edits: call it after the write, so that a toast left by that write
// is shown in the same step. The exchange empties toast_, so one failure is not shown again by the
// next edit.
void ProjectLists::changed(ui::Context<ProjectLists>& cx) {
  SharedState& shared = *shared_;
  if (auto toast = std::exchange(toast_, std::nullopt)) shared.push_toast(std::move(*toast), std::nullopt, cx);
  cx.notify();
}

void ProjectLists::toggle_group_expanded(const std::string& key, ui::Context<ProjectLists>& cx) {
  // erase returns how many keys it removed; zero means the group was folded, so the key is added
  // and the group opens.
  if (!state_.expanded_groups.erase(key)) state_.expanded_groups.insert(key);
  cx.notify();
}

void ProjectLists::set_project_pinned(const std::string& key, bool pinned, ui::Context<ProjectLists>& cx) {
  auto& list = state_.links.pinned;
  // Removing the key first keeps it from being listed twice and makes a repeated pin move the
  // group to the end: pinning a in [a, b] gives [b, a].
  std::erase(list, key);
  if (pinned) list.push_back(key);
  save_pinned_projects();
  changed(cx);
}

void ProjectLists::set_group_name(const std::string& key, std::optional<std::string> name, ui::Context<ProjectLists>& cx) {
  set_name(key, std::move(name));
  changed(cx);
}

void ProjectLists::link_other_group(const std::string& target, const std::string& source, ui::Context<ProjectLists>& cx) {
  SharedState& shared = *shared_;
  relink_group(source, std::nullopt, target);
  // The source group is absorbed, so its open mark goes, and the target is opened to show the
  // members it gained.
  state_.expanded_groups.erase(source);
  state_.expanded_groups.insert(target);
  changed(cx);
  shared.close_menu(cx);
}

// Without a new key this dissolves the group's links and leaves its name alone; with one, the
// whole group moves under that key. The name then follows only if the new key has none of its own,
// and otherwise it is dropped.
void ProjectLists::merge_group(const std::string& key, std::optional<std::string> new_key, ui::Context<ProjectLists>& cx) {
  SharedState& shared = *shared_;
  relink_group(key, std::nullopt, new_key);
  if (new_key && *new_key != key) {
    if (auto name = state_.links.names.find(key); name != state_.links.names.end()) {
      // The text is taken out before the old key's name is cleared, because `name` points into the
      // very map that set_name works on.
      std::string moved = std::move(name->second);
      set_name(key, std::nullopt);
      if (!state_.links.names.contains(*new_key)) set_name(*new_key, std::move(moved));
    }
  }
  changed(cx);
  shared.close_menu(cx);
}

void ProjectLists::unlink_project(const std::string& host, const std::string& project_id, ui::Context<ProjectLists>& cx) {
  const ProjectGroup* group = groups().holding(host, project_id);
  if (!group) return;
  // The key is copied out because relinking changes what the groups are built from, and `group`
  // points into them.
  const std::string key = group->key;
  relink_group(key, ProjectRef{host, project_id}, std::nullopt);
  changed(cx);
}

// Called for pointer moves during a drag, so it must cost nothing when the pointer stays over the
// same place. Both early returns keep such repeats from writing the order to the store and
// redrawing.
void ProjectLists::move_group(const std::string& dragged, const std::string& target, ui::Context<ProjectLists>& cx) {
  if (dragged == target) return;
  auto order = reorder_group_keys(state_.links.order, groups().groups, dragged, target);
  if (order == state_.links.order) return;
  state_.links.order = std::move(order);
  save_group_order();
  changed(cx);
}

void ProjectLists::open_link_list(const std::string& key, ui::Window* window, ui::Context<ProjectLists>& cx) {
  SharedState& shared = *shared_;
  if (shared.menus.open_menu(LinkList{key})) cx.notify();
  (void)cx.app().update(*state_.link_search, [&](input::TextInput& t, ui::Context<input::TextInput>& c) {
    t.set_text_if_different("", window, c);
  });
  if (window) state_.link_search_focus->focus(*window);
  cx.notify();
}

// A rename already open is replaced without being committed. The field is filled before it takes
// the focus, and with a null window the focus stays where it is.
void ProjectLists::begin_rename(RenameTarget target, std::string name, ui::Window* window, ui::Context<ProjectLists>& cx) {
  state_.rename = std::move(target);
  (void)cx.app().update(*state_.rename_input, [&](input::TextInput& t, ui::Context<input::TextInput>& c) {
    t.set_text_if_different(std::move(name), window, c);
  });
  if (window) state_.rename_focus->focus(*window);
  cx.notify();
}

void ProjectLists::begin_thread_rename(const std::string& host, const std::string& thread_id,
                                       ui::Window* window, ui::Context<ProjectLists>& cx) {
  SharedState& shared = *shared_;
  const HostEntry* h = shared.find_host(host);
  const protocol::ThreadSummary* t = h ? h->threads.find_thread_row(thread_id) : nullptr;
  // The menu closes before the rename begins, so the focus set by begin_rename is the last word. A
  // thread that is missing or has no name starts with an empty field.
  shared.close_menu(cx);
  begin_rename(rename::Thread{host, thread_id}, t && t->name ? *t->name : "", window, cx);
}

void ProjectLists::begin_group_rename(const std::string& key, ui::Window* window, ui::Context<ProjectLists>& cx) {
  SharedState& shared = *shared_;
  const ProjectGroup* g = groups().find(key);
  std::string name = g ? g->name : "";
  shared.close_menu(cx);
  begin_rename(rename::Group{key}, std::move(name), window, cx);
}

void ProjectLists::drop_rename(ui::Context<ProjectLists>& cx) {
  if (!state_.rename) return;
  state_.rename.reset();
  cx.notify();
}

// The change carries the row's updated_at, so a thread that is not listed cannot be snoozed and
// the call does nothing.
void ProjectLists::set_snoozed(const std::string& host, const std::string& thread_id,
                               bool snoozed, ui::Context<ProjectLists>& cx) {
  SharedState& shared = *shared_;
  const HostEntry* h = shared.find_host(host);
  const protocol::ThreadSummary* t = h ? h->threads.find_thread_row(thread_id) : nullptr;
  if (!t) return;
  shared.submit_change(host, services::change::Snooze{thread_id, snoozed, t->updated_at});
  cx.notify();
}

// Archives or restores one thread. Archiving is refused while the thread runs, has jobs or has a
// busy descendant. If it has a workspace and its host is connected, the first call only opens the
// dialog and the next one archives. An offline host skips the dialog, and a restore skips both the
// refusal and the dialog.
void ProjectLists::archive_thread(const std::string& host, const std::string& thread_id,
                                  bool archive, std::uint8_t origin, ui::Context<ProjectLists>& cx) {
  SharedState& shared = *shared_;
  const HostEntry* h = shared.find_host(host);
  const protocol::ThreadSummary* t = h ? h->threads.find_thread_row(thread_id) : nullptr;
  if (archive && (!t || t->running_since || t->jobs > 0 || h->threads.has_busy_descendant(thread_id))) return;
  // This thread's dialog open, or closed by the very press that asks again,
  // means the user has seen it: archive at once.
  const auto this_dialog = [&](const std::optional<shell::OpenMenu>& menu) {
    const auto* d = menu ? std::get_if<ArchiveDialog>(&*menu) : nullptr;
    return d && d->host == host && d->thread_id == thread_id;
  };
  const bool seen = this_dialog(shared.menus.open()) || this_dialog(shared.menus.closed_by_press());
  if (archive && !seen && h->connected() && t->workspace) {
    // The origin says which control asked, so the dialog is drawn at that control and not at
    // another one that shows the same thread.
    const ArchiveDialog dialog{host, thread_id, origin};
    const std::string workspace = *t->workspace;
    // The dialog says whether the workspace is clean.
    if (shared.open_menu(dialog, cx)) shared.request_vcs_status(host, workspace);
    return;
  }
  h = shared.find_host(host);
  t = h ? h->threads.find_thread_row(thread_id) : nullptr;
  // A restore has not passed the null check above, so a thread that is no longer listed is caught
  // here.
  if (!t) return;
  shared.submit_change(host, services::change::Archive{thread_id, archive, t->updated_at});
  shared.close_menu(cx);
  cx.notify();
}

void ProjectLists::archive_with_workspace(const std::string& host, const std::string& thread_id,
                                          bool detach, ui::Context<ProjectLists>& cx) {
  SharedState& shared = *shared_;
  // The origin is read now because close_menu below ends the dialog that holds it; without an open
  // archive dialog it falls back to 0.
  const auto origin = shared.menus.open() && std::holds_alternative<ArchiveDialog>(*shared.menus.open())
                          ? std::get<ArchiveDialog>(*shared.menus.open()).origin
                          : std::uint8_t{0};
  HostEntry* h = shared.find_host(host);
  // The dialog stays: its choices still stand once the host is back.
  if (auto offline = offline_refusal(host, h)) return shared.push_toast(*offline, std::nullopt, cx);
  // This request goes straight to the host, unlike the archive, which goes through submit_change;
  // that is why an offline host was turned away first.
  shared.send_to_host(host, protocol::request::RemoveWorkspace{shared.next_request_id(), thread_id, detach});
  shared.close_menu(cx);
  // The workspace is cleared on the local row before archive_thread looks at it. Left in place, it
  // could make that call open the dialog again instead of archiving.
  for (auto& t : h->threads.edit()) {
    if (t.id == thread_id) t.workspace.reset();
  }
  archive_thread(host, thread_id, true, origin, cx);
}

void ProjectLists::request_remove_project(const std::string& host, const std::string& project_id,
                                       ui::Context<ProjectLists>& cx) {
  SharedState& shared = *shared_;
  shared.submit_change(host, services::change::RemoveProject{project_id});
  forget_link(host, project_id);
  changed(cx);
  shared.close_menu(cx);
}

void ProjectLists::commit_rename(bool refocus, ui::Window* window, ui::Context<ProjectLists>& cx) {
  SharedState& shared = *shared_;
  // Taking the target out at once ends the rename, so a second commit for the same edit finds
  // nothing and returns.
  auto target = std::exchange(state_.rename, std::nullopt);
  if (!target) return;
  const std::string typed(text::trim(cx.app().read(*state_.rename_input).text()));
  if (const auto* group = std::get_if<rename::Group>(&*target)) {
    const ProjectGroup* g = groups().find(group->key);
    // An empty field or the group's default name clears the custom name instead of storing one.
    // With the default "app", typing " app " is trimmed to "app" and stored as no name.
    const bool derived = typed.empty() || (g && typed == g->default_name);
    set_group_name(group->key, derived ? std::nullopt : std::optional(typed), cx);
  } else {
    const auto& thread = std::get<rename::Thread>(*target);
    const HostEntry* h = shared.find_host(thread.host);
    const protocol::ThreadSummary* t = h ? h->threads.find_thread_row(thread.thread_id) : nullptr;
    // A thread has no default to fall back on here, so an empty field leaves its name as it was,
    // and an unchanged name sends nothing.
    if (t && !typed.empty() && t->name != typed) {
      shared.submit_change(thread.host, services::change::Rename{thread.thread_id, typed});
    }
  }
  if (refocus) {
    // The rename field's own submit comes without its window: the app has one.
    if (!window && !cx.app().windows().empty()) window = cx.app().window(cx.app().windows().front());
    if (window) root_focus_->focus(*window);
  }
  cx.notify();
}

}  // namespace velmoran::desktop::lists

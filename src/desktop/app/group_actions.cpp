// What the lists' controls do to the project groups the user shapes:
// links, names, pins, order, the groups shown open and the inline rename,
// written to desktop.db first. A write that fails leaves the change in
// force for this run; the first such failure of a run is a toast.

#include "desktop/app/project_lists.hpp"

#include <algorithm>

#include "desktop/shell/shared_state.hpp"

namespace velmoran::desktop::app {

// Builds the two text fields once and keeps their focus handles beside them, so that begin_rename
// and open_link_list can focus a field without reading its entity. The rename commits on submit
// through a plain function pointer, which the handler copies and which carries no state of its
// own.
void ProjectLists::make_inputs(void (*commit_rename)(Velmoran& root, RootCx& cx), SharedState& shared, RootCx& cx) {
  state_.rename_input = cx.app().new_entity<input::TextInput>(
      [](ui::Context<input::TextInput>& c) { return input::TextInput::make("name", true, c); });
  state_.link_search = cx.app().new_entity<input::TextInput>(
      [](ui::Context<input::TextInput>& c) { return input::TextInput::make("Search projects", true, c); });
  state_.rename_focus = cx.app().read(*state_.rename_input).focus_handle();
  state_.link_search_focus = cx.app().read(*state_.link_search).focus_handle();
  state_.subscriptions.push_back(cx.subscribe<input::SubmitEvent>(
      *state_.rename_input,
      [commit_rename](Velmoran& v, const auto&, const input::SubmitEvent&, RootCx& c) { commit_rename(v, c); }));
  // The picker's list follows what is typed.
  state_.subscriptions.push_back(cx.subscribe<input::Edited>(
      *state_.link_search, [](Velmoran&, const auto&, const input::Edited&, RootCx& c) { c.notify(); }));
  // The stored state is read from the cache last, after the fields and their handlers are in
  // place.
  load(*shared.cache);
}

void ProjectLists::changed(SharedState& shared, RootCx& cx) {
  // std::exchange empties toast_ as it reads it, so one waiting toast is pushed once, however many
  // changes follow.
  if (auto toast = std::exchange(toast_, std::nullopt)) shared.push_toast(std::move(*toast), std::nullopt, cx);
  cx.notify();
}

void ProjectLists::toggle_group_expanded(const std::string& key, RootCx& cx) {
  // erase returns how many keys it removed: 1 means the group was open and is now closed, 0 means
  // it was closed and gets inserted.
  if (!state_.expanded_groups.erase(key)) state_.expanded_groups.insert(key);
  cx.notify();
}

void ProjectLists::set_group_pinned(const std::string& key, bool pinned, SharedState& shared, RootCx& cx) {
  set_pinned(key, pinned, shared);
  changed(shared, cx);
}

void ProjectLists::set_group_name(const std::string& key, std::optional<std::string> name, SharedState& shared,
                                  RootCx& cx) {
  set_name(key, std::move(name), shared);
  changed(shared, cx);
}

void ProjectLists::link_group_into(const std::string& target, const std::string& source, SharedState& shared,
                                   RootCx& cx) {
  relink(source, std::nullopt, target, shared);
  // The source's key stops being an open group, and the target is opened so that the user sees
  // where the projects went.
  state_.expanded_groups.erase(source);
  state_.expanded_groups.insert(target);
  changed(shared, cx);
  shared.close_menu(cx);
}

void ProjectLists::unlink_group(const std::string& key, std::optional<std::string> new_key, SharedState& shared,
                                RootCx& cx) {
  relink(key, std::nullopt, new_key, shared);
  // A name is stored under its group's key, so it has to move when the key changes. With no new
  // key, or the same one, it stays where it is.
  if (new_key && *new_key != key) {
    if (auto name = state_.links.names.find(key); name != state_.links.names.end()) {
      // The text is taken out first, because clearing the old key's name may do away with the
      // entry that `name` points at.
      std::string moved = std::move(name->second);
      set_name(key, std::nullopt, shared);
      // A name already given to the new key wins, and the moved one is dropped.
      if (!state_.links.names.contains(*new_key)) set_name(*new_key, std::move(moved), shared);
    }
  }
  changed(shared, cx);
  shared.close_menu(cx);
}

void ProjectLists::unlink_project(const std::string& host, const std::string& project_id, SharedState& shared,
                                  RootCx& cx) {
  const ProjectGroup* group = groups(shared.hosts).holding(host, project_id);
  if (!group) return;
  // Copied before relink changes the links, as `group` points into the grouping made from the
  // earlier ones.
  const std::string key = group->key;
  relink(key, ProjectRef{host, project_id}, std::nullopt, shared);
  changed(shared, cx);
}

void ProjectLists::move_group(const std::string& dragged, const std::string& target, SharedState& shared,
                              RootCx& cx) {
  // The exchange records the target as well as comparing it, so a drag that stays over one group
  // reorders once: the first call over B stores B and goes on, the next call over B returns here.
  // A drag over the dragged group itself stops at the first test and leaves drag_over as it was.
  if (dragged == target || std::exchange(state_.drag_over, target) == target) return;
  auto order = reorder_group_order(state_.links.order, groups(shared.hosts).groups, dragged, target);
  // An unchanged order is neither written to the database nor redrawn.
  if (order == state_.links.order) return;
  state_.links.order = std::move(order);
  save_key_list("group_order", state_.links.order, shared);
  changed(shared, cx);
}

void ProjectLists::open_link_list(const std::string& key, SharedState& shared, ui::Window* window, RootCx& cx) {
  if (shared.menus.open_menu(LinkList{key})) cx.notify();
  (void)cx.app().update(*state_.link_search, [&](input::TextInput& t, ui::Context<input::TextInput>& c) {
    // Clears what was typed for the group linked before, so the picker starts unfiltered.
    t.set_text_if_different("", window, c);
  });
  if (window) state_.link_search_focus->focus(*window);
  cx.notify();
}

void ProjectLists::begin_rename(RenameTarget target, std::string name, ui::Window* window, RootCx& cx) {
  // One field serves threads and groups alike, and state_.rename says which of them it edits.
  // Starting another rename replaces the target without committing the earlier text.
  state_.rename = std::move(target);
  (void)cx.app().update(*state_.rename_input, [&](input::TextInput& t, ui::Context<input::TextInput>& c) {
    t.set_text_if_different(std::move(name), window, c);
  });
  if (window) state_.rename_focus->focus(*window);
  cx.notify();
}

void ProjectLists::begin_thread_rename(SharedState& shared, const std::string& host, const std::string& thread_id,
                                       ui::Window* window, RootCx& cx) {
  const HostEntry* h = shared.find_host(host);
  const protocol::ThreadSummary* t = h ? h->threads.find(thread_id) : nullptr;
  shared.close_menu(cx);
  // A thread that isn't found, or has no name yet, starts from an empty field.
  begin_rename(rename::Thread{host, thread_id}, t && t->name ? *t->name : "", window, cx);
}

void ProjectLists::begin_group_rename(SharedState& shared, const std::string& key, ui::Window* window, RootCx& cx) {
  const ProjectGroup* g = groups(shared.hosts).find(key);
  // The name is copied while `g` is at hand, so nothing after close_menu reads through that
  // pointer.
  std::string name = g ? g->name : "";
  shared.close_menu(cx);
  begin_rename(rename::Group{key}, std::move(name), window, cx);
}

void ProjectLists::drop_rename(RootCx& cx) {
  // Without a rename under way there is nothing to redraw.
  if (!state_.rename) return;
  state_.rename.reset();
  cx.notify();
}

}  // namespace velmoran::desktop::app

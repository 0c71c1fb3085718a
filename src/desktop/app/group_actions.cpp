// What the root does with the project groups the user shapes (ProjectLists):
// links, names, pins, order and the groups shown open, written to desktop.db
// first. A write that fails leaves the change in force for this run; the
// first such failure of a run is a toast.

#include "desktop/app/velmoran.hpp"

namespace velmoran::desktop::app {

const ProjectGroups& Velmoran::project_groups() { return lists_.groups(shared_.hosts); }

void Velmoran::lists_changed(ui::Context<Velmoran>& cx) {
  if (auto toast = lists_.take_toast()) shared_.push_toast(std::move(*toast), std::nullopt, cx);
  cx.notify();
}

void Velmoran::toggle_group_expanded(const std::string& key, ui::Context<Velmoran>& cx) {
  lists_.toggle_expanded(key);
  cx.notify();
}

void Velmoran::set_group_pinned(const std::string& key, bool pinned, ui::Context<Velmoran>& cx) {
  lists_.set_pinned(key, pinned, shared_);
  lists_changed(cx);
}

void Velmoran::open_link_list(const std::string& key, ui::Window* window, ui::Context<Velmoran>& cx) {
  open_menu(LinkList{key}, cx);
  (void)cx.app().update(*lists_.state().link_search, [&](input::TextInput& t, ui::Context<input::TextInput>& c) {
    t.set_text_if_different("", window, c);
  });
  if (window) lists_.state().link_search_focus->focus(*window);
  cx.notify();
}

void Velmoran::link_group_into(const std::string& target, const std::string& source, ui::Window* window,
                               ui::Context<Velmoran>& cx) {
  lists_.link_into(target, source, shared_);
  lists_changed(cx);
  close_menu(cx);
  if (window) focus_->focus(*window);
}

void Velmoran::unlink_group(const std::string& key, std::optional<std::string> new_key, ui::Context<Velmoran>& cx) {
  lists_.unlink(key, std::move(new_key), shared_);
  lists_changed(cx);
  close_menu(cx);
}

void Velmoran::unlink_project(const std::string& host, const std::string& project_id, ui::Context<Velmoran>& cx) {
  if (lists_.unlink_project(host, project_id, shared_)) lists_changed(cx);
}

void Velmoran::remove_group_member(const std::string& host, const std::string& project_id, ui::Context<Velmoran>& cx) {
  shared_.submit_change(host, services::change::RemoveProject{project_id});
  lists_.forget_link(host, project_id, shared_);
  lists_changed(cx);
  close_menu(cx);
}

void Velmoran::set_group_name(const std::string& key, std::optional<std::string> name, ui::Context<Velmoran>& cx) {
  lists_.set_name(key, std::move(name), shared_);
  lists_changed(cx);
}

void Velmoran::move_group(const std::string& dragged, const std::string& target, ui::Context<Velmoran>& cx) {
  if (lists_.move(dragged, target, shared_)) lists_changed(cx);
}

}  // namespace velmoran::desktop::app

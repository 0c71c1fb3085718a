// What the lists, cards and headers do to the main pane and to threads:
// switching the pane, snoozing, archiving (asking first about a workspace),
// committing the inline rename, and removing a group's project.

#include "base/text.hpp"
#include "desktop/app/drafts.hpp"
#include "desktop/app/velmoran.hpp"

namespace velmoran::desktop::app {

const ProjectGroups& Velmoran::project_groups() { return lists_.groups(shared_.hosts); }

void Velmoran::show_pane(Pane next, ui::Window* window, ui::Context<Velmoran>& cx) {
  set_pane(std::move(next), cx);
  close_menu(cx);
  persist_pane();
  if (window) focus_->focus(*window);
  cx.notify();
}

void Velmoran::show_projects(ui::Window* window, ui::Context<Velmoran>& cx) {
  show_pane(pane::Projects{}, window, cx);
  if (project_groups().groups.empty()) add_project_.open(shared_, lists_, window, cx);
}

void Velmoran::set_snoozed(const std::string& host, const std::string& thread_id, bool snoozed,
                           ui::Context<Velmoran>& cx) {
  const HostEntry* h = shared_.find_host(host);
  const protocol::ThreadSummary* t = h ? h->threads.find(thread_id) : nullptr;
  if (!t) return;
  shared_.submit_change(host, services::change::Snooze{thread_id, snoozed, t->updated_at});
  cx.notify();
}

void Velmoran::archive_thread(const std::string& host, const std::string& thread_id, bool archive,
                              std::uint8_t origin, ui::Context<Velmoran>& cx) {
  const HostEntry* h = shared_.find_host(host);
  const protocol::ThreadSummary* t = h ? h->threads.find(thread_id) : nullptr;
  if (archive && (!t || t->running_since || t->jobs > 0 || h->threads.has_busy_descendant(thread_id))) return;
  const ArchiveDialog dialog{host, thread_id, origin};
  if (archive && !shared_.menus.is_open(dialog) && h->connected() && t->workspace) {
    const std::string workspace = *t->workspace;
    // The dialog says whether the workspace is clean.
    if (open_menu(dialog, cx)) shared_.refresh_directory_status(host, workspace);
    return;
  }
  h = shared_.find_host(host);
  t = h ? h->threads.find(thread_id) : nullptr;
  if (!t) return;
  shared_.submit_change(host, services::change::Archive{thread_id, archive, t->updated_at});
  close_menu(cx);
  cx.notify();
}

void Velmoran::archive_with_workspace(const std::string& host, const std::string& thread_id, bool detach,
                                      ui::Context<Velmoran>& cx) {
  const auto origin = shared_.menus.open() && std::holds_alternative<ArchiveDialog>(*shared_.menus.open())
                          ? std::get<ArchiveDialog>(*shared_.menus.open()).origin
                          : std::uint8_t{0};
  HostEntry* h = shared_.find_host(host);
  if (auto offline = offline_refusal(host, h)) {
    close_menu(cx);
    return shared_.push_toast(*offline, std::nullopt, cx);
  }
  shared_.send_to_host(host, protocol::request::RemoveWorkspace{shared_.next_request_id(), thread_id, detach});
  close_menu(cx);
  for (auto& t : h->threads.edit()) {
    if (t.id == thread_id) t.workspace.reset();
  }
  archive_thread(host, thread_id, true, origin, cx);
}

void Velmoran::remove_group_member(const std::string& host, const std::string& project_id, ui::Context<Velmoran>& cx) {
  shared_.submit_change(host, services::change::RemoveProject{project_id});
  lists_.forget_link(host, project_id, shared_);
  lists_.changed(shared_, cx);
  close_menu(cx);
}

void Velmoran::commit_rename(bool refocus, ui::Window* window, ui::Context<Velmoran>& cx) {
  auto target = std::exchange(lists_.state().rename, std::nullopt);
  if (!target) return;
  const std::string typed(text::trim(cx.app().read(*lists_.state().rename_input).text()));
  if (const auto* group = std::get_if<rename::Group>(&*target)) {
    const ProjectGroup* g = project_groups().find(group->key);
    const bool derived = typed.empty() || (g && typed == g->default_name);
    lists_.set_group_name(group->key, derived ? std::nullopt : std::optional(typed), shared_, cx);
  } else {
    const auto& thread = std::get<rename::Thread>(*target);
    const HostEntry* h = shared_.find_host(thread.host);
    const protocol::ThreadSummary* t = h ? h->threads.find(thread.thread_id) : nullptr;
    if (t && !typed.empty() && t->name != typed) {
      shared_.submit_change(thread.host, services::change::Rename{thread.thread_id, typed});
    }
  }
  if (refocus) {
    // The rename field's own submit comes without its window: the app has one.
    if (!window && !cx.app().windows().empty()) window = cx.app().window(cx.app().windows().front());
    if (window) focus_->focus(*window);
  }
  cx.notify();
}

}  // namespace velmoran::desktop::app

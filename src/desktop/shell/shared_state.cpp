/*
 * Changes the state the panes share and then asks the owning entity to draw again. Folder status
 * makes a round trip: a lookup that finds nothing sends a question with a fresh id, and the host's
 * answer comes back through on_vcs_status, which files it under the path for the next lookup.
 * Timers and press handlers hold the state weakly, so they never keep it alive.
 */
#include "desktop/shell/shared_state.hpp"

#include <chrono>

#include "base/log.hpp"

namespace velmoran::desktop::shell {

namespace {

constexpr std::string_view kToastTarget = "velmoran_desktop::toasts";
// A toast leaves the screen after 8 s; this redraw takes it off on time.
constexpr auto kToastRedraw = std::chrono::milliseconds(8050);
constexpr auto kCopiedMark = std::chrono::milliseconds(1200);

// Takes a toast off the stack once its time is up, even with nothing else
// happening; it ends quietly when the root is gone.
void toast_redraw_task(std::weak_ptr<const SharedState> shared, ui::App& app) {
  app.foreground()
      .timer(kToastRedraw)
      .then(app.foreground(), [app = &app, shared = std::move(shared)] {
        // Both checks are needed: a pane's handle can keep the state alive after the owning entity
        // has gone.
        if (auto kept = shared.lock(); kept && app->entity_alive(kept->owner)) kept->redraw(*app);
      })
      .detach();
}

}  // namespace

// The pointer leads into `hosts`, so adding or removing a host can leave it dangling; look the
// host up again rather than keep it.
HostEntry* SharedState::find_host(std::string_view name) {
  auto found = std::ranges::find(hosts, name, &HostEntry::name);
  return found == hosts.end() ? nullptr : &*found;
}

const HostEntry* SharedState::find_host(std::string_view name) const {
  auto found = std::ranges::find(hosts, name, &HostEntry::name);
  return found == hosts.end() ? nullptr : &*found;
}

void SharedState::send_to_host(const std::string& host, protocol::ClientMessage message) {
  if (net) net->send_to_host(host, std::move(message));
}

void SharedState::redraw(ui::App& app) const {
  if (owner) app.notify(owner);
}

void SharedState::push_toast(std::string text, std::optional<std::pair<std::string, std::string>> link, ui::App& app) {
  log::info(kToastTarget, "toast: " + text);
  toasts.push(std::move(text), std::move(link), now_ms());
  // With the toast history open the user sees the toast arrive, so it does not count as unseen.
  toast_unseen = !menus.is_open(ToastHistoryMenu{});
  redraw(app);
  // weak_from_this is empty unless a shared_ptr owns this state; the timer then fires and does
  // nothing.
  toast_redraw_task(weak_from_this(), app);
}

void SharedState::push_thread_toast(const std::string& host, const std::string& thread_id, const std::string& text,
                                    ui::App& app) {
  push_toast(host + ": " + text, std::pair{host, thread_id}, app);
}

bool SharedState::open_menu(OpenMenu menu, ui::App& app) {
  if (!menus.open_menu(std::move(menu))) return false;
  redraw(app);
  return true;
}

void SharedState::close_menu(ui::App& app) {
  if (menus.close()) redraw(app);
}

void SharedState::toggle_menu(OpenMenu menu, ui::App& app) {
  // Asked first, because the move below gives the menu away.
  if (menus.is_open(menu)) return close_menu(app);
  if (menus.open_menu(std::move(menu))) redraw(app);
}

void SharedState::menu_outside_press(ui::App& app) {
  menus.outside_press();
  redraw(app);
}

void SharedState::copy_with_feedback(std::string key, std::string text, ui::App& app) {
  app.write_to_clipboard(text);
  *copied = key;
  redraw(app);
  // The timer keeps the mark that is in force now: `copied` may point to another pane's mark by
  // the time it fires.
  app.foreground().timer(kCopiedMark).then(app.foreground(), [app = &app, shared = weak_from_this(),
                                                              mark = std::weak_ptr(copied), key = std::move(key)] {
    // A later copy's mark stays for its own 1.2 s; a root or a pane gone has nothing to clear.
    auto kept = shared.lock();
    auto held = mark.lock();
    // The key is all that tells copies apart. Copy "a" at 0 ms and "b" at 500 ms: the timer at
    // 1200 ms finds "b" and leaves it, and the one at 1700 ms clears it.
    if (!kept || !held || !app->entity_alive(kept->owner) || *held != key) return;
    held->reset();
    kept->redraw(*app);
  }).detach();
}

const DirectoryStatus* SharedState::directory_status(const std::string& host, const std::string& path) {
  HostEntry* h = find_host(host);
  if (!h) return nullptr;
  if (auto it = h->directories.find(path); it != h->directories.end()) return &it->second;
  // Without this check, each lookup made before the answer arrives would send the same question
  // again.
  const bool asked = std::ranges::any_of(h->directory_requests, [&](const auto& kv) { return kv.second == path; });
  if (!asked && h->connected()) request_vcs_status(host, path);
  return nullptr;
}

void SharedState::request_vcs_status(const std::string& host, const std::string& path) {
  HostEntry* h = find_host(host);
  if (!h || !h->connected()) return;
  const std::uint64_t id = next_request_id();
  // Noted before sending, so directory_status sees the question as pending; on_vcs_status removes
  // it by the same id.
  h->directory_requests[id] = path;
  send_to_host(host, protocol::request::VcsStatus{id, path});
}

std::vector<std::string> SharedState::thread_dirs(const std::string& host, const std::string& thread_id) const {
  std::vector<std::string> dirs;
  const HostEntry* h = find_host(host);
  const protocol::ThreadSummary* summary = h ? h->threads.find_thread_row(thread_id) : nullptr;
  if (!summary) return dirs;
  if (summary->project_id) {
    if (const protocol::Project* project = find_project(*h, *summary->project_id)) dirs.push_back(project->path);
  }
  if (summary->workspace && !summary->workspace_missing) dirs.push_back(*summary->workspace);
  return dirs;
}

void SharedState::refresh_vcs_status(const std::string& host, const std::string& thread_id) {
  // Goes past directory_status, which would hand back the status already held and ask nothing.
  for (const std::string& dir : thread_dirs(host, thread_id)) request_vcs_status(host, dir);
}

bool SharedState::on_vcs_status(const std::string& host, Msg::VcsStatus& status) {
  HostEntry* h = find_host(host);
  if (!h) return false;
  // The host's word on a folder holds whoever asked for it, unless a later
  // question was answered first; one nobody asked for keeps that mark.
  h->directory_requests.erase(status.reply_to);
  DirectoryStatus& held = h->directories[status.path];
  if (status.reply_to != 0 && status.reply_to < held.answers) return false;
  // The mark never goes down: with 3 held, an unasked status (0) is stored but leaves 3, so a late
  // answer to 2 is still refused. The refs and branch are moved out of `status`.
  held = DirectoryStatus{status.vcs, status.dirty, std::move(status.refs), std::move(status.branch),
                         std::max(held.answers, status.reply_to)};
  return true;
}

widgets::OutsidePress close_menu_on_outside_press(const SharedHandle& shared) {
  return on_shared(shared, [](SharedState& s, ui::App& app) { s.menu_outside_press(app); });
}

}  // namespace velmoran::desktop::shell

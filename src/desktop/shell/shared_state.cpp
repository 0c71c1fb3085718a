#include "desktop/shell/shared_state.hpp"

#include <chrono>

#include "base/log.hpp"

namespace velmoran::desktop::shell {

using app::Velmoran;

namespace {

constexpr std::string_view kToastTarget = "velmoran_desktop::toasts";
// A toast leaves the screen after 8 s; this redraw takes it off on time.
constexpr auto kToastRedraw = std::chrono::milliseconds(8050);
constexpr auto kCopiedMark = std::chrono::milliseconds(1200);

}  // namespace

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

void SharedState::push_toast(std::string text, std::optional<std::pair<std::string, std::string>> thread, RootCx& cx) {
  log::info(kToastTarget, "toast: " + text);
  toasts.push(std::move(text), std::move(thread), now_ms());
  toasts_unseen = !menus.is_open(ToastHistoryMenu{});
  cx.notify();
  auto root = cx.weak_entity();
  ui::App* app = &cx.app();
  app->foreground()
      .timer(kToastRedraw)
      .then(app->foreground(), [app, root] { (void)app->update(root, [](Velmoran&, RootCx& ucx) { ucx.notify(); }); })
      .detach();
}

bool SharedState::open_menu(OpenMenu menu, RootCx& cx) {
  if (!menus.open_menu(std::move(menu))) return false;
  cx.notify();
  return true;
}

void SharedState::close_menu(RootCx& cx) {
  if (menus.close()) cx.notify();
}

void SharedState::toggle_menu(OpenMenu menu, RootCx& cx) {
  if (menus.is_open(menu)) return close_menu(cx);
  if (menus.open_menu(std::move(menu))) cx.notify();
}

void SharedState::menu_outside_press(RootCx& cx) {
  menus.outside_press();
  cx.notify();
}

void SharedState::copy_to_clipboard(std::string key, std::string text, RootCx& cx) {
  cx.app().write_to_clipboard(text);
  copied = key;
  cx.notify();
  auto root = cx.weak_entity();
  ui::App* app = &cx.app();
  app->foreground().timer(kCopiedMark).then(app->foreground(), [app, root, key = std::move(key)] {
    (void)app->update(root, [&](Velmoran& v, RootCx& ucx) {
      // A later copy's mark stays for its own 1.2 s.
      SharedState& shared = shared_of(v);
      if (shared.copied != key) return;
      shared.copied.reset();
      ucx.notify();
    });
  }).detach();
}

const DirectoryStatus* SharedState::directory_status(const std::string& host, const std::string& path) {
  HostEntry* h = find_host(host);
  if (!h) return nullptr;
  if (auto it = h->directories.find(path); it != h->directories.end()) return &it->second;
  const bool asked = std::ranges::any_of(h->directory_requests, [&](const auto& kv) { return kv.second == path; });
  if (!asked && h->connected()) refresh_directory_status(host, path);
  return nullptr;
}

void SharedState::refresh_directory_status(const std::string& host, const std::string& path) {
  HostEntry* h = find_host(host);
  if (!h || !h->connected()) return;
  const std::uint64_t id = next_request_id();
  h->directory_requests[id] = path;
  send_to_host(host, protocol::request::VcsStatus{id, path});
}

void SharedState::refresh_vcs_status(const std::string& host, const std::string& thread_id) {
  const HostEntry* h = find_host(host);
  const protocol::ThreadSummary* summary = h ? h->threads.find(thread_id) : nullptr;
  if (!summary) return;
  if (summary->project_id) {
    if (const protocol::Project* project = find_project(*h, *summary->project_id)) refresh_directory_status(host, project->path);
  }
  if (summary->workspace && !summary->workspace_missing) refresh_directory_status(host, *summary->workspace);
}

bool SharedState::on_vcs_status(const std::string& host, Msg::VcsStatus& status) {
  HostEntry* h = find_host(host);
  if (!h) return false;
  // The host's word on a folder holds whoever asked for it.
  h->directory_requests.erase(status.reply_to);
  h->directories[status.path] = DirectoryStatus{status.vcs, status.dirty, std::move(status.refs), std::move(status.branch)};
  return true;
}

widgets::OutsidePress close_menu_on_outside_press(ui::WeakEntity<Velmoran> root) {
  return [root = std::move(root)](ui::Window&, ui::App& app) {
    (void)app.update(root, [](Velmoran& v, RootCx& c) { shared_of(v).menu_outside_press(c); });
  };
}

}  // namespace velmoran::desktop::shell

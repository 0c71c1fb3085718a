#pragma once

// What every pane of the window may read and change: the hosts with their
// mirrored data and connections, the cache, the settings in force, the
// request ids, the toasts, the one open menu and the modal. The root owns
// it and routes the hosts' messages; a pane that is an entity of its own
// holds it as a SharedHandle, the others take it by reference.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/time.hpp"
#include "desktop/shell/host_entry.hpp"
#include "desktop/shell/host_routes.hpp"
#include "desktop/shell/menus.hpp"
#include "desktop/shell/settings_state.hpp"
#include "desktop/shell/toasts.hpp"
#include "desktop/services/cache.hpp"
#include "desktop/services/config.hpp"
#include "desktop/services/host_event.hpp"
#include "desktop/services/net.hpp"
#include "ui/app.hpp"

namespace velmoran::desktop::shell {

using CopiedMark = std::shared_ptr<std::optional<std::string>>;

struct SharedState : std::enable_shared_from_this<SharedState> {
  // The root, whose views draw what changes here; a pane's update redraws it too.
  ui::EntityId owner = 0;
  std::vector<HostEntry> hosts;
  std::shared_ptr<services::SharedCache> cache;
  // The networking thread's events to the root; none when no host is dialled.
  std::shared_ptr<services::Channel<services::HostEvent>> events;
  std::unique_ptr<services::NetHandle> net;
  std::uint64_t request_counter = 1;
  services::Config settings;
  services::SettingsStamp settings_stamp;
  // config.toml did not load: the first setter keeps it as config.toml.bad.
  bool settings_unreadable = false;
  std::filesystem::path config_dir;
  time::WallClock wall;
  ToastList toasts;
  bool toast_unseen = false;
  // The key of the copy button used last, for 1.2 s. The root model keeps
  // one; each open thread's pane keeps its own, which is the one in force
  // while it shows, so another thread opened meanwhile shows no check mark.
  CopiedMark root_copied = std::make_shared<std::optional<std::string>>();
  CopiedMark copied = root_copied;
  MenuSlot menus;
  std::optional<Modal> modal;

  // The first host of that name, byte for byte.
  HostEntry* find_host(std::string_view name);
  [[nodiscard]] const HostEntry* find_host(std::string_view name) const;
  // Ids grow by one from 2; 0 marks the lists a connection asks for itself.
  std::uint64_t next_request_id() { return ++request_counter; }
  // Queued without waiting; dropped for a host without a connection task.
  void send_to_host(const std::string& host, protocol::ClientMessage message);
  // The wall clock in ms, 0 before the epoch.
  [[nodiscard]] std::int64_t now_ms() const { return std::max<std::int64_t>(0, wall()); }
  // Kept in the history and shown for 8 s; a redraw takes it off on time.
  void push_toast(std::string text, std::optional<std::pair<std::string, std::string>> link, ui::App& app);
  // "<host>: <text>", leading to that thread.
  void push_thread_toast(const std::string& host, const std::string& thread_id, const std::string& text, ui::App& app);
  // The one open popup: opening one closes the other; refused while the
  // press that closed a menu lasts.
  bool open_menu(OpenMenu menu, ui::App& app);
  // Redraws when a menu was open.
  void close_menu(ui::App& app);
  // Opens the menu, or closes it when it is the open one.
  void toggle_menu(OpenMenu menu, ui::App& app);
  // A press outside the open menu closes it and guards the rest of the press.
  void menu_outside_press(ui::App& app);
  // Puts the text on the clipboard and marks the copy button of that key for 1.2 s.
  void copy_with_feedback(std::string key, std::string text, ui::App& app);
  [[nodiscard]] bool is_copied(std::string_view key) const { return *copied == key; }
  // What shows it drawn again.
  void redraw(ui::App& app) const;

  // Edits of threads and projects (changes.cpp): shown at once, stored, and
  // sent one at a time in order once the host has listed its threads.
  void submit_change(const std::string& host, services::Change change);
  void send_next_change(const std::string& host);
  void persist_outbox(const HostEntry& host);
  // Whether the reply answers the host's change in flight (and settles it).
  bool settle_outbox_reply(const std::string& host, std::uint64_t reply_to);
  // What a refusal did to the host's change in flight: none (it was for
  // another request), dropped as an answer would, or kept first to go again
  // (held; `first` for the first refusal since the host last took one).
  struct OutboxRefusal {
    bool ours = false;
    bool held = false;
    bool first = false;
  };
  OutboxRefusal refuse_outbox_change(const std::string& host, std::uint64_t reply_to, std::string_view message);
  // Each held outbox whose wait is over sends its front change again.
  void send_held_changes();

  // The status of a directory of a host, asked for once per connection.
  const DirectoryStatus* directory_status(const std::string& host, const std::string& path);
  void request_vcs_status(const std::string& host, const std::string& path);
  // The directories whose status the thread shows: its project's checkout,
  // then its workspace while that is there.
  [[nodiscard]] std::vector<std::string> thread_dirs(const std::string& host, const std::string& thread_id) const;
  // The status of each of the thread's directories asked again.
  void refresh_vcs_status(const std::string& host, const std::string& thread_id);
  // A folder's vcs_status, asked for or not, stored; false when its host is
  // unknown or a later question about the folder was answered already.
  bool on_vcs_status(const std::string& host, Msg::VcsStatus& status);
};

// The root's shared state as each pane holds it from its construction on:
// the root keeps it, a pane reads and changes it in its own updates.
using SharedHandle = std::shared_ptr<SharedState>;

// A handler (a pick, a button's) that changes the shared state in place,
// f(SharedState&, ui::App&), while the state is there.
template <class F>
auto on_shared(const SharedHandle& shared, F f) {
  return [weak = std::weak_ptr<SharedState>(shared), f = std::move(f)](ui::Window&, ui::App& app) {
    if (auto s = weak.lock()) f(*s, app);
  };
}

// A press outside the open menu closes it and guards the rest of the press.
widgets::OutsidePress close_menu_on_outside_press(const SharedHandle& shared);

// The root's shared state, for handlers that outlive the call that made them.

}  // namespace velmoran::desktop::shell

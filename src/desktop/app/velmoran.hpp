#pragma once

// The desktop window's root view and model: it owns the state every part
// shares (SharedState: the hosts, the cache, the settings, the toasts, the
// menu and the modal) and the panes' models (RootParts), and routes the
// hosts' messages to the parts that take them (host_routes.hpp). It lives
// on the UI thread as long as the window; hosts reach it only through the
// host events the networking thread delivers, one at a time, in order.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/time.hpp"
#include "desktop/shell/host_entry.hpp"
#include "desktop/shell/attachments.hpp"
#include "desktop/shell/caption.hpp"
#include "desktop/shell/menus.hpp"
#include "desktop/app/open_folder.hpp"
#include "desktop/app/root_input.hpp"
#include "desktop/app/root_parts.hpp"
#include "desktop/app/root_view.hpp"
#include "desktop/shell/settings_state.hpp"
#include "desktop/shell/shared_state.hpp"
#include "desktop/app/side_panel_root.hpp"
#include "desktop/shell/thread_pane.hpp"
#include "desktop/shell/toasts.hpp"
#include "desktop/usage/usage_state.hpp"
#include "desktop/usage/usage_time.hpp"
#include "desktop/input/text_input.hpp"
#include "desktop/services/cache.hpp"
#include "desktop/services/config.hpp"
#include "desktop/services/host_event.hpp"
#include "desktop/services/net.hpp"
#include "desktop/services/outbox.hpp"
#include "desktop/services/update.hpp"
#include "ui/app.hpp"
#include "ui/clipboard.hpp"
#include "ui/element.hpp"
#include "ui/focus.hpp"
#include "ui/image.hpp"
#include "ui/window.hpp"

namespace velmoran::desktop::app {

// What the root model starts from besides the cache and the settings.
struct Setup {
  std::filesystem::path config_dir;  // hosts.toml, theme/
  std::filesystem::path data_dir;    // forge.json, for forge tokens
  std::uint16_t port = 7777;         // of the local host's service
  // The local service to run when nothing answers on its port; none: only
  // connect to what answers there.
  std::optional<services::LocalStarter> local;
  time::WallClock wall = time::wall_ms;  // toasts' and the clock's times
  // config.toml was there but did not load: the defaults stand in for it.
  bool settings_unreadable = false;
  // Where the desktop's own updates come from; none: it never checks.
  std::optional<service::update::Updater> updates;
  // False: no host is dialled, and their states and messages come only
  // from whoever calls handle_host_event (a test scripting its hosts).
  bool dial_hosts = true;
};

// The one-second clock's count of wall seconds.
class SecondClock {
 public:
  // The tick a wall time makes: none within the wall second of the last one.
  std::optional<std::uint64_t> tick(std::int64_t now_ms) {
    const std::int64_t second = now_ms / 1000 * 1000;
    if (second == last_second_) return std::nullopt;
    last_second_ = second;
    return ++ticks_;
  }
  [[nodiscard]] std::uint64_t ticks() const { return ticks_; }

 private:
  std::int64_t last_second_ = 0;
  std::uint64_t ticks_ = 0;
};

class Island;

class Velmoran;
// Builds the root model: the hosts from their configuration and the cache,
// then the networking thread, which starts connecting at once.
Velmoran app_new(std::shared_ptr<services::SharedCache> cache, services::Config settings, Setup setup,
                 ui::Context<Velmoran>& cx);

class Velmoran {
 public:
  Velmoran(Velmoran&& other) noexcept = default;
  Velmoran& operator=(Velmoran&& other) noexcept = default;
  ~Velmoran();

  ui::AnyElement render(ui::Window& window, ui::Context<Velmoran>& cx);
  // What one region shows; its island calls it.
  ui::AnyElement render_pane(RegionKind kind, ui::Window& window, ui::Context<Velmoran>& cx);

  void handle_host_event(services::HostEvent event, ui::Context<Velmoran>& cx);
  void handle_host_message(const std::string& host, protocol::ServerMessage message, ui::Context<Velmoran>& cx);
  // The folder a launch asked to open, if any, then the one waiting opened
  // once local lists its project.
  void take_launches(std::optional<std::string> path, ui::Context<Velmoran>& cx);

  // One tick of the one-second clock (root_routes.cpp); ticks within one wall
  // second after the first do nothing.
  void clock_tick(ui::Context<Velmoran>& cx);

  // Settings › Hosts' save (root_routes.cpp): it writes hosts.toml and brings the
  // host list in line with it; a rename moves the host's cached rows, its
  // open thread and its stored target. None when saved, else the text to
  // show under the form.
  std::optional<std::string> save_host_form(const shell::HostForm& form, ui::Context<Velmoran>& cx);
  // The host list in line with hosts.toml; a host taken down leaves the main
  // pane when it shows one of its threads, and one removed for good takes
  // its group links along; an update menu with nothing left to show closes.
  void apply_hosts_file(const std::optional<std::string>& keep_rows, ui::Context<Velmoran>& cx);

  // The Settings modal (settings_root.cpp): a tab opens it, running the
  // tab's opening step; the page draws over the window while it is open.
  void open_settings_tab(std::uint8_t tab, ui::Window* window, ui::Context<Velmoran>& cx);
  // The sidebar's way in: the fields filled from the settings in force, the tab shown last.
  void open_settings(ui::Window* window, ui::Context<Velmoran>& cx);

  [[nodiscard]] std::uint64_t ticks() const { return clock_.ticks(); }

  [[nodiscard]] const std::optional<OpenFolder>& open_folder() const { return open_folder_.folder(); }
  [[nodiscard]] const ui::FocusHandle& focus_handle() const { return *focus_; }
  [[nodiscard]] const ui::Entity<Island>& island(RegionKind kind) const {
    return islands_[static_cast<std::size_t>(kind)];
  }

  void set_pane(thread::Pane pane, ui::Context<Velmoran>& cx);
  void persist_pane();
  void restore_pane(std::string_view value, ui::Context<Velmoran>& cx);
  [[nodiscard]] const thread::Pane& pane() const { return *pane_; }
  // The same as the panes that write to it hold it.
  [[nodiscard]] const thread::PaneHandle& pane_handle() const { return pane_; }
  // The one way the main pane changes from a list, a header or a host
  // message (velmoran.cpp).
  void show_pane(thread::Pane pane, ui::Window* window, ui::Context<Velmoran>& cx);

  // What every part shares, the root's to route.
  shell::SharedState& shared() { return *shared_; }
  [[nodiscard]] const shell::SharedState& shared() const { return *shared_; }
  // The same as each pane holds it.
  [[nodiscard]] const shell::SharedHandle& shared_handle() const { return shared_; }
  // The panes and panels the root owns (root_parts.hpp).
  RootParts& parts() { return parts_; }
  [[nodiscard]] const RootParts& parts() const { return parts_; }
  // The main pane and the side panel drawn again.
  void refresh_islands(ui::Context<Velmoran>& cx);

 private:
  // The host messages' handlers of each family (host_routes.hpp).
  friend struct HostsRoute;
  friend struct ThreadRoute;
  friend struct SidePanelRoute;
  friend struct UpdatesRoute;
  friend struct RepliesRoute;
  // The steps that span the panes, each family's own (dismiss.hpp,
  // side_panel_root.hpp, root_input.hpp).
  friend struct Dismiss;
  friend struct SidePanelRoot;
  friend class RootInput;
  friend RootInput& root_input_of(Velmoran& root);
  friend shell::WindowPlacement& placement_of(Velmoran& root);
  friend Velmoran app_new(std::shared_ptr<services::SharedCache> cache, services::Config settings, Setup setup,
                          ui::Context<Velmoran>& cx);
  Velmoran() = default;

  // Each pane holds it from its construction on.
  shell::SharedHandle shared_ = std::make_shared<shell::SharedState>();
  RootParts parts_;
  // What the root view's own controls call (root_view.hpp).
  RootViewHooks view_hooks_;
  SecondClock clock_;
  // Ticks left until the heaps give back what a big message's copies took:
  // those drawn from it go a frame or two after it is handled.
  std::uint8_t trim_in_ticks_ = 0;
  LaunchedFolder open_folder_;
  std::optional<ui::FocusHandle> focus_;
  std::vector<ui::Entity<Island>> islands_;
  // The selection, the claimed press, the divider drag and the frame timing (root_input.hpp).
  RootInput input_;
  shell::WindowPlacement placement_;
  thread::PaneHandle pane_ = std::make_shared<thread::Pane>(thread::pane::Inbox{});
};

// As the window gains or loses activation, the focus goes back to the root
// when what held it is no longer drawn (its dialog closed meanwhile).
void observe_window_refocus(ui::Window& window, RootCx& cx);

// The root's own focus once the current update is over; whatever took the
// focus meanwhile (a rename box, a search) keeps it.
void focus_root_later(ui::App& app, ui::FocusHandle home);

// Ticks on every change of the wall second while the root lives (root_routes.cpp).
void run_clock(Velmoran& root, RootCx& cx);

// The view of one region: it renders what the root says the region shows.
class Island {
 public:
  Island(ui::WeakEntity<Velmoran> root, RegionKind kind) : root_(std::move(root)), kind_(kind) {}
  ui::AnyElement render(ui::Window& window, ui::Context<Island>& cx);

 private:
  ui::WeakEntity<Velmoran> root_;
  RegionKind kind_;
};

}  // namespace velmoran::desktop::app

#include "base/async.hpp"
#include "base/log.hpp"
#include "driver/runtime/direct_runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <atomic>
#include <map>
#include <mutex>

#include <unistd.h>

#include "driver/apps/tools.hpp"
#include "driver/batch/run_steps.hpp"
#include "driver/batch/verify_state.hpp"
#include "driver/browser/catalogue.hpp"
#include "driver/browser/engine.hpp"
#include "driver/browser/linux/linux_platform.hpp"
#include "driver/browser/profile.hpp"
#include "driver/config/config_tools.hpp"
#include "driver/cursor/overlay/cue_sink.hpp"
#include "driver/cursor/overlay/cursor_tools.hpp"
#include "driver/cursor/overlay/overlay.hpp"
#include "driver/cursor/overlay/x11_window.hpp"
#include "driver/desktop/capture.hpp"
#include "driver/desktop/pointer.hpp"
#include "driver/desktop/x11/x11_clipboard.hpp"
#include "driver/desktop/wayland/wayland_clipboard.hpp"
#include "driver/desktop/wayland/wayland_desktop.hpp"
#include "driver/desktop/x11/x11_desktop.hpp"
#include "driver/engine/desktop_probe.hpp"
#include "driver/engine/pipeline.hpp"
#include "driver/engine/registry_slot.hpp"
#include "driver/history/tools.hpp"
#include "driver/input/tools.hpp"
#include "driver/mcp/guide_tool.hpp"
#include "driver/mcp/health_report.hpp"
#include "driver/perception/tools/visual_regions.hpp"
#include "driver/runtime/extension_tool.hpp"
#include "driver/runtime/update_tool.hpp"
#include "driver/recording/desktop_hooks.hpp"
#include "driver/recording/tools.hpp"
#include "driver/recording/turn_hooks.hpp"
#include "driver/script/replay.hpp"
#include "driver/script/run_script.hpp"
#include "driver/sessions/tools.hpp"
#include "driver/snapshots/session_marks.hpp"
#include "driver/snapshots/zoom.hpp"
#include "driver/tools/clipboard_tools.hpp"
#include "driver/tools/get_window_state.hpp"
#include "driver/tools/list_windows.hpp"
#include "driver/tools/page_tool.hpp"
#include "driver/tools/screen_tools.hpp"
#include "driver/tools/tree_diff.hpp"
#include "driver/tools/window_actions.hpp"

namespace quv::runtime {

namespace {

constexpr std::string_view kRuntimeTarget = "quv_driver_sdk::runtime";

std::atomic<bool> runtime_exists{false};

// The agent cursor through the overlay: positions in the cursor registry,
// glides by the overlay thread.
class OverlayPointer final : public input::PointerPlatform {
 public:
  OverlayPointer(std::shared_ptr<cursor::overlay::CursorRegistry> cursors,
                 std::function<desktop::DesktopServices&()> desktop)
      : cursors_(std::move(cursors)), desktop_(std::move(desktop)) {}
  std::optional<std::string> set_cursor_pos(std::int32_t x, std::int32_t y) override {
    auto moved = desktop::move_pointer(desktop_(), x, y);
    if (!moved) return moved.error().message;
    return std::nullopt;
  }
  [[nodiscard]] engine::ActionTransport pointer_transport() const override {
    return engine::ActionTransport::linux_x_test;
  }
  void record_cursor_position(std::string_view name, double x, double y) override {
    cursors_->set_position(name, x, y);
  }
  void unpin_cursor(std::string_view name) override {
    cursor::overlay::post_overlay_command(std::string(name), cursor::overlay::Unpin{});
  }
  boost::asio::awaitable<void> animate_cursor_to(std::string name, double x, double y) override {
    co_await cursor::overlay::animate_cursor_to(std::move(name), x, y);
  }

 private:
  std::shared_ptr<cursor::overlay::CursorRegistry> cursors_;
  std::function<desktop::DesktopServices&()> desktop_;
};

// The input tools' hand-offs to the agent cursor: each command goes to the
// process's overlay, and is dropped when there is none.
class OverlayActions final : public input::ActionOverlay {
 public:
  explicit OverlayActions(std::shared_ptr<cursor::overlay::CursorRegistry> cursors) : cursors_(std::move(cursors)) {}
  void begin_action(std::string_view session, std::string_view, desktop::WindowId window) override {
    cursor::overlay::begin_overlay_action(session, static_cast<cursor::overlay::WindowHandle>(window),
                                          &cursor::overlay::post_overlay_command);
  }
  boost::asio::awaitable<void> animate_cursor_for_action(std::string name, double x, double y,
                                                         std::optional<desktop::ScreenRect> focus) override {
    std::optional<cursor::overlay::Rect> outline;
    if (focus) outline = cursor::overlay::Rect{double(focus->x), double(focus->y), double(focus->width), double(focus->height)};
    co_await cursor::overlay::approach_cursor(cursor::overlay::process_overlay(), *cursors_, std::move(name), x, y,
                                              outline);
  }
  std::optional<std::pair<double, double>> recorded_position(std::string_view name) override {
    auto record = cursors_->get(name);
    if (!record || !record->x || !record->y) return std::nullopt;
    return std::pair(*record->x, *record->y);
  }
  void click_pulse(std::string_view name, double x, double y) override {
    if (!name.empty()) cursor::overlay::post_overlay_command(std::string(name), cursor::overlay::ClickPulse{x, y});
  }
  bool cursor_enabled(std::string_view name) override {
    return cursor::overlay::cursor_registry_lookup(cursors_.get(), name) && cursor::overlay::process_overlay() != nullptr;
  }
  void set_pressed(std::string_view name, bool pressed) override {
    cursor::overlay::post_overlay_command(std::string(name), cursor::overlay::SetPressed{pressed});
  }
  void snap_to(std::string_view name, double x, double y, double heading_radians) override {
    cursor::overlay::post_overlay_command(std::string(name), cursor::overlay::SnapTo{x, y, heading_radians});
  }

 private:
  std::shared_ptr<cursor::overlay::CursorRegistry> cursors_;
};

// The display, connected by the first call that needs it, and the desktop
// services over it (their waits on the blocking pool's clock).
class LazyDesktop {
 public:
  LazyDesktop(std::shared_ptr<desktop::DesktopPort> given, boost::asio::any_io_executor blocking)
      : port_(std::move(given)), blocking_(std::move(blocking)) {}
  desktop::DesktopPort& port() { return services().port(); }
  std::shared_ptr<desktop::DesktopPort> shared() {
    services();
    return port_;
  }
  desktop::DesktopServices& services() {
    std::call_once(made_, [this] {
      if (!port_ && desktop::wayland::wayland_selected()) port_ = desktop::wayland::WaylandDesktop::connect();
      if (!port_) port_ = desktop::x11::X11Desktop::connect();
      services_.emplace(port_, velmoran::time::steady_clock(blocking_));
    });
    return *services_;
  }

 private:
  std::once_flag made_;
  std::shared_ptr<desktop::DesktopPort> port_;
  boost::asio::any_io_executor blocking_;
  std::optional<desktop::DesktopServices> services_;
};

// The process that owns a window, as the display tells it, read on the
// blocking pool; none when the display cannot say.
boost::asio::awaitable<std::optional<std::int64_t>> window_owner_of(std::shared_ptr<LazyDesktop> desktop,
                                                                    boost::asio::any_io_executor blocking,
                                                                    desktop::WindowId window) {
  auto owner = co_await velmoran::async::run_blocking_checked(blocking, "the window owner read stopped",
                                                              [&] { return desktop->port().window_pid(window); });
  if (!owner || !*owner || **owner == 0) co_return std::nullopt;
  co_return static_cast<std::int64_t>(**owner);
}

// The desktop a runtime's actions go to: a given port's, else this
// system's (X11 or the private Wayland screen).
contract::DesktopPlatform desktop_platform(const desktop::DesktopPort* given) {
  return given && given->platform() == desktop::Platform::windows ? contract::DesktopPlatform::windows
                                                                  : contract::DesktopPlatform::linux_;
}

// The clipboard's owner thread, started by the first clipboard call; it
// lives as long as the clipboard tools.
class LazyClipboard {
 public:
  Result<std::shared_ptr<desktop::ClipboardBackend>> get() {
    std::call_once(made_, [this] {
      // The private screen's clipboard is its compositor's, as its port is.
      auto started =
          desktop::wayland::wayland_selected() ? desktop::wayland::start_clipboard() : desktop::x11::start_clipboard();
      if (started) clipboard_ = std::move(*started);
      else clipboard_ = std::unexpected(started.error());
    });
    return clipboard_;
  }

 private:
  std::once_flag made_;
  Result<std::shared_ptr<desktop::ClipboardBackend>> clipboard_ = velmoran::fail("the clipboard is not started");
};

// What the tools of one runtime are built from.
struct ToolParts {
  const DirectRuntimeOptions& options;
  sessions::Registry& sessions;
  std::shared_ptr<snapshots::SnapshotStore> store;
  boost::asio::any_io_executor blocking;
  std::shared_ptr<LazyDesktop> desktop;
  std::shared_ptr<snapshots::RetainedCaptureRegistry> captures;
  std::shared_ptr<engine::CaptureSettingsCell> capture_settings;
  std::shared_ptr<cursor::overlay::CursorRegistry> cursors;
  std::shared_ptr<browser::BrowserEngine> browser;
  std::shared_ptr<LazyClipboard> clipboard = std::make_shared<LazyClipboard>();
  std::shared_ptr<recording::Recorder> recorder;
  // Filled once the runtime is built, for the tools that call other tools.
  std::shared_ptr<engine::ToolRegistrySlot> registry_slot;

  [[nodiscard]] input::InputServices input_services() const {
    return {store, captures, [desktop = desktop]() -> desktop::DesktopServices& { return desktop->services(); },
            blocking, std::make_shared<OverlayActions>(cursors)};
  }
};

using ToolFactory = std::unique_ptr<engine::DriverTool> (*)(const ToolParts&);

template <auto Make>
std::unique_ptr<engine::DriverTool> session_tool(const ToolParts& parts) {
  return Make(parts.sessions);
}

std::unique_ptr<engine::DriverTool> health_report(const ToolParts& parts) {
  const auto& probe = parts.options.desktop_health;
  return std::make_unique<mcp::HealthReportTool>(linux_health_platform(probe ? probe : x11_desktop_health_probe()));
}

std::unique_ptr<engine::DriverTool> get_guide(const ToolParts&) { return mcp::make_get_guide_tool(); }

std::unique_ptr<engine::DriverTool> check_for_update(const ToolParts& parts) {
  return make_check_for_update_tool(parts.blocking);
}

std::unique_ptr<engine::DriverTool> move_cursor(const ToolParts& parts) {
  auto pointer = parts.options.pointer ? parts.options.pointer
                                       : std::make_shared<OverlayPointer>(parts.cursors, parts.input_services().desktop);
  return std::make_unique<input::MoveCursorTool>(std::move(pointer), parts.blocking);
}

std::unique_ptr<engine::DriverTool> set_agent_cursor_enabled(const ToolParts& parts) {
  return cursor::overlay::make_set_agent_cursor_enabled_tool(parts.cursors, &cursor::overlay::post_overlay_command);
}

std::unique_ptr<engine::DriverTool> set_agent_cursor_motion(const ToolParts&) {
  return cursor::overlay::make_set_agent_cursor_motion_tool(&cursor::overlay::post_overlay_command);
}

std::unique_ptr<engine::DriverTool> get_agent_cursor_state(const ToolParts& parts) {
  return cursor::overlay::make_get_agent_cursor_state_tool(parts.cursors);
}

std::unique_ptr<engine::DriverTool> set_agent_cursor_theme(const ToolParts& parts) {
  return cursor::overlay::make_set_agent_cursor_theme_tool(parts.cursors, &cursor::overlay::post_overlay_command);
}

std::unique_ptr<engine::DriverTool> zoom(const ToolParts& parts) {
  return std::make_unique<snapshots::ZoomTool>(
      parts.store,
      [desktop = parts.desktop](const desktop::ZoomCaptureRequest& request) {
        return desktop::capture_zoom_region(desktop->port(), request);
      },
      parts.blocking);
}

tools::DiscoveryParts discovery(const ToolParts& parts) {
  return {[desktop = parts.desktop] { return desktop->shared(); }, parts.blocking, &desktop::list_processes,
          static_cast<std::uint32_t>(::getpid())};
}

std::unique_ptr<engine::DriverTool> list_windows(const ToolParts& parts) {
  return std::make_unique<tools::ListWindowsTool>(discovery(parts));
}

std::unique_ptr<engine::DriverTool> get_accessibility_tree(const ToolParts& parts) {
  return std::make_unique<tools::AccessibilityTreeTool>(discovery(parts));
}

std::unique_ptr<engine::DriverTool> get_window_state(const ToolParts& parts) {
  return std::make_unique<tools::GetWindowStateTool>(
      tools::WindowStateParts{[desktop = parts.desktop] { return desktop->shared(); },
                              velmoran::time::steady_clock(parts.blocking), parts.blocking, parts.store,
                              parts.captures, parts.capture_settings, &desktop::process_name});
}

template <auto Make>
std::unique_ptr<engine::DriverTool> screen_tool(const ToolParts& parts) {
  return Make(tools::ScreenParts{[desktop = parts.desktop] { return desktop->shared(); }, parts.blocking,
                                 parts.captures});
}

template <auto Make>
std::unique_ptr<engine::DriverTool> clipboard_tool(const ToolParts& parts) {
  return Make(tools::ClipboardParts{[clipboard = parts.clipboard] { return clipboard->get(); }, parts.blocking});
}

// Whether an extension is installed or not: without one every call ends
// with not_installed.
std::unique_ptr<engine::DriverTool> parse_visual_regions(const ToolParts& parts) {
  return perception::tools::make_parse_visual_regions_tool(
      {parts.captures, perception::tools::capture_binding_callback(parts.captures),
       std::make_shared<perception::PerceptionClientCell>(perception::installed_perception_resolver()),
       parts.blocking});
}

std::unique_ptr<engine::DriverTool> page(const ToolParts& parts) {
  return tools::make_page_tool({[desktop = parts.desktop] { return desktop->shared(); }, parts.blocking});
}

template <auto Make>
std::unique_ptr<engine::DriverTool> app_tool(const ToolParts& parts) {
  return Make(apps::AppToolParts{[desktop = parts.desktop] { return desktop->shared(); }, parts.blocking, {}});
}

template <auto Make>
std::unique_ptr<engine::DriverTool> config_tool(const ToolParts& parts) {
  return Make(config::ConfigToolParts{parts.capture_settings, parts.cursors});
}

template <auto Make>
std::unique_ptr<engine::DriverTool> input_tool(const ToolParts& parts) {
  auto services = parts.input_services();
  return input::guarded_input_tool(Make(services), services);
}

void browser_tools(engine::ToolRegistry& registry, const ToolParts& parts) {
  browser::browser_tool_catalogue(registry, parts.browser);
}

// The browser engine of one runtime, on the Linux platform unless the
// options give another. Fresh profiles earlier drivers left behind go
// first, before any call can make one.
std::shared_ptr<browser::BrowserEngine> make_browser_engine(std::shared_ptr<browser::BrowserPlatform> platform,
                                                            std::shared_ptr<LazyDesktop> desktop,
                                                            boost::asio::any_io_executor blocking) {
  browser::remove_abandoned_profiles(&browser::linux_platform::end_browsers_of_profile);
  if (!platform) {
    platform = browser::linux_platform::make_linux_browser_platform(
        {[desktop] { return desktop->shared(); }, blocking, {}});
  }
  auto clock = velmoran::time::steady_clock(blocking);
  return std::make_shared<browser::BrowserEngine>(std::move(platform), clock,
                                                  browser::cdp::new_socket_registry(blocking, clock), blocking);
}

template <auto Make>
std::unique_ptr<engine::DriverTool> window_tool(const ToolParts& parts) {
  return Make(parts.input_services());
}

template <auto Make>
std::unique_ptr<engine::DriverTool> recording_tool(const ToolParts& parts) {
  return Make(parts.recorder, parts.blocking);
}

std::unique_ptr<engine::DriverTool> install_extension(const ToolParts& parts) {
  return make_install_extension_tool(parts.blocking);
}

std::unique_ptr<engine::DriverTool> install_ffmpeg(const ToolParts& parts) {
  return recording::make_install_ffmpeg_tool(parts.blocking);
}

std::unique_ptr<engine::DriverTool> verify_state(const ToolParts& parts) {
  return batch::make_verify_state_tool({velmoran::time::steady_clock(parts.blocking)});
}

std::unique_ptr<engine::DriverTool> run_steps(const ToolParts& parts) {
  batch::RunStepsParts run;
  run.slot = parts.registry_slot;
  run.clock = velmoran::time::steady_clock(parts.blocking);
  run.token_window = [store = std::weak_ptr(parts.store)](const boost::json::value& arguments)
      -> std::optional<std::pair<std::int64_t, std::uint64_t>> {
    auto s = store.lock();
    auto window = s ? s->element_token_window(arguments) : std::nullopt;
    if (!window) return std::nullopt;
    return std::pair<std::int64_t, std::uint64_t>{window->first, window->second};
  };
  run.recent_read = [](std::string_view snapshot_id, bool prune) -> std::optional<batch::BatchServices::RecentRead> {
    auto found = tools::ReadHistory::process().find_snapshot(snapshot_id, prune);
    if (!found) return std::nullopt;
    return batch::BatchServices::RecentRead{std::move(found->tree_markdown), found->pid, found->window_id};
  };
  return batch::make_run_steps_tool(std::move(run));
}

std::unique_ptr<engine::DriverTool> run_script(const ToolParts& parts) {
  return script::make_run_script_tool({parts.registry_slot, {}});
}

std::unique_ptr<engine::DriverTool> replay_trajectory(const ToolParts& parts) {
  return script::make_replay_trajectory_tool(parts.registry_slot);
}

// The built-in tools in the order they are registered and listed; the
// program's own tools and parse_visual_regions follow them. A slot that
// registers a whole family at its place has `add` instead of `make`.
struct ToolSlot {
  std::string_view name;
  ToolFactory make;
  void (*add)(engine::ToolRegistry&, const ToolParts&) = nullptr;
};
constexpr ToolSlot kToolTable[] = {
    {"list_apps", &app_tool<apps::make_list_apps_tool>},
    {"list_windows", &list_windows},
    {"get_window_state", &get_window_state},
    {"verify_state", &verify_state},
    {"launch_app", &app_tool<apps::make_launch_app_tool>},
    {"kill_app", &app_tool<apps::make_kill_app_tool>},
    {"bring_to_front", &input_tool<tools::make_bring_to_front_tool>},
    {"set_window_frame", &window_tool<tools::make_set_window_frame_tool>},
    {"invoke_menu", &window_tool<tools::make_invoke_menu_tool>},
    {"debug_window_info", &window_tool<tools::make_debug_window_info_tool>},
    {"click", &input_tool<input::make_click_tool>},
    {"double_click", &input_tool<input::make_double_click_tool>},
    {"right_click", &input_tool<input::make_right_click_tool>},
    {"drag", &input_tool<input::make_drag_tool>},
    {"type_text", &input_tool<input::make_type_text_tool>},
    {"press_key", &input_tool<input::make_press_key_tool>},
    {"hotkey", &input_tool<input::make_hotkey_tool>},
    {"set_value", &input_tool<tools::make_set_value_tool>},
    {"scroll", &input_tool<input::make_scroll_tool>},
    {"clipboard_read", &clipboard_tool<tools::make_clipboard_read_tool>},
    {"clipboard_write", &clipboard_tool<tools::make_clipboard_write_tool>},
    {"get_screen_size", &screen_tool<tools::make_get_screen_size_tool>},
    {"get_desktop_state", &screen_tool<tools::make_get_desktop_state_tool>},
    {"get_cursor_position", &screen_tool<tools::make_get_cursor_position_tool>},
    {"move_cursor", &move_cursor},
    {"set_agent_cursor_enabled", &set_agent_cursor_enabled},
    {"set_agent_cursor_motion", &set_agent_cursor_motion},
    {"get_agent_cursor_state", &get_agent_cursor_state},
    {"set_agent_cursor_theme", &set_agent_cursor_theme},
    {"check_permissions", &app_tool<apps::make_check_permissions_tool>},
    {"health_report", &health_report},
    {"get_config", &config_tool<config::make_get_config_tool>},
    {"set_config", &config_tool<config::make_set_config_tool>},
    {"get_accessibility_tree", &get_accessibility_tree},
    {"zoom", &zoom},
    {"page", &page},
    {"browser tools", nullptr, &browser_tools},
    {"start_recording", &recording_tool<recording::make_start_recording_tool>},
    {"stop_recording", &recording_tool<recording::make_stop_recording_tool>},
    {"get_recording_state", &recording_tool<recording::make_get_recording_state_tool>},
    {"replay_trajectory", &replay_trajectory},
    {"install_ffmpeg", &install_ffmpeg},
    {"start_session", &session_tool<sessions::make_start_session_tool>},
    {"get_session", &session_tool<sessions::make_get_session_tool>},
    {"list_sessions", &session_tool<sessions::make_list_sessions_tool>},
    {"end_session", &session_tool<sessions::make_end_session_tool>},
    {"get_guide", &get_guide},
    {"run_steps", &run_steps},
    {"run_script", &run_script},
    {"check_for_update", &check_for_update},
};

void register_driver_tools(engine::ToolRegistry& registry, const ToolParts& parts) {
  for (const auto& slot : kToolTable) {
    const auto make = [&] { return slot.make(parts); };
    if (slot.add) {
      slot.add(registry, parts);
    } else if (slot.name == "run_script") {
      engine::register_run_script(registry, make);
    } else {
      registry.register_tool(make());
    }
  }
  if (!parts.options.private_worker) {
    if (parts.options.history) {
      registry.register_tool(history::make_history_status_tool(parts.options.history));
      registry.register_tool(history::make_history_query_tool(parts.options.history));
    }
    registry.register_tool(install_extension(parts));
  }
  registry.register_tool(parse_visual_regions(parts));
}

// Held by the close: a runtime that goes meanwhile goes after it. One gone
// already did all this at its end.
boost::asio::awaitable<void> close_owned_state(sessions::Registry& registry, std::string prefix,
                                               std::shared_ptr<DirectRuntime> runtime) {
  if (!runtime) co_return;
  auto close = [&] {
    registry.sessions_with_prefix(prefix);
    registry.purge_sessions_with_prefix(prefix);
    if (runtime->snapshots()) runtime->snapshots()->purge_session(prefix);
    (void)runtime->recorder()->stop_recording_if(recording::StopSelector::any());
  };
  co_await velmoran::async::run_blocking(runtime->blocking_executor(), close);
}

}  // namespace

DirectRuntime::~DirectRuntime() {
  if (engine_) telemetry::install_session_tables(nullptr);
  // The recording ends with the runtime: its video finished, its files final.
  if (recorder_) (void)recorder_->stop_recording_if(recording::StopSelector::any());
  if (registry_) {
    for (auto hook : {session_end_hook_, browser_end_hook_, recording_end_hook_, cursor_end_hook_}) {
      if (hook) registry_->unregister_cleanup_hook(hook);
    }
    if (cursor_revival_hook_) registry_->unregister_session_start_hook(cursor_revival_hook_);
    if (cursor_provider_) registry_->unregister_cursor_provider(cursor_provider_);
    if (recording_provider_) registry_->unregister_recording_provider(recording_provider_);
  }
  if (snapshots_) snapshots::unregister_store(snapshots_->name());
  if (embedded_ && engine_ && registry_) {
    const std::string prefix = sessions::runtime_key_prefix(engine_->runtime_id());
    registry_->sessions_with_prefix(prefix);
    registry_->purge_sessions_with_prefix(prefix);
    registry_->resume_runtime(engine_->runtime_id());
  }
  engine_.reset();
  if (overlay_thread_) overlay_thread_->stop();
  runtime_exists.store(false);
}

boost::asio::awaitable<void> DirectRuntime::release_browser_connections(std::string prefix) const {
  if (browser_) co_await browser::release_runtime_browser_connections(*browser_, std::move(prefix));
}

// A session's agent cursor lives as long as the session: its end removes the
// record and the overlay's cursor, and a revival lets the overlay draw it
// again. Session rows read from the cursors and the recorder whether the
// session's cursor shows and whether a recording of it runs.
void DirectRuntime::register_session_status(sessions::Registry& sessions) {
  cursor_end_hook_ = sessions.register_session_end_hook(
      "agent_cursor", [cursors = std::weak_ptr(cursors_)](const std::string& session) -> std::optional<std::string> {
        if (auto held = cursors.lock()) held->remove(session);
        cursor::overlay::post_overlay_end(session);
        return std::nullopt;
      });
  cursor_revival_hook_ =
      sessions.register_session_start_hook([](const std::string& session) { cursor::overlay::post_overlay_reopen(session); });
  cursor_provider_ = sessions.register_cursor_provider([cursors = cursors_](const std::string& session) {
    const auto end = cursor::overlay::session_cursor_summary(*cursors, cursor::overlay::process_overlay(), session);
    return sessions::CursorSummary{end.cursor_count, end.theme_kind,  end.has_record,
                                   end.enabled,      end.visible_at_end, end.motion_customised};
  });
  recording_provider_ = sessions.register_recording_provider(
      [recorder = std::weak_ptr(recorder_)](const std::string& session) {
        auto held = recorder.lock();
        if (!held) return false;
        const auto now = held->recording_snapshot();
        return now.recording && now.owner == session;
      });
}

std::optional<std::string> desktop_unavailable_reason() {
  return desktop::wayland::wayland_selected() ? desktop::wayland::wayland_unavailable_reason()
                                              : engine::desktop_unavailable_reason();
}

Result<std::shared_ptr<DirectRuntime>> create_direct_runtime(DirectRuntimeOptions options) {
  if (runtime_exists.exchange(true)) {
    return velmoran::fail("runtime_already_exists: one direct Quv Driver runtime is already active in this process");
  }
  std::shared_ptr<DirectRuntime> rt(new DirectRuntime());  // from here its end lets the next one be made
  auto captures = snapshots::RetainedCaptureRegistry::create();
  if (!captures) return velmoran::fail(std::string(contract::capture_registry_error_text(captures.error())));
  rt->captures_ = std::move(*captures);
  rt->blocking_ = std::make_unique<velmoran::async::WorkerPool>(4);
  rt->capture_settings_ = std::make_shared<engine::CaptureSettingsCell>(engine::read_capture_settings());
  rt->cursors_ = std::make_shared<cursor::overlay::CursorRegistry>();
  if (options.overlay) {
    auto& overlay = cursor::overlay::init_overlay(*options.overlay);
    contract::install_cursor_event_sink(
        std::make_shared<const contract::CursorCueSink>(&cursor::overlay::forward_overlay_event));
    const bool enabled = overlay.with_state([](cursor::overlay::OverlayState& s) { return s.config.enabled; });
    // Without the overlay thread nothing reads the queue: posts are dropped.
    if (enabled) rt->overlay_thread_ = cursor::overlay::OverlayThread::start(overlay, *options.overlay);
    else overlay.close();
  }
  sessions::Registry& sessions = options.session_registry ? *options.session_registry : sessions::process_registry();
  if (!options.session_ended) {
    options.session_ended = [&sessions](std::string_view key) { return sessions.session_table_contains(key); };
  }
  engine::RuntimeOptions engine_options;
  rt->history_ = options.history;
  auto desktop = std::make_shared<LazyDesktop>(options.desktop, rt->blocking_->executor());
  // The one recorder: its turns see the desktop and the runtime's snapshots.
  rt->recorder_ = std::make_shared<recording::Recorder>(recording::desktop_recorder_platform(
      {[desktop] { return desktop->shared(); }, velmoran::time::steady_clock(rt->blocking_->executor()),
       [runtime = rt.get()] { return runtime->snapshots_; },
       [&sessions](std::string_view key) { return sessions.session_table_contains(key); }}));
  auto turn_hooks = std::make_shared<const recording::TurnHooks>(rt->recorder_, rt->blocking_->executor());
  engine_options.services =
      options.services ? options.services
                       : registry_engine_services(
                             sessions, rt->captures_, options.history, turn_hooks,
                             [runtime = rt.get()] { return runtime->snapshots_; },
                             desktop_platform(options.desktop.get()),
                             [desktop, blocking = rt->blocking_->executor()](std::uint64_t window) {
                               return window_owner_of(desktop, blocking, window);
                             });
  engine_options.not_interactive_reason =
      options.not_interactive_reason ? options.not_interactive_reason : &desktop_unavailable_reason;
  engine_options.ceiling = options.ceiling;
  engine_options.compatibility_mode = options.compatibility_mode;
  engine_options.compatibility_manifest = options.compatibility_manifest;
  engine_options.confirmation_provider = options.confirmation_provider;
  auto own_prefix = std::make_shared<std::string>();
  auto browser_engine = make_browser_engine(options.browser_platform, desktop, rt->blocking_->executor());
  rt->browser_ = browser_engine;
  auto registry_slot = std::make_shared<engine::ToolRegistrySlot>();
  engine_options.register_tools = [&](engine::ToolRegistry& registry) {
    *own_prefix = sessions::runtime_key_prefix(*engine::runtime_being_built());
    // The store is named by the runtime being built.
    rt->snapshots_ = std::make_shared<snapshots::SnapshotStore>(
        engine::current_call_runtime(nullptr).value_or(std::string(snapshots::kLegacyStoreName)),
        options.session_ended);
    snapshots::register_store(rt->snapshots_);
    ToolParts parts{options,         sessions,           rt->snapshots_, rt->blocking_->executor(),
                    desktop,         rt->captures_,      rt->capture_settings_, rt->cursors_,
                    browser_engine};
    parts.recorder = rt->recorder_;
    parts.registry_slot = registry_slot;
    register_driver_tools(registry, parts);
  };
  // Every direct runtime, the daemon's as much as an embedded one, reclaims
  // its idle sessions and stops a recording nobody uses.
  if (!options.reaper_clock) {
    rt->reaper_thread_ = std::make_unique<velmoran::async::WorkerPool>(1);
    options.reaper_clock = velmoran::time::steady_clock(rt->reaper_thread_->executor());
  }
  engine_options.clock = options.reaper_clock;
  engine_options.reap_idle = [registry = &sessions, own_prefix,
                              recorder = std::weak_ptr(rt->recorder_)](const engine::IdlePass& pass) {
    const auto reclaimed =
        registry->reclaim_idle_sessions(*own_prefix, registry->now(), std::chrono::seconds(pass.session_ttl));
    if (reclaimed > 0) {
      velmoran::log::info(kRuntimeTarget, "idle-TTL reclaimed runtime-owned sessions",
                          {{"count", std::to_string(reclaimed)}});
    }
    if (pass.idle_secs < pass.recording_ttl) return;
    auto held = recorder.lock();
    if (!held) return;
    // Only the recording seen here: one started meanwhile is left alone.
    const auto seen = held->recording_snapshot();
    if (!seen.generation) return;
    velmoran::log::warn(kRuntimeTarget, "recording idle " + std::to_string(pass.idle_secs) + "s \u2265 " +
                                            std::to_string(pass.recording_ttl) + "s TTL; auto-stopping");
    (void)held->stop_recording_if(recording::StopSelector::of_generation(*seen.generation));
  };
  // Closing the runtime ends what it owns, on its blocking pool: the
  // sessions under its prefix and what they kept, and the recording.
  engine_options.close_state = [registry = &sessions, own_prefix, weak = std::weak_ptr(rt)] {
    return close_owned_state(*registry, *own_prefix, weak.lock());
  };
  auto built = engine::build_session_runtime(std::move(engine_options));
  if (!built) {
    if (built.error().kind == engine::BuildRuntimeError::Kind::other) return std::unexpected(built.error().error);
    return velmoran::fail("invalid SDK configuration: " + built.error().error.message);
  }
  rt->engine_ = std::move(*built);
  browser_engine->launched_processes = rt->engine_->process_table_handle();
  registry_slot->fill(rt->engine_);
  rt->registry_ = &sessions;
  telemetry::install_session_tables(telemetry_session_tables(sessions, rt->engine_));
  // The session-end hooks: what the runtime kept for the session goes. A
  // session ended for idleness may be revived by its next call, so it keeps
  // the processes it launched; its grants end either way.
  auto end_session_state =
      [registry = &sessions, processes = rt->engine_->process_table_handle(), store = std::weak_ptr(rt->snapshots_),
       captures = std::weak_ptr(rt->captures_),
       consent = rt->engine_->consent_store_handle()](const std::string& session) -> std::optional<std::string> {
    snapshots::set_sanitizer_mark(session, false);
    if (auto p = processes.lock(); p && !registry->ended_for_idleness(session)) p->forget_session(session);
    if (auto c = captures.lock()) c->end_session(session);
    if (auto s = store.lock()) s->purge_session(session);
    if (auto c = consent.lock()) c->end_session(session);
    return std::nullopt;
  };
  rt->session_end_hook_ = sessions.register_session_end_hook("session_state", std::move(end_session_state));
  // Its bindings, browser grants and the isolated browsers it launched. A
  // clean-up of the user's browser that fails is kept under the key and
  // tried first when it ends again, by this hook alone.
  rt->browser_end_hook_ =
      sessions.register_session_end_hook("browser_state", browser::browser_session_end_hook(browser_engine));
  // A session's end finishes the recording it owns. A video that could not
  // be finished fails the clean-up, which end_session then reports; the
  // recording is over all the same, so the clean-up's next run succeeds.
  rt->recording_end_hook_ = sessions.register_session_end_hook(
      "recording", [recorder = std::weak_ptr(rt->recorder_)](const std::string& session) -> std::optional<std::string> {
        const auto held = recorder.lock();
        if (!held) return std::nullopt;
        if (auto finished = held->stop_recording_if(recording::StopSelector::owned_by(session)); !finished) {
          return finished.error().full();
        }
        return std::nullopt;
      });
  rt->register_session_status(sessions);
  rt->sessions_ = registry_directory(sessions);
  rt->embedded_ = options.embedded;
  rt->host_bundle_id_ = std::move(options.host_bundle_id);
  return rt;
}

}  // namespace quv::runtime

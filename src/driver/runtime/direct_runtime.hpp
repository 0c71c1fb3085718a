#pragma once

// The one driver runtime of a process (the daemon's, or direct MCP's): the
// engine's tool runtime with the driver's tools in their registration
// order, the engine services, and the session directory. Each reclaims its
// idle sessions and stops an idle recording; an embedded one also ends and
// forgets every session of its own when it goes. A second one while the
// first lives is refused.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/loops.hpp"
#include "base/result.hpp"
#include "base/time.hpp"
#include "driver/authorization/permission.hpp"
#include "driver/cursor/overlay/commands.hpp"
#include "driver/cursor/overlay/registry.hpp"
#include "driver/desktop/port.hpp"
#include "driver/engine/driver_config.hpp"
#include "driver/engine/runtime.hpp"
#include "driver/input/move_cursor.hpp"
#include "driver/runtime/linux_health.hpp"
#include "driver/runtime/sessions.hpp"
#include "driver/snapshots/captures.hpp"
#include "driver/snapshots/store.hpp"

namespace quv::cursor::overlay {
class OverlayThread;
}
namespace quv::browser {
struct BrowserEngine;
class BrowserPlatform;
}
namespace quv::recording {
class Recorder;
}

namespace quv::runtime {

using velmoran::Result;

struct DirectRuntimeOptions {
  // An advisory label of the embedding host (QUV_DRIVER_HOST_BUNDLE_ID).
  std::optional<std::string> host_bundle_id;
  // Embedding-host mode: serve with QUV_DRIVER_EMBEDDED "1", always for direct MCP.
  bool embedded = false;
  // An embedding host's private worker: of the program's own tools it offers
  // check_for_update alone (no history, no extension installs).
  bool private_worker = false;
  // The parts later work fills; each has a least form until then.
  std::shared_ptr<input::PointerPlatform> pointer;
  DesktopHealthProbe desktop_health;
  // The session registry; none: the process's.
  sessions::Registry* session_registry = nullptr;
  std::shared_ptr<engine::EngineServices> services;
  // Why the process may not own the desktop; none: the platform's probe.
  std::function<std::optional<std::string>()> not_interactive_reason;
  // The clock the runtime's idle reaper runs on; none: the steady
  // clock on a thread of the runtime's own.
  std::shared_ptr<velmoran::time::Clock> reaper_clock;
  // The desktop the window tools act on; none: the X11 display, connected
  // on first use.
  std::shared_ptr<desktop::DesktopPort> desktop;
  // What the browser tools drive browsers through; none: Linux's.
  std::shared_ptr<browser::BrowserPlatform> browser_platform;
  // Whether a session has ended: a snapshot read under it records nothing.
  // None: the session registry's ended-sessions table.
  snapshots::SnapshotStore::SessionEnded session_ended;
  // The agent cursor overlay's start-up configuration
  // (apply_startup_cursor_options). None: no overlay thread, and cursor
  // commands are dropped.
  std::optional<cursor::overlay::OverlayConfig> overlay;
  // The computer history of an admitted daemon: its tools are registered
  // and the default services record the calls' events into it. None: no
  // history, and nothing is recorded.
  std::shared_ptr<history::HistoryStore> history;
  // The ceiling trusted sessions are bound under (an embedding host's
  // explicit authorization). None: the process's environment.
  std::shared_ptr<authorization::DaemonAuthorizationCeiling> ceiling;
  // The mode and manifest those explicit options claim (see the engine's).
  std::optional<policy::PermissionMode> compatibility_mode;
  std::shared_ptr<const authorization::CapabilityManifest> compatibility_manifest;
  // Who decides the protected operations a person must allow (an embedding
  // host's authorization host). None: they are refused.
  std::shared_ptr<authorization::ConfirmationProvider> confirmation_provider;
};

class DirectRuntime {
 public:
  DirectRuntime(const DirectRuntime&) = delete;
  DirectRuntime& operator=(const DirectRuntime&) = delete;
  ~DirectRuntime();

  [[nodiscard]] const std::shared_ptr<engine::SessionRuntime>& engine() const { return engine_; }
  [[nodiscard]] SessionDirectory& sessions() const { return *sessions_; }
  [[nodiscard]] sessions::Registry& session_registry() const { return *registry_; }
  // The capture settings: config.json's when the runtime was built, until set_config replaces them.
  [[nodiscard]] engine::CaptureSettings capture_settings() const { return capture_settings_->get(); }
  [[nodiscard]] bool embedded() const { return embedded_; }
  [[nodiscard]] const std::optional<std::string>& host_bundle_id() const { return host_bundle_id_; }
  // What window reads leave for later actions, and the screenshots kept
  // under capture ids.
  [[nodiscard]] const std::shared_ptr<snapshots::SnapshotStore>& snapshots() const { return snapshots_; }
  [[nodiscard]] const std::shared_ptr<snapshots::RetainedCaptureRegistry>& captures() const { return captures_; }
  // Every agent cursor the sessions touched.
  [[nodiscard]] const std::shared_ptr<cursor::overlay::CursorRegistry>& cursors() const { return cursors_; }
  // The computer history, in a daemon whose preview is admitted.
  [[nodiscard]] const std::shared_ptr<history::HistoryStore>& history() const { return history_; }
  // Where the runtime's tools do their blocking work.
  [[nodiscard]] boost::asio::any_io_executor blocking_executor() const { return blocking_->executor(); }
  // The one trajectory recorder of the runtime's tools.
  [[nodiscard]] const std::shared_ptr<recording::Recorder>& recorder() const { return recorder_; }
  // The browser tools' grants, bindings and the browsers they launched.
  [[nodiscard]] const std::shared_ptr<browser::BrowserEngine>& browser() const { return browser_; }
  // A revoke-all: what the browser layer still holds for sessions under
  // `prefix` (grants, bindings, the isolated browsers they launched) goes.
  [[nodiscard]] boost::asio::awaitable<void> release_browser_connections(std::string prefix) const;

 private:
  friend Result<std::shared_ptr<DirectRuntime>> create_direct_runtime(DirectRuntimeOptions options);
  DirectRuntime() = default;
  void register_session_status(sessions::Registry& sessions);
  // Declared first, gone last: the tools' blocking work runs here.
  std::unique_ptr<velmoran::async::WorkerPool> blocking_;
  std::unique_ptr<velmoran::async::WorkerPool> reaper_thread_;  // outlives the engine and its timers
  std::shared_ptr<cursor::overlay::OverlayThread> overlay_thread_;  // ends with the runtime
  std::shared_ptr<cursor::overlay::CursorRegistry> cursors_;
  std::shared_ptr<snapshots::SnapshotStore> snapshots_;
  std::shared_ptr<snapshots::RetainedCaptureRegistry> captures_;
  std::uint64_t session_end_hook_ = 0;
  std::uint64_t browser_end_hook_ = 0;
  std::uint64_t recording_end_hook_ = 0;
  std::uint64_t cursor_end_hook_ = 0;
  std::uint64_t cursor_revival_hook_ = 0;
  std::uint64_t cursor_provider_ = 0;
  std::uint64_t recording_provider_ = 0;
  std::shared_ptr<engine::SessionRuntime> engine_;
  std::shared_ptr<SessionDirectory> sessions_;
  sessions::Registry* registry_ = nullptr;
  std::shared_ptr<engine::CaptureSettingsCell> capture_settings_;
  std::shared_ptr<history::HistoryStore> history_;
  std::shared_ptr<recording::Recorder> recorder_;
  std::shared_ptr<browser::BrowserEngine> browser_;
  bool embedded_ = false;
  std::optional<std::string> host_bundle_id_;
};

// The runtime under the process's authorization (QUV_DRIVER_PERMISSION_MODE
// and its companions). Fails as "invalid SDK configuration: ..." for
// authorization the environment cannot give, and with "runtime_already_exists:
// ..." while another runtime of the process lives.
Result<std::shared_ptr<DirectRuntime>> create_direct_runtime(DirectRuntimeOptions options);

// Why this process may not own the desktop its runtime would drive: the
// Wayland display's probe when the private screen's port is chosen, else
// the X display's; none when it may.
std::optional<std::string> desktop_unavailable_reason();

// The front ends ask the runtime whether a tool policy failed to load.
using authorization::policy_load_error;

}  // namespace quv::runtime

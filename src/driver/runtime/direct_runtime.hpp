#pragma once

// The one driver runtime of a process (the daemon's, or direct MCP's): the
// engine's tool runtime with the driver's tools in their registration
// order, the engine services, and the session directory. A second one while
// the first lives is refused.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/loops.hpp"
#include "base/result.hpp"
#include "driver/desktop/port.hpp"
#include "driver/engine/runtime.hpp"
#include "driver/mcp/move_cursor.hpp"
#include "driver/runtime/linux_health.hpp"
#include "driver/runtime/sessions.hpp"
#include "driver/snapshots/captures.hpp"
#include "driver/snapshots/store.hpp"

namespace quv::runtime {

using velmoran::Result;

struct DirectRuntimeOptions {
  // An advisory label of the embedding host (QUV_DRIVER_HOST_BUNDLE_ID).
  std::optional<std::string> host_bundle_id;
  // Embedding-host mode: serve with QUV_DRIVER_EMBEDDED "1", always for direct MCP.
  bool embedded = false;
  // The parts later work fills; each has a least form until then.
  std::shared_ptr<mcp::PointerPlatform> pointer;
  DesktopHealthProbe desktop_health;
  std::shared_ptr<SessionDirectory> sessions;
  std::shared_ptr<engine::EngineServices> services;
  // Why the process may not own the desktop; none: the platform's probe.
  std::function<std::optional<std::string>()> not_interactive_reason;
  // The desktop the window tools act on; none: the X11 display, connected
  // on first use.
  std::shared_ptr<desktop::DesktopPort> desktop;
  // Whether the session registry has ended a session: a snapshot read under
  // it records nothing. None: no session has ended (none is kept).
  snapshots::SnapshotStore::SessionEnded session_ended;
};

class DirectRuntime {
 public:
  DirectRuntime(const DirectRuntime&) = delete;
  DirectRuntime& operator=(const DirectRuntime&) = delete;
  ~DirectRuntime();

  [[nodiscard]] const std::shared_ptr<engine::SessionRuntime>& engine() const { return engine_; }
  [[nodiscard]] SessionDirectory& sessions() const { return *sessions_; }
  [[nodiscard]] bool embedded() const { return embedded_; }
  [[nodiscard]] const std::optional<std::string>& host_bundle_id() const { return host_bundle_id_; }
  // What window reads leave for later actions, and the screenshots kept
  // under capture ids.
  [[nodiscard]] const std::shared_ptr<snapshots::SnapshotStore>& snapshots() const { return snapshots_; }
  [[nodiscard]] const std::shared_ptr<snapshots::RetainedCaptureRegistry>& captures() const { return captures_; }

 private:
  friend Result<std::shared_ptr<DirectRuntime>> create_direct_runtime(DirectRuntimeOptions options);
  DirectRuntime() = default;
  // Declared first, gone last: the tools' blocking work runs here.
  std::unique_ptr<velmoran::async::WorkerPool> blocking_;
  std::shared_ptr<snapshots::SnapshotStore> snapshots_;
  std::shared_ptr<snapshots::RetainedCaptureRegistry> captures_;
  std::uint64_t session_end_hook_ = 0;
  std::shared_ptr<engine::SessionRuntime> engine_;
  std::shared_ptr<SessionDirectory> sessions_;
  bool embedded_ = false;
  std::optional<std::string> host_bundle_id_;
};

// The runtime under the process's authorization (QUV_DRIVER_PERMISSION_MODE
// and its companions). Fails as "invalid SDK configuration: ..." for
// authorization the environment cannot give, and with "runtime_already_exists:
// ..." while another runtime of the process lives.
Result<std::shared_ptr<DirectRuntime>> create_direct_runtime(DirectRuntimeOptions options);

// The recorded load failure of the process's managed tool policy ("managed
// policy: ..."), else of its user policy ("user policy: ..."), else none.
std::optional<std::string> policy_load_error();

// Engine services while the sessions and targets are not built: no runtime
// is suspended and no session has ended (none is kept), and no registered
// tool names a window target, a window revision or a capture scope, so
// there is none to refuse. The desktop capture scale is kept, and the
// captures are the given registry's when there is one.
std::shared_ptr<engine::EngineServices> least_engine_services(
    std::shared_ptr<const snapshots::RetainedCaptureRegistry> captures = nullptr);

// The agent cursor without its overlay, and no control of the real pointer
// until the desktop port is built.
std::shared_ptr<mcp::PointerPlatform> least_pointer_platform();

}  // namespace quv::runtime

#include "driver/runtime/direct_runtime.hpp"

#include <atomic>
#include <map>
#include <mutex>

#include "driver/engine/pipeline.hpp"

#include "driver/desktop/capture.hpp"
#include "driver/desktop/x11/x11_desktop.hpp"
#include "driver/mcp/health_report.hpp"
#include "driver/policy/permission_policy.hpp"
#include "driver/snapshots/zoom.hpp"

namespace quv::runtime {

namespace {

std::atomic<bool> runtime_exists{false};

class LeastServices final : public engine::EngineServices {
 public:
  explicit LeastServices(std::shared_ptr<const snapshots::RetainedCaptureRegistry> captures)
      : captures_(std::move(captures)) {}
  [[nodiscard]] bool runtime_suspended(std::string_view) const override { return false; }
  [[nodiscard]] bool session_ended_for(std::string_view, std::string_view) const override { return false; }
  std::expected<std::shared_ptr<void>, engine::SessionFailure> resolve_session(const engine::SessionRequest&) override {
    return std::shared_ptr<void>();
  }
  std::optional<engine::ToolResult> apply_action_target(std::string_view, boost::json::value&) override {
    return std::nullopt;
  }
  [[nodiscard]] std::optional<contract::SessionCaptureScope> capture_scope_for_session(std::string_view) const override {
    return std::nullopt;
  }
  std::optional<engine::ToolResult> check_window_revision(std::string_view, std::uint64_t,
                                                          const boost::json::value&) override {
    return std::nullopt;
  }
  void apply_capture_scale(boost::json::value& arguments) override {
    snapshots::apply_desktop_capture_scale(arguments);
  }
  void clear_capture_scale(std::string_view session_id) override {
    snapshots::clear_desktop_capture_scale(session_id);
  }
  void record_capture_scale(const boost::json::value& arguments, const boost::json::value& output) override {
    snapshots::record_desktop_capture_scale(arguments, output);
  }
  [[nodiscard]] const contract::CaptureRegistry* capture_registry() const override { return captures_.get(); }

 private:
  std::shared_ptr<const snapshots::RetainedCaptureRegistry> captures_;
};

class LeastPointer final : public mcp::PointerPlatform {
 public:
  std::optional<std::string> set_cursor_pos(std::int32_t, std::int32_t) override {
    return "moving the system pointer is not available in this build yet";
  }
  void record_cursor_position(std::string_view name, double x, double y) override {
    std::lock_guard lock(mutex_);
    positions_[std::string(name)] = {x, y};
  }
  void unpin_cursor(std::string_view) override {}
  boost::asio::awaitable<void> animate_cursor_to(std::string name, double x, double y) override {
    record_cursor_position(name, x, y);
    co_return;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::pair<double, double>> positions_;
};

// The display, connected by the first call that needs it.
class LazyDesktop {
 public:
  explicit LazyDesktop(std::shared_ptr<desktop::DesktopPort> given) : port_(std::move(given)) {}
  desktop::DesktopPort& port() {
    std::call_once(made_, [this] {
      if (!port_) port_ = desktop::x11::X11Desktop::connect();
    });
    return *port_;
  }

 private:
  std::once_flag made_;
  std::shared_ptr<desktop::DesktopPort> port_;
};

// The driver's tools, in the order they are registered and listed.
void register_driver_tools(engine::ToolRegistry& registry, const DirectRuntimeOptions& options,
                           const std::shared_ptr<snapshots::SnapshotStore>& store,
                           boost::asio::any_io_executor blocking) {
  registry.register_tool(std::make_unique<mcp::HealthReportTool>(linux_health_platform(
      options.desktop_health ? options.desktop_health : x11_desktop_health_probe())));
  registry.register_tool(
      std::make_unique<mcp::MoveCursorTool>(options.pointer ? options.pointer : least_pointer_platform()));
  auto desktop = std::make_shared<LazyDesktop>(options.desktop);
  registry.register_tool(std::make_unique<snapshots::ZoomTool>(
      store, [desktop](const desktop::ZoomCaptureRequest& request) {
        return desktop::capture_zoom_region(desktop->port(), request);
      },
      std::move(blocking)));
}

}  // namespace

std::optional<std::string> policy_load_error() {
  const auto& policies = policy::process_policies();
  if (const auto* failed = std::get_if<policy::PolicyLoadFailed>(&policies.managed)) return "managed policy: " + failed->text;
  if (const auto* failed = std::get_if<policy::PolicyLoadFailed>(&policies.user)) return "user policy: " + failed->text;
  return std::nullopt;
}

std::shared_ptr<engine::EngineServices> least_engine_services(
    std::shared_ptr<const snapshots::RetainedCaptureRegistry> captures) {
  return std::make_shared<LeastServices>(std::move(captures));
}

std::shared_ptr<mcp::PointerPlatform> least_pointer_platform() { return std::make_shared<LeastPointer>(); }

DirectRuntime::~DirectRuntime() {
  if (session_end_hook_) session_hooks().unregister_end_hook(session_end_hook_);
  if (snapshots_) snapshots::unregister_store(snapshots_->name());
  runtime_exists.store(false);
}

Result<std::shared_ptr<DirectRuntime>> create_direct_runtime(DirectRuntimeOptions options) {
  if (runtime_exists.exchange(true)) {
    return velmoran::fail("runtime_already_exists: one direct Quv Driver runtime is already active in this process");
  }
  std::shared_ptr<DirectRuntime> rt(new DirectRuntime());  // from here its end lets the next one be made
  auto captures = snapshots::RetainedCaptureRegistry::create();
  if (!captures) return velmoran::fail(std::string(snapshots::error_text(captures.error())));
  rt->captures_ = std::move(*captures);
  rt->blocking_ = std::make_unique<velmoran::async::WorkerPool>(4);
  engine::RuntimeOptions engine_options;
  engine_options.services = options.services ? options.services : least_engine_services(rt->captures_);
  engine_options.not_interactive_reason = options.not_interactive_reason;
  engine_options.register_tools = [&](engine::ToolRegistry& registry) {
    // The store is named by the runtime being built.
    rt->snapshots_ = std::make_shared<snapshots::SnapshotStore>(
        engine::current_call_runtime(nullptr).value_or(std::string(snapshots::kLegacyStoreName)),
        options.session_ended);
    snapshots::register_store(rt->snapshots_);
    register_driver_tools(registry, options, rt->snapshots_, rt->blocking_->executor());
  };
  auto built = engine::build_session_runtime(std::move(engine_options));
  if (!built) {
    const std::string& why = built.error().message;
    if (why.starts_with("Quv Driver requires")) return std::unexpected(built.error());
    return velmoran::fail("invalid SDK configuration: " + why);
  }
  rt->engine_ = std::move(*built);
  // The session-end hook: the session's snapshots go, and its captures are
  // no longer its own.
  rt->session_end_hook_ = session_hooks().register_end_hook(
      "snapshots", [store = std::weak_ptr(rt->snapshots_), captures = std::weak_ptr(rt->captures_)](
                       const std::string& session) {
        if (auto s = store.lock()) s->purge_session(session);
        if (auto c = captures.lock()) c->end_session(session);
      });
  rt->sessions_ = options.sessions ? std::move(options.sessions) : no_sessions();
  rt->embedded_ = options.embedded;
  rt->host_bundle_id_ = std::move(options.host_bundle_id);
  return rt;
}

}  // namespace quv::runtime

#include "driver/runtime/direct_runtime.hpp"

#include <atomic>
#include <map>
#include <mutex>

#include "driver/mcp/health_report.hpp"
#include "driver/policy/permission_policy.hpp"

namespace quv::runtime {

namespace {

std::atomic<bool> runtime_exists{false};

class LeastServices final : public engine::EngineServices {
 public:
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

// The driver's tools, in the order they are registered and listed.
void register_driver_tools(engine::ToolRegistry& registry, const DirectRuntimeOptions& options) {
  registry.register_tool(std::make_unique<mcp::HealthReportTool>(linux_health_platform(
      options.desktop_health ? options.desktop_health : x11_desktop_health_probe())));
  registry.register_tool(
      std::make_unique<mcp::MoveCursorTool>(options.pointer ? options.pointer : least_pointer_platform()));
}

}  // namespace

std::optional<std::string> policy_load_error() {
  const auto& policies = policy::process_policies();
  if (const auto* failed = std::get_if<policy::PolicyLoadFailed>(&policies.managed)) return "managed policy: " + failed->text;
  if (const auto* failed = std::get_if<policy::PolicyLoadFailed>(&policies.user)) return "user policy: " + failed->text;
  return std::nullopt;
}

std::shared_ptr<engine::EngineServices> least_engine_services() { return std::make_shared<LeastServices>(); }

std::shared_ptr<mcp::PointerPlatform> least_pointer_platform() { return std::make_shared<LeastPointer>(); }

DirectRuntime::~DirectRuntime() { runtime_exists.store(false); }

Result<std::shared_ptr<DirectRuntime>> create_direct_runtime(DirectRuntimeOptions options) {
  if (runtime_exists.exchange(true)) {
    return velmoran::fail("runtime_already_exists: one direct Quv Driver runtime is already active in this process");
  }
  std::shared_ptr<DirectRuntime> rt(new DirectRuntime());  // from here its end lets the next one be made
  engine::RuntimeOptions engine_options;
  engine_options.services = options.services ? options.services : least_engine_services();
  engine_options.not_interactive_reason = options.not_interactive_reason;
  engine_options.register_tools = [&](engine::ToolRegistry& registry) { register_driver_tools(registry, options); };
  auto built = engine::build_session_runtime(std::move(engine_options));
  if (!built) {
    const std::string& why = built.error().message;
    if (why.starts_with("Quv Driver requires")) return std::unexpected(built.error());
    return velmoran::fail("invalid SDK configuration: " + why);
  }
  rt->engine_ = std::move(*built);
  rt->sessions_ = options.sessions ? std::move(options.sessions) : no_sessions();
  rt->embedded_ = options.embedded;
  rt->host_bundle_id_ = std::move(options.host_bundle_id);
  return rt;
}

}  // namespace quv::runtime

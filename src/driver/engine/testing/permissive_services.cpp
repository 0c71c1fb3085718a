#include "driver/engine/testing/permissive_services.hpp"

namespace quv::engine::testing {

bool PermissiveServices::runtime_suspended(std::string_view) const { return false; }

bool PermissiveServices::session_ended_for(std::string_view, std::string_view) const { return false; }

std::expected<std::shared_ptr<void>, SessionFailure> PermissiveServices::resolve_session(const SessionRequest&) {
  return std::shared_ptr<void>();
}

std::optional<ToolResult> PermissiveServices::apply_action_target(std::string_view, boost::json::value&) {
  return std::nullopt;
}

std::optional<contract::SessionCaptureScope> PermissiveServices::capture_scope_for_session(std::string_view) const {
  return std::nullopt;
}

}  // namespace quv::engine::testing

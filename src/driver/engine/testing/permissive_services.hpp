#pragma once

// Engine services that let every call through: no runtime is suspended, no
// session has ended or belongs elsewhere, every action target passes, no
// session has a capture scope. They keep no snapshots. For tests of the
// engine and of what is built on it; no program links this library.

#include "driver/engine/services.hpp"

namespace quv::engine::testing {

class PermissiveServices : public EngineServices {
 public:
  [[nodiscard]] bool runtime_suspended(std::string_view runtime_id) const override;
  [[nodiscard]] bool session_ended_for(std::string_view session_id, std::string_view transport) const override;
  std::expected<std::shared_ptr<void>, SessionFailure> resolve_session(const SessionRequest& request) override;
  std::optional<ToolResult> apply_action_target(std::string_view tool, boost::json::value& arguments) override;
  [[nodiscard]] std::optional<contract::SessionCaptureScope> capture_scope_for_session(
      std::string_view label) const override;
};

}  // namespace quv::engine::testing

/*
 * Wraps the capture registry in a callback that looks up a session's binding and turns a refusal
 * into one fixed visual parse error.
 */
#include "driver/perception/tools/capture_binding.hpp"

namespace quv::perception::tools {

// The callback shares ownership of the registry, so it stays usable after the caller drops its own
// pointer. Whatever the lookup's error was, the detail is the InvalidBinding text.
CaptureBindingCallback capture_binding_callback(std::shared_ptr<snapshots::RetainedCaptureRegistry> registry) {
  return [registry = std::move(registry)](
             std::optional<std::string_view> session) -> std::expected<contract::CaptureBinding, contract::VisualParseError> {
    auto binding = contract::session_capture_binding(*registry, session);
    if (binding) return std::move(*binding);
    return std::unexpected(contract::VisualParseError{
        contract::VisualParseErrorCode::capture_generation_mismatch, "capture session binding is unavailable", false,
        std::string(contract::capture_registry_error_text(contract::CaptureRegistryError::InvalidBinding))});
  };
}

}  // namespace quv::perception::tools

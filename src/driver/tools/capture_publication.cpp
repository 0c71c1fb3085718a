#include "driver/tools/capture_publication.hpp"

#include "driver/contract/capture_errors.hpp"
#include "driver/desktop/observations.hpp"

namespace quv::tools {

std::expected<std::string, engine::ToolResult> publish_capture(snapshots::RetainedCaptureRegistry& captures,
                                                               std::optional<std::string_view> session,
                                                               std::string_view what, snapshots::CaptureTarget target,
                                                               std::string png, std::uint32_t shown_width,
                                                               std::uint32_t shown_height,
                                                               std::uint32_t captured_width,
                                                               std::uint32_t captured_height) {
  const auto geometry = desktop::capture_scale(shown_width, shown_height, captured_width, captured_height);
  if (!geometry) {
    return std::unexpected(engine::tool_error_result(std::string(what) + " capture geometry is invalid: " +
                                                     geometry.error().message));
  }
  snapshots::RegisterCapture capture{std::move(target), std::move(png), geometry->a,       geometry->b, geometry->c,
                                     geometry->d,       geometry->scale_x, geometry->scale_y, nullptr};
  auto id = captures.register_capture(session, std::move(capture));
  if (!id) {
    return std::unexpected(engine::tool_error_result(std::string(what) + " capture publication failed: " +
                                                     std::string(contract::capture_registry_error_text(id.error()))));
  }
  return std::move(*id);
}

}  // namespace quv::tools

#pragma once

// Publishing a screenshot in the capture registry, so that later calls can
// name its pixels by `capture_id`: the scale from the picture the agent saw
// to the pixels captured, and the registry's answer.

#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "driver/engine/results.hpp"
#include "driver/snapshots/captures.hpp"

namespace quv::tools {

// The capture's id, or the error result ("<what> capture geometry is
// invalid: …", "<what> capture publication failed: …").
std::expected<std::string, engine::ToolResult> publish_capture(snapshots::RetainedCaptureRegistry& captures,
                                                               std::optional<std::string_view> session,
                                                               std::string_view what, snapshots::CaptureTarget target,
                                                               std::string png, std::uint32_t shown_width,
                                                               std::uint32_t shown_height,
                                                               std::uint32_t captured_width,
                                                               std::uint32_t captured_height);

}  // namespace quv::tools

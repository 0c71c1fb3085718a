#pragma once

// The capture-binding callback the visual-region parse is built with: the
// calling session's binding in the runtime's capture registry, or the
// refusal that names why there is none.

#include <boost/json/value.hpp>

#include <expected>
#include <functional>
#include <memory>

#include "driver/contract/visual.hpp"
#include "driver/snapshots/captures.hpp"

namespace quv::perception::tools {

using CaptureBindingCallback =
    std::function<std::expected<contract::CaptureBinding, contract::VisualParseError>(std::optional<std::string_view>)>;

// Takes the call's session key. A call without one fails with
// "capture session binding is unavailable" (code capture_generation_mismatch,
// not retryable), the registry's reason as its detail.
CaptureBindingCallback capture_binding_callback(std::shared_ptr<snapshots::RetainedCaptureRegistry> registry);

}  // namespace quv::perception::tools

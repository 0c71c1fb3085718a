#pragma once

// Two refusals before any input is delivered: a background click on the
// desktop (the desktop has no background route), and an action planned from
// a UI tree revision of its window that is no longer the current one.

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string_view>

#include "driver/engine/services.hpp"
#include "driver/engine/tool.hpp"

namespace quv::engine {

// A `click` with scope "desktop" and delivery_mode "background".
std::optional<ToolResult> check_desktop_click_delivery(std::string_view tool, const boost::json::value& arguments);
// The "background_unavailable" refusal, keeping the base object's members.
ToolResult refuse_desktop_background_click(const boost::json::value& base);

// The call's window (its pid and window_id, else its element token's) at
// another revision than `expected`, at none, or not known: "stale_revision".
std::optional<ToolResult> check_window_revision(const EngineServices& services, std::string_view tool,
                                                std::uint64_t expected, const boost::json::value& arguments);

}  // namespace quv::engine

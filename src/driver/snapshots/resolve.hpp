#pragma once

// Turning what an action names into what it can act on, from the store:
// an element token (full, or a bare row number) into an element target,
// screenshot pixels into window pixels by the scale of the screenshot the
// agent saw, and zoomed-image pixels through the zoom context. Every
// failure is a refusal that says why and which call to make next.

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "driver/engine/tool.hpp"
#include "driver/snapshots/store.hpp"

namespace quv::snapshots {

struct ElementTarget {
  SnapshotRow row;  // its kind is never no_target, its element is set
  std::uint64_t window_id = 0;
  std::uint64_t row_number = 0;
};

// No element target (no string `element_token`): the tool uses x,y.
struct NoElementTarget {};

using ElementResolution = std::variant<ElementTarget, NoElementTarget, engine::ToolResult>;

// By the `element_token` of the arguments, among the session's snapshots.
ElementResolution resolve_element_target(SnapshotStore& store, std::uint32_t pid, const boost::json::value& arguments,
                                         const std::optional<std::string>& session);

// The refusal for a token the window-target layer cannot attribute to a
// live snapshot.
engine::ToolResult stale_element_token_refusal(const std::vector<CurrentSnapshot>& current,
                                               std::optional<std::uint32_t> pid);

struct ScreenshotFrame {
  std::uint64_t window_id = 0;
  std::uint64_t frame_id = 0;
  double scale = 1;
  std::uint32_t number = 0;
};

enum class FrameMissing : std::uint8_t { window_never_read, no_screenshot, other_session, ambiguous_window };

// The "screenshot_context_missing" refusal.
engine::ToolResult screenshot_context_missing(FrameMissing reason, std::optional<std::uint32_t> pid,
                                              std::optional<std::uint64_t> window);

std::variant<ScreenshotFrame, engine::ToolResult> screenshot_frame_lookup(SnapshotStore& store,
                                                                          std::optional<std::uint32_t> pid,
                                                                          std::optional<std::uint64_t> window,
                                                                          const std::optional<std::string>& session);

// Whose screenshots an action's pixels refer to: the call's session, and
// whether its caller gives native window pixels already.
struct PixelCaller {
  std::optional<std::string> session;
  bool native_window_pixels = false;
};
PixelCaller pixel_caller(const engine::CallScope& scope);

// 1.0 for native window pixels, else the frame's scale.
std::variant<double, engine::ToolResult> screenshot_scale_for_action(SnapshotStore& store, std::uint32_t pid,
                                                                     std::optional<std::uint64_t> window,
                                                                     const PixelCaller& caller);

// Scaled and saturated to 32 bits (NaN gives 0, fractions truncate).
std::variant<std::pair<std::int32_t, std::int32_t>, engine::ToolResult> scroll_point_from_pixels(
    SnapshotStore& store, std::uint32_t pid, std::optional<std::uint64_t> window, const PixelCaller& caller, double x,
    double y);

// The one zoom context of the session's records of the pid (of that window
// when given), or the "zoom_context_missing" refusal.
std::variant<ZoomContext, engine::ToolResult> find_zoom_context(SnapshotStore& store, std::uint32_t pid,
                                                                std::optional<std::uint64_t> window,
                                                                const std::optional<std::string>& session);
engine::ToolResult zoom_context_missing(std::uint32_t pid, std::optional<std::uint64_t> window);

// How a point of the image an agent read becomes a window point: origin
// plus factor times it.
struct ImageMapping {
  double origin_x = 0;
  double origin_y = 0;
  double factor = 1;
};
// From the zoomed image (`from_zoom`), else by the window's screenshot scale.
std::variant<ImageMapping, engine::ToolResult> image_mapping(SnapshotStore& store, std::uint32_t pid,
                                                             std::optional<std::uint64_t> window,
                                                             const PixelCaller& caller, bool from_zoom);

}  // namespace quv::snapshots

#include "driver/snapshots/zoom.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "base/async.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "driver/contract/conventions.hpp"
#include "driver/engine/results.hpp"
#include "driver/snapshots/resolve.hpp"

namespace quv::snapshots {

using boost::json::object;
using boost::json::value;
using engine::ToolResult;

namespace {

constexpr std::string_view kDescription =
    "Zoom into a rectangular region of a window screenshot at full (native) resolution. Use this when "
    "`get_window_state` returned a resized image and you need to read small text, identify icons, or verify UI "
    "details.\n\n"
    "Corners, not a size: x1,y1 is the top-left and x2,y2 the bottom-right (x,y,width,height is also accepted and "
    "converted). Coordinates `x1, y1, x2, y2` are in the same pixel space as the screenshot returned by "
    "`get_window_state` (i.e. the resized image if `max_image_dimension` is active). The maximum zoom region width "
    "is 500 px in scaled-image coordinates.\n\n"
    "A 20% padding is automatically added on every side of the requested region so the target remains visible even "
    "if the caller's coordinates are slightly off.\n\n"
    "After a zoom, pass `from_zoom=true` to click/type_text to auto-translate coordinates back to full-window space. "
    "Coordinate actions return `screenshot_context_missing` when no current snapshot contains a screenshot owned by "
    "this session. `from_zoom` actions return `zoom_context_missing` when the zoom was never created or was "
    "replaced; call `get_window_state`, then `zoom`, again on the same connection.\n\n"
    "Windows-specific: `window_id` is the canonical addressing field (HWND). `pid` is preferred when available; "
    "otherwise the driver resolves the unique current snapshot owned by this session and window.";

// The input's table, for its schema; the body reads the members with its own
// texts.
struct ZoomInput {
  std::optional<std::int64_t> pid;
  std::uint64_t window_id = 0;
  double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  static constexpr std::string_view json_name = "ZoomInput";
  static constexpr auto json_rules = contract::kClosedRules;
  using S = ZoomInput;
  static constexpr auto json_fields = std::tuple{
      contract::optional("pid", &S::pid)
          .with_schema(&contract::integer_schema)
          .describe("Optional target process ID. When omitted, the unique current snapshot for this session and HWND "
                    "is used."),
      contract::required("window_id", &S::window_id)
          .with_schema(&contract::integer_schema)
          .describe("HWND of the target window."),
      contract::required("x1", &S::x1).describe("Left edge of the region (resized-image pixels)."),
      contract::required("y1", &S::y1).describe("Top edge of the region (resized-image pixels)."),
      contract::required("x2", &S::x2).describe("Right edge of the region (resized-image pixels)."),
      contract::required("y2", &S::y2).describe("Bottom edge of the region (resized-image pixels).")};
};

constexpr std::string_view kZoomed =
    "\xE2\x9C\x85 Zoomed region captured at native resolution. To click a target in this image, use `click(pid, x, y, "
    "from_zoom=true)` where x,y are pixel coordinates in THIS zoomed image \xE2\x80\x94 the driver maps them back "
    "automatically.";

std::optional<double> number(const object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (!v) return std::nullopt;
  if (v->is_double()) return v->get_double();
  if (v->is_int64()) return static_cast<double>(v->get_int64());
  if (v->is_uint64()) return static_cast<double>(v->get_uint64());
  return std::nullopt;
}

}  // namespace

ZoomTool::ZoomTool(std::shared_ptr<SnapshotStore> store, Capture capture, boost::asio::any_io_executor blocking)
    : store_(std::move(store)), capture_(std::move(capture)), blocking_(std::move(blocking)) {}

const engine::ToolDescriptor& ZoomTool::descriptor() const {
  static const engine::ToolDescriptor kDescriptor{
      "zoom", std::string(kDescription), contract::input_schema_for<ZoomInput>(false),
      contract::ToolAnnotations{.read_only = true, .destructive = false, .idempotent = false, .open_world = false}};
  return kDescriptor;
}

boost::asio::awaitable<velmoran::Result<velmoran::Result<desktop::ZoomCapture>>> ZoomTool::spawn_zoom_capture(
    desktop::ZoomCaptureRequest request) const {
  auto capture = [capture = capture_, request] { return capture(request); };
  co_return co_await velmoran::async::run_blocking_checked(blocking_, "the zoom capture failed", std::move(capture));
}

boost::asio::awaitable<ToolResult> ZoomTool::invoke(const engine::CallScope& scope, value arguments) const {
  static const object kEmpty;
  const auto& o = arguments.is_object() ? arguments.get_object() : kEmpty;
  std::optional<std::uint32_t> pid;
  if (const auto* p = o.if_contains("pid"); p && !p->is_null()) {
    const bool fits = (p->is_int64() && p->get_int64() >= std::numeric_limits<std::int32_t>::min() &&
                       p->get_int64() <= std::numeric_limits<std::int32_t>::max()) ||
                      (p->is_uint64() && p->get_uint64() <= std::numeric_limits<std::int32_t>::max());
    if (!fits) co_return engine::tool_error_result("pid must be a 32-bit integer");
    pid = static_cast<std::uint32_t>(p->is_int64() ? p->get_int64() : static_cast<std::int64_t>(p->get_uint64()));
  }
  const auto window = window_id_argument(arguments);
  if (!window) co_return engine::tool_error_result("Missing required integer field window_id.");
  const auto x1 = number(o, "x1");
  const auto y1 = number(o, "y1");
  const auto x2 = number(o, "x2");
  const auto y2 = number(o, "y2");
  if (!x1 || !y1 || !x2 || !y2) co_return engine::tool_error_result("Missing required region coordinates (x1, y1, x2, y2).");
  if (!(*x1 < *x2) || !(*y1 < *y2)) {
    co_return engine::tool_error_result("Invalid region: x2 must be > x1 and y2 must be > y1.");
  }
  if (*x2 - *x1 > 500) {
    co_return engine::tool_error_result(
        fmt::format("Zoom region too wide: {} px > 500 px max. Use a narrower region (max 500 px in scaled-image "
                    "coordinates).",
                    static_cast<std::int64_t>(std::trunc(*x2 - *x1))));
  }
  const auto session = session_label(scope);

  ScreenshotFrame frame;
  if (pid) {
    auto found = screenshot_frame_lookup(*store_, pid, window, session);
    if (auto* refused = std::get_if<ToolResult>(&found)) co_return std::move(*refused);
    frame = std::get<ScreenshotFrame>(found);
  } else {
    auto found = store_->locked([&](SnapshotStore::State& state) -> std::optional<std::pair<std::uint32_t, ScreenshotFrame>> {
      std::optional<std::pair<std::uint32_t, ScreenshotFrame>> one;
      int pids = 0;
      for (const auto& [p, records] : state.snapshots) {
        for (const auto& r : records) {
          if (r.window_id != *window || r.session != session || !r.frame) continue;
          one = {p, ScreenshotFrame{r.window_id, r.frame->frame_id, r.frame->scale, r.number}};
          ++pids;
          break;
        }
      }
      return pids == 1 ? one : std::nullopt;
    });
    if (!found) co_return screenshot_context_missing(FrameMissing::window_never_read, std::nullopt, window);
    pid = found->first;
    frame = found->second;
  }

  desktop::ZoomCaptureRequest request{*window, *x1 * frame.scale, *y1 * frame.scale, *x2 * frame.scale,
                                      *y2 * frame.scale};
  auto captured = co_await spawn_zoom_capture(request);
  if (!captured) co_return engine::tool_error_result("Task error: " + captured.error().message);
  if (!*captured) co_return engine::tool_error_result("Zoom failed: " + captured->error().message);
  auto& zoomed = **captured;

  const bool kept = store_->locked([&](SnapshotStore::State& state) {
    auto* record = state.find_window_record(*pid, *window, session);
    if (!record || !record->frame || record->number != frame.number || record->window_id != frame.window_id ||
        record->frame->frame_id != frame.frame_id || record->frame->scale != frame.scale) {
      return false;
    }
    record->zoom = ZoomContext{frame.window_id, frame.frame_id, frame.scale, frame.number,
                               zoomed.left,     zoomed.top,     zoomed.scale};
    return true;
  });
  if (!kept) co_return zoom_context_missing(*pid, window);

  ToolResult result;
  result.content.push_back(engine::ContentItem{
      std::nullopt,
      object{{"type", "image"}, {"data", velmoran::text::base64_encode(zoomed.jpeg)}, {"mimeType", "image/jpeg"}}});
  result.content.push_back(engine::ContentItem::of_text(std::string(kZoomed)));
  result.structured =
      object{{"width", zoomed.width}, {"height", zoomed.height}, {"format", "jpeg"}, {"mime_type", "image/jpeg"}};
  co_return result;
}

}  // namespace quv::snapshots

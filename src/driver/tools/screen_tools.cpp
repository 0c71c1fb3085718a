/*
 * Answers three questions about the primary display: what it shows, how large it is and at what
 * scale, and where the pointer is. Arguments are read first, and a refusal there ends the call
 * before the desktop port is asked for. The port then comes from the tool's own copy of the shared
 * parts, and its reads run on the parts' blocking executor while the coroutine waits to shape the
 * text and the structured JSON. The picture path turns failures into error results and can publish
 * its PNG for later actions, while the size and pointer reads fall back to default values.
 */
#include "driver/tools/screen_tools.hpp"

#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "base/async.hpp"
#include "driver/contract/conventions.hpp"
#include "driver/contract/descriptors.hpp"
#include "driver/contract/inputs.hpp"
#include "driver/desktop/desktop_capture.hpp"
#include "driver/engine/arguments.hpp"
#include "driver/engine/exact_paths.hpp"
#include "driver/engine/pipeline.hpp"
#include "driver/engine/results.hpp"
#include "driver/tools/capture_publication.hpp"

namespace quv::tools {

namespace asio = boost::asio;
using boost::json::object;
using boost::json::value;
using engine::ContentItem;
using engine::ToolResult;

namespace {

// The contract's entry (its input schema and annotations) with the text
// this tool tells agents.
engine::ToolDescriptor descriptor_of(std::string_view name, std::string_view description) {
  const auto* entry = contract::find_contract_tool(name);
  // The lines after this one dereference `entry`, so the stop must not return. It is reached when
  // a name passed here and the contract's table disagree.
  if (!entry) contract::contract_stop("the screen tools are in the published contract");
  return {entry->name, std::string(description), entry->input_schema, entry->annotations};
}

constexpr std::string_view kDesktopStateDescription =
    "Capture the full display in true screen pixels, full size unless `max_image_dimension` caps it. Use its PNG as "
    "the coordinate source for actions whose target is {kind:\"desktop\",display_id:\"primary\"}. Returns the true "
    "screen size. Vision-only: no UIA tree walk.";

// The arguments' table, for the published schema; the call reads them as
// the contract's GetDesktopStateInput.
struct DesktopStateArguments {
  std::optional<std::string> session;
  std::optional<std::string> screenshot_out_file;
  // Unset and 0 both mean no cap: invoke turns an unset value into 0 before it builds the capture
  // request.
  std::optional<std::uint32_t> max_image_dimension;
  static constexpr std::string_view json_name = "GetDesktopStateInput";
  static constexpr auto json_rules = contract::kClosedRules;
  using S = DesktopStateArguments;
  // This table shapes only the published schema. A field added here is not read by invoke until
  // contract::GetDesktopStateInput has it too, and a field added only there is not announced to
  // agents.
  static constexpr auto json_fields = std::tuple{
      contract::optional("session", &S::session).with_schema(&engine::session_property_schema),
      contract::optional("screenshot_out_file", &S::screenshot_out_file)
          .with_schema(&contract::string_schema)
          .describe("Write PNG here instead of base64."),
      contract::optional("max_image_dimension", &S::max_image_dimension)
          .with_schema(&contract::nonnegative_integer_schema)
          .describe("Optional long-edge cap for the returned PNG, in pixels (aspect ratio preserved). Omitted or 0 "
                    "returns the full-size capture. When the cap downsizes the image, the response reports "
                    "`screenshot_original_width/height`, and x/y read off it for this session's later "
                    "scope:\"desktop\" actions (or passed with its `capture_id`) are mapped back to the full-size "
                    "frame automatically.")};
};

// The port's scale, 1 where it names none.
double scale_of(desktop::DesktopPort& port) { return port.display_scale_factor().value_or(1.0); }

// `status` is present whatever happened, while `method` and `reason` appear only when the capture
// filled them in, so a reader has to treat both as optional keys.
object overlay_object(const contract::AgentOverlayCapture& o) {
  object out{{"status", o.status == contract::AgentOverlayCaptureStatus::excluded       ? "excluded"
                        : o.status == contract::AgentOverlayCaptureStatus::not_excluded ? "not_excluded"
                                                                                         : "not_present"}};
  if (o.method) out["method"] = *o.method;
  if (o.reason) out["reason"] = *o.reason;
  return out;
}

class GetDesktopStateTool final : public engine::DriverTool {
 public:
  explicit GetDesktopStateTool(ScreenParts parts) : parts_(std::move(parts)) {}
  [[nodiscard]] const engine::ToolDescriptor& descriptor() const override {
    // Built on the first call and shared by every instance from then on, which is what makes
    // returning a reference sound. Unlike the other two tools, this one builds its schema from the
    // local table instead of looking its entry up in the contract.
    static const engine::ToolDescriptor kDescriptor{
        "get_desktop_state", std::string(kDesktopStateDescription),
        contract::input_schema_for<DesktopStateArguments>(false, contract::EmptyRequired::left_out),
        contract::ToolAnnotations{.read_only = true, .destructive = false, .idempotent = false, .open_world = false}};
    return kDescriptor;
  }

  asio::awaitable<ToolResult> invoke(const engine::CallScope& scope, value arguments) const override {
    // Unknown keys, a non-object, and a cap that is negative, fractional or above 4294967295 are
    // refused here as invalid arguments, before any path is resolved or any pixel is grabbed.
    auto input = contract::read_tool_arguments<contract::GetDesktopStateInput>("get_desktop_state", arguments);
    if (!input) co_return engine::argument_refusal_result(std::move(input.error()));
    if (input->screenshot_out_file) {
      // The path is settled before the capture, so a bad one costs no grab. The resolved form
      // replaces the caller's text in the request.
      auto file = engine::resolve_output_file(*input->screenshot_out_file);
      if (!file) co_return engine::tool_error_result("screenshot_out_file: " + file.error().message + ".");
      input->screenshot_out_file = std::move(*file);
    }
    auto port = parts_.port();
    desktop::DesktopCaptureRequest request{input->screenshot_out_file, input->max_image_dimension.value_or(0)};
    // One blocking run fills the whole struct, so the size, picture and scale come from the same
    // visit to the port. `capture` carries its own failure, apart from a failure of the run
    // itself.
    struct Shot {
      desktop::ScreenRect screen;
      velmoran::Result<desktop::DesktopCapture> capture;
      double scale = 1;
    };
    // The closure owns copies of the port pointer, the request and the call's lease, so these stay
    // alive for as long as the closure does, without leaning on the coroutine's locals.
    auto shooting = [port, request, lease = scope.lease] {
      // Braced initializers run left to right, so the screen size is read before the grab. A port
      // that names no primary screen gives an empty rectangle, and the capture is still attempted.
      Shot s{port->primary_screen().value_or(desktop::ScreenRect{}), desktop::desktop_screenshot_task(*port, request)};
      s.scale = scale_of(*port);
      return s;
    };
    auto shot = co_await velmoran::async::run_blocking_checked(parts_.blocking, "the capture stopped", shooting);
    // Two layers can fail: the blocking run that carried the work, and the capture inside it. The
    // outer one has to be checked first, because `shot->capture` exists only when the run
    // finished.
    if (!shot) co_return engine::tool_error_result("Desktop screenshot task error: " + shot.error().full());
    if (!shot->capture) co_return engine::tool_error_result("Desktop screenshot failed: " + shot->capture.error().full());
    auto& c = *shot->capture;

    // The screenshot sizes describe the PNG as returned, after any cap, and the screen sizes
    // describe the monitor. With a cap of 1000 on a 1280x800 display they read 1000x625 and
    // 1280x800.
    object out{{"platform", "linux"},
               {"display", "primary"},
               {"screenshot_width", c.screenshot_width},
               {"screenshot_height", c.screenshot_height},
               {"screen_width", shot->screen.width},
               {"screen_height", shot->screen.height},
               {"scale_factor", shot->scale},
               {"screenshot_mime_type", "image/png"},
               {"agent_overlay_capture", overlay_object(c.overlay)}};
    // The original size is added only when the picture was shrunk, so the presence of these keys
    // tells a reader that coordinates taken from the image need scaling. A capture at full size
    // leaves both out.
    if (c.screenshot_width != c.full_width || c.screenshot_height != c.full_height) {
      out["screenshot_original_width"] = c.full_width;
      out["screenshot_original_height"] = c.full_height;
    }
    if (parts_.captures) {
      // Publishing takes the raw PNG bytes, not the base64 text, so a capture written to a file
      // gets a `capture_id` as well. Both sizes go along, which lets a point in the shrunk image
      // be mapped back to the full frame.
      auto id = publish_capture(*parts_.captures, scope.session_id(), "Desktop", snapshots::CaptureTarget::whole_desktop(),
                                c.png, c.screenshot_width, c.screenshot_height, c.full_width, c.full_height);
      // The publisher's error is already a finished tool result and is returned as it stands, in
      // place of the screenshot.
      if (!id) co_return std::move(id.error());
      out["capture_id"] = *id;
    }
    if (c.file_path) out["screenshot_file_path"] = *c.file_path;

    std::string text = fmt::format("desktop screenshot {}x{} px (screen {}x{} px)", c.screenshot_width,
                                   c.screenshot_height, shot->screen.width, shot->screen.height);
    // Only an overlay that could not be kept out earns a warning in the text. An excluded or
    // absent one shows up in the structured part alone.
    if (c.overlay.status == contract::AgentOverlayCaptureStatus::not_excluded) {
      text += "; the Driver's agent cursor overlay may appear in this image (" + c.overlay.reason.value_or("") + ")";
    }
    ToolResult r;
    // The base64 text is absent when the picture went to a file, and the answer then has the text
    // item alone. Otherwise the image comes first and the text last.
    if (c.png_base64) {
      r.content.push_back(
          ContentItem{std::nullopt, object{{"type", "image"}, {"data", *c.png_base64}, {"mimeType", "image/png"}}});
    }
    r.content.push_back(ContentItem::of_text(std::move(text)));
    r.structured = std::move(out);
    co_return r;
  }

 private:
  ScreenParts parts_;
};

class GetScreenSizeTool final : public engine::DriverTool {
 public:
  explicit GetScreenSizeTool(ScreenParts parts) : parts_(std::move(parts)) {}
  [[nodiscard]] const engine::ToolDescriptor& descriptor() const override {
    static const engine::ToolDescriptor kDescriptor = descriptor_of(
        "get_screen_size",
        "Return the size of the main display in physical pixels plus its display scale factor. On Windows, "
        "screenshots and pixel clicks use this same physical-pixel coordinate space. Requires no special "
        "permissions.");
    return kDescriptor;
  }

  asio::awaitable<ToolResult> invoke(const engine::CallScope&, value arguments) const override {
    auto input = contract::read_tool_arguments<contract::GetScreenSizeInput>("get_screen_size", arguments);
    if (!input) co_return engine::argument_refusal_result(std::move(input.error()));
    auto port = parts_.port();
    auto reading = [port] {
      return std::pair{port->primary_screen().value_or(desktop::ScreenRect{}), scale_of(*port)};
    };
    auto read = co_await velmoran::async::run_blocking_checked(parts_.blocking, "the screen read stopped", reading);
    // A failed run is not an error here: the answer then reads 0x0 at scale 1. A port without a
    // primary screen also gives 0x0, but keeps the scale it reported.
    const auto [screen, scale] = read ? *read : std::pair{desktop::ScreenRect{}, 1.0};
    ToolResult r = engine::text_tool_result(
        fmt::format("\xE2\x9C\x85 Main display: {}x{} pixels @ {}x", screen.width, screen.height, scale));
    r.structured = object{{"width", screen.width}, {"height", screen.height}, {"scale_factor", scale}};
    co_return r;
  }

 private:
  ScreenParts parts_;
};

class GetCursorPositionTool final : public engine::DriverTool {
 public:
  explicit GetCursorPositionTool(ScreenParts parts) : parts_(std::move(parts)) {}
  [[nodiscard]] const engine::ToolDescriptor& descriptor() const override {
    static const engine::ToolDescriptor kDescriptor = descriptor_of(
        "get_cursor_position", "Return the current mouse cursor position in screen points (origin top-left).");
    return kDescriptor;
  }

  asio::awaitable<ToolResult> invoke(const engine::CallScope&, value arguments) const override {
    auto input = contract::read_tool_arguments<contract::GetCursorPositionInput>("get_cursor_position", arguments);
    if (!input) co_return engine::argument_refusal_result(std::move(input.error()));
    auto port = parts_.port();
    // The read has two layers: the run may fail, and the port may have no position to give. The
    // result is dereferenced twice below only after both have been checked.
    auto reading = [port] { return port->pointer_position(); };
    auto read = co_await velmoran::async::run_blocking_checked(parts_.blocking, "the pointer read stopped", reading);
    // A pointer that cannot be read is reported at the origin.
    const auto [x, y] = read && *read ? **read : std::pair<std::int32_t, std::int32_t>{0, 0};
    ToolResult r = engine::text_tool_result(fmt::format("\xE2\x9C\x85 Cursor at ({}, {})", x, y));
    r.structured = object{{"x", x}, {"y", y}};
    co_return r;
  }

 private:
  ScreenParts parts_;
};

}  // namespace

std::unique_ptr<engine::DriverTool> make_get_desktop_state_tool(ScreenParts parts) {
  return std::make_unique<GetDesktopStateTool>(std::move(parts));
}
std::unique_ptr<engine::DriverTool> make_get_screen_size_tool(ScreenParts parts) {
  return std::make_unique<GetScreenSizeTool>(std::move(parts));
}
std::unique_ptr<engine::DriverTool> make_get_cursor_position_tool(ScreenParts parts) {
  return std::make_unique<GetCursorPositionTool>(std::move(parts));
}

}  // namespace quv::tools

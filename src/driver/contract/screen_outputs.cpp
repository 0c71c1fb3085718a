/*
 * Checks the JSON answers of the desktop, screen-size and cursor-position tools and builds the
 * schema documents for them. Each check reads the tree into its struct and returns the reader's
 * message if that fails; an empty optional means the answer is accepted. Only the desktop answer
 * has rules beyond what the reader enforces.
 */
#include "driver/contract/screen_outputs.hpp"

namespace quv::contract {

// The order differs from DesktopPlatform, which puts windows before linux, so this list is written
// out by hand.
boost::json::object platform_schema() {
  return {{"type", "string"}, {"enum", {"macos", "linux", "windows"}}};
}

boost::json::object agent_overlay_capture_status_schema() {
  auto value = [](std::string_view name, std::string_view meaning) {
    return boost::json::object{{"type", "string"}, {"const", name}, {"description", meaning}};
  };
  return {{"description", "How a Driver-owned desktop capture treated Driver-owned overlay pixels."},
          {"oneOf",
           {value("excluded", "Overlay windows were on screen and were kept out of the pixels."),
            value("not_present",
                  "No Driver overlay pixels were on screen, so there was nothing to keep out."),
            value("not_excluded", "Overlay pixels may be in the capture; `reason` says why.")}}};
}

namespace {

// Tests presence, not content: "excluded" with an empty method passes.
bool overlay_members_match(const AgentOverlayCapture& c) {
  switch (c.status) {
    case AgentOverlayCaptureStatus::excluded: return c.method && !c.reason;
    case AgentOverlayCaptureStatus::not_excluded: return !c.method && c.reason;
    case AgentOverlayCaptureStatus::not_present: return !c.method && !c.reason;
  }
  // Reached only if status holds a value outside the enum, which then counts as a mismatch.
  return false;
}

}  // namespace

std::optional<std::string> check_desktop_state_output(const boost::json::value& output) {
  auto state = read_tree<DesktopStateOutput>(output);
  if (!state) return state.error().message;
  if (state->screenshot_mime_type != "image/png") return "screenshot_mime_type must be image/png";
  // A report that is absent or null skips this rule.
  if (state->agent_overlay_capture && !overlay_members_match(*state->agent_overlay_capture)) {
    return "agent_overlay_capture: excluded requires only method, not_excluded requires only "
           "reason, not_present carries neither";
  }
  return std::nullopt;
}

std::optional<std::string> check_screen_size_output(const boost::json::value& output) {
  return reader_check<ScreenSizeOutput>(output);
}

std::optional<std::string> check_cursor_position_output(const boost::json::value& output) {
  return reader_check<CursorPositionOutput>(output);
}

boost::json::value desktop_state_output_schema() {
  return output_schema_for<DesktopStateOutput>(true, false);
}

boost::json::value screen_size_output_schema() {
  return output_schema_for<ScreenSizeOutput>(true, false);
}

boost::json::value cursor_position_output_schema() {
  return output_schema_for<CursorPositionOutput>(true, false);
}

}  // namespace quv::contract

#pragma once

// What the desktop, screen-size and cursor-position tools answer, with the
// report on the driver's own overlay pixels in a desktop capture; their
// output checks and published documents.
//
// The three outputs keep every member they do not declare (the capture tool
// adds its own) and so have no array form.

#include <boost/json/value.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>

#include "driver/contract/conventions.hpp"
#include "driver/contract/visual.hpp"

namespace quv::contract {

enum class DesktopPlatform : std::uint8_t { macos, windows, linux_ };
constexpr auto json_enum(DesktopPlatform) {
  return contract_enum<DesktopPlatform, 3>({"macos", "windows", "linux"});
}

// "macos", "linux", "windows", in that order.
boost::json::object platform_schema();

enum class AgentOverlayCaptureStatus : std::uint8_t { excluded, not_present, not_excluded };
constexpr auto json_enum(AgentOverlayCaptureStatus) {
  return contract_enum<AgentOverlayCaptureStatus, 3>({"excluded", "not_present", "not_excluded"});
}

// A "oneOf" of the three values, each with what it means.
boost::json::object agent_overlay_capture_status_schema();

// Whether the driver's overlay (agent cursor, session pill) was kept out of
// a capture. `method` goes with "excluded" and `reason` with
// "not_excluded"; an empty text counts as present.
struct AgentOverlayCapture {
  AgentOverlayCaptureStatus status = AgentOverlayCaptureStatus::not_present;
  std::optional<std::string> method;
  std::optional<std::string> reason;

  static constexpr std::string_view json_name = "AgentOverlayCapture";
  static constexpr std::string_view json_description =
      "Report attached to desktop captures about Driver-owned overlay pixels.";
  static constexpr auto json_rules = kClosedRules;
  using S = AgentOverlayCapture;
  static constexpr auto json_fields = std::tuple{
      required("status", &S::status).with_schema(&agent_overlay_capture_status_schema),
      optional("method", &S::method)
          .describe("Native mechanism that kept the overlay out, when `status` is `excluded`."),
      optional("reason", &S::reason)
          .describe("Why the overlay could not be kept out, when `status` is `not_excluded`.")};
  friend bool operator==(const S&, const S&) = default;
};

using ExtraMembers = std::map<std::string, boost::json::value>;

// A capture of the whole primary display at native resolution.
struct DesktopStateOutput {
  DesktopPlatform platform = DesktopPlatform::windows;
  std::string display;
  std::uint64_t screenshot_width = 0;
  std::uint64_t screenshot_height = 0;
  std::uint64_t screen_width = 0;
  std::uint64_t screen_height = 0;
  double scale_factor = 1;
  std::string screenshot_mime_type{"image/png"};
  std::optional<std::string> screenshot_file_path;
  std::optional<AgentOverlayCapture> agent_overlay_capture;
  ExtraMembers extra;  // screenshot_original_width and the like

  static constexpr std::string_view json_name = "DesktopStateOutput";
  static constexpr auto json_rules = kRecordRules;
  static constexpr auto json_extra = &DesktopStateOutput::extra;
  using S = DesktopStateOutput;
  static constexpr auto json_fields = std::tuple{
      required("platform", &S::platform).with_schema(&platform_schema),
      required("display", &S::display),
      required("screenshot_width", &S::screenshot_width).with_schema(&integer_schema),
      required("screenshot_height", &S::screenshot_height).with_schema(&integer_schema),
      required("screen_width", &S::screen_width).with_schema(&integer_schema),
      required("screen_height", &S::screen_height).with_schema(&integer_schema),
      required("scale_factor", &S::scale_factor).with_schema(&number_schema),
      required("screenshot_mime_type", &S::screenshot_mime_type).with_schema(&png_mime_schema),
      optional("screenshot_file_path", &S::screenshot_file_path).with_schema(&string_schema),
      optional("agent_overlay_capture", &S::agent_overlay_capture)
          .describe("Whether the Driver's own overlay pixels (agent cursor, session pill)\n"
                    "were kept out of this capture. Absent from producers that predate the\n"
                    "report.")};
  friend bool operator==(const S&, const S&) = default;
};

// The primary display in the platform's desktop coordinate space.
struct ScreenSizeOutput {
  double width = 0;
  double height = 0;
  double scale_factor = 1;
  ExtraMembers extra;

  static constexpr std::string_view json_name = "ScreenSizeOutput";
  static constexpr auto json_rules = kRecordRules;
  static constexpr auto json_extra = &ScreenSizeOutput::extra;
  using S = ScreenSizeOutput;
  static constexpr auto json_fields =
      std::tuple{required("width", &S::width).with_schema(&number_schema),
                 required("height", &S::height).with_schema(&number_schema),
                 required("scale_factor", &S::scale_factor).with_schema(&number_schema)};
  friend bool operator==(const S&, const S&) = default;
};

// The operating system's cursor, where the platform can observe it.
struct CursorPositionOutput {
  std::optional<double> x;
  std::optional<double> y;
  std::optional<bool> available;
  std::optional<std::string> source;
  ExtraMembers extra;

  static constexpr std::string_view json_name = "CursorPositionOutput";
  static constexpr auto json_rules = kRecordRules;
  static constexpr auto json_extra = &CursorPositionOutput::extra;
  using S = CursorPositionOutput;
  static constexpr auto json_fields =
      std::tuple{optional("x", &S::x).with_schema(&number_schema),
                 optional("y", &S::y).with_schema(&number_schema),
                 optional("available", &S::available).with_schema(&bool_schema),
                 optional("source", &S::source).with_schema(&string_schema)};
  friend bool operator==(const S&, const S&) = default;
};

// The reader's text, then "screenshot_mime_type must be image/png", then
// the overlay report's members against its status.
std::optional<std::string> check_desktop_state_output(const boost::json::value& output);
std::optional<std::string> check_screen_size_output(const boost::json::value& output);
std::optional<std::string> check_cursor_position_output(const boost::json::value& output);

boost::json::value desktop_state_output_schema();
boost::json::value screen_size_output_schema();
boost::json::value cursor_position_output_schema();

}  // namespace quv::contract

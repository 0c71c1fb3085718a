#pragma once

// A bound tab's visual viewport: where a page point lies on the desktop
// (for the agent cursor of a browser action), whether the page shows, and
// a PNG screenshot of exactly the viewport within fixed size limits.

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "driver/browser/cdp/command.hpp"
#include "driver/browser/engine.hpp"

namespace quv::browser {

inline constexpr std::size_t kScreenshotEncodedLimit = 33554432;
inline constexpr std::size_t kScreenshotDecodedLimit = 16777216;

inline constexpr std::string_view kScreenshotMalformed = "Page.captureScreenshot returned malformed data";
inline constexpr std::string_view kScreenshotOversized = "Page.captureScreenshot returned oversized data";
inline constexpr std::string_view kMetricsMalformed = "Page.getLayoutMetrics returned malformed data";

// "<prefix>: <detail>", a route refusal without detail.
BrowserError prefixed_error(std::string_view prefix, std::string_view detail);
BrowserError screenshot_oversized_error(std::string detail);
BrowserResult<std::pair<std::uint32_t, std::uint32_t>> png_dimensions_or_error(
    velmoran::Result<std::pair<std::uint32_t, std::uint32_t>> header);
// A finite number member of the viewport object.
BrowserResult<double> viewport_number_field(const boost::json::value& viewport, std::string_view name);

// document.visibilityState is "visible"; false when it cannot be told
// within `limit`.
boost::asio::awaitable<bool> page_is_visible(cdp::CdpSocketRef socket, std::string session_id,
                                             velmoran::time::Clock::Duration limit = cdp::kCdpCommandTimeout);

// Where a page point of `session_id` lies in the bound window, when the
// viewport is centred in it and aligned with its bottom edge; none outside
// the viewport or the window.
std::optional<std::pair<double, double>> viewport_point_on_desktop(const Bounds& window, double viewport_width,
                                                                   double viewport_height, double x, double y);

// Hands the agent cursor the desktop point of a page action; never fails.
// `motion_kind`: 0 a click, 1 typing, 2 to 6 the pointer gestures.
boost::asio::awaitable<void> read_viewport_metrics(BrowserEngine& engine, std::string session_key,
                                                    const BrowserBinding& binding, std::string tab_session,
                                                    cdp::CdpSocketRef socket, std::string action_session, double x,
                                                    double y, std::uint8_t motion_kind);

struct TabScreenshot {
  std::string png;
  std::uint32_t width = 0, height = 0;
  double css_width = 0, css_height = 0;
  double css_per_pixel_x = 0, css_per_pixel_y = 0;
};

boost::asio::awaitable<BrowserResult<TabScreenshot>> capture_tab_screenshot(BrowserEngine& engine,
                                                                           std::string session_key,
                                                                           std::string target_id, std::string tab_id,
                                                                           std::optional<PermissionMode> mode);
// The part of the page a screenshot takes: the visual viewport of the
// layout metrics, refused before any capture when it cannot be one.
struct ScreenshotClip {
  double page_x = 0, page_y = 0, width = 0, height = 0;
};
BrowserResult<ScreenshotClip> screenshot_clip(const boost::json::value& metrics);
// The checks of a Page.captureScreenshot reply, before and after decoding.
BrowserResult<TabScreenshot> read_screenshot_reply(const boost::json::value& reply, double css_width,
                                                   double css_height);

}  // namespace quv::browser

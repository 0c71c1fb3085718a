/*
 * Reads a tab's viewport metrics over DevTools and uses them in two ways: to place the agent
 * cursor on the desktop, and to cut a screenshot to the visible area. The two paths treat failure
 * differently. The cursor path goes on without a position when a metric is missing, while the
 * screenshot path stops at the first bad value and returns an error whose prefix names the stage.
 * A screenshot runs from opening the tab through metrics, clip and capture to the reply checks,
 * and the clip's CSS size is carried along to give the image its scale.
 */
#include "driver/browser/viewport.hpp"

#include <boost/json/object.hpp>

#include <cmath>

#include "base/picture/picture.hpp"
#include "base/text.hpp"
#include "driver/browser/cdp/command.hpp"

namespace quv::browser {

namespace asio = boost::asio;
using boost::json::object;
using boost::json::value;

BrowserError prefixed_error(std::string_view prefix, std::string_view detail) {
  return cdp::browser_error(BrowserErrorKind::browser_route_unavailable,
                            std::string(prefix) + ": " + std::string(detail));
}

BrowserError screenshot_oversized_error(std::string detail) { return prefixed_error(kScreenshotOversized, detail); }

BrowserResult<std::pair<std::uint32_t, std::uint32_t>> png_dimensions_or_error(
    velmoran::Result<std::pair<std::uint32_t, std::uint32_t>> header) {
  if (!header) return std::unexpected(prefixed_error(kScreenshotMalformed, "invalid PNG: " + header.error().message));
  return *header;
}

// A viewport that is not an object, an absent member, a non-number and a non-finite number all
// give the same error, so callers can calculate with the result without testing it again.
BrowserResult<double> viewport_number_field(const value& viewport, std::string_view name) {
  const auto* o = viewport.if_object();
  const value* v = o ? o->if_contains(name) : nullptr;
  const auto d = json_number(v);
  if (!d || !std::isfinite(*d)) {
    return std::unexpected(
        prefixed_error(kMetricsMalformed, "missing or non-finite visual viewport field " + std::string(name)));
  }
  return *d;
}

// The comparison runs in the page, so the reply is a plain boolean. A failed command, a timeout or
// an answer of another type reads as not visible.
asio::awaitable<bool> page_is_visible(cdp::CdpSocketRef socket, std::string session_id,
                                      velmoran::time::Clock::Duration limit) {
  auto asking = cdp::send_cdp_command(socket, "Runtime.evaluate",
                                      object{{"expression", "document.visibilityState === 'visible'"},
                                             {"returnByValue", true},
                                             {"awaitPromise", false}},
                                      session_id, limit);
  auto reply = co_await std::move(asking);
  if (!reply) co_return false;
  boost::system::error_code ec;
  const value* answer = reply->find_pointer("/result/value", ec);
  co_return answer && answer->is_bool() && answer->get_bool();
}

// Adds the window origin, the inset of the viewport and the page point. For a 1200 by 900 window
// at (100, 50) with an 1180 by 800 viewport, the insets are 10 and 100, so page point (10, 20)
// lands at (120, 170).
std::optional<std::pair<double, double>> viewport_point_on_desktop(const Bounds& window, double cw, double ch, double x,
                                                                   double y) {
  if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(cw) || !std::isfinite(ch)) return std::nullopt;
  // Points on the right and bottom edges still count as inside, since only values beyond the size
  // are refused.
  if (!(cw > 0) || !(ch > 0) || x < 0 || y < 0 || x > cw || y > ch) return std::nullopt;
  const double inset_x = (window.width - cw) / 2;
  const double inset_y = window.height - ch;
  // A small negative inset is tolerated and clamped to zero below. As the horizontal inset is
  // halved, a 1002 wide viewport in a 1000 wide window gives -1 and passes, while 1003 gives -1.5
  // and yields no point.
  if (!std::isfinite(inset_x) || !std::isfinite(inset_y) || inset_x < -1 || inset_y < -1) return std::nullopt;
  return std::pair{window.left + std::max(inset_x, 0.0) + x, window.top + std::max(inset_y, 0.0) + y};
}

// Engine and binding are taken by reference and used after suspensions, so both must outlive the
// awaited call.
asio::awaitable<void> read_viewport_metrics(BrowserEngine& engine, std::string session_key,
                                             const BrowserBinding& binding, std::string tab_session,
                                             cdp::CdpSocketRef socket, std::string action_session, double x, double y,
                                             std::uint8_t motion_kind) {
  BrowserCursorRequest request;
  request.session_key = std::move(session_key);
  request.pid = binding.pid;
  request.native_title = binding.native_title;
  request.motion_kind = motion_kind;
  auto visible = page_is_visible(socket, action_session);
  request.page_visible = co_await std::move(visible);
  // The point is mapped only when the action runs in the tab's own session. For another session
  // the request goes out without a position, because these metrics and bounds would not describe
  // that session's coordinates.
  if (action_session == tab_session) {
    auto measuring = cdp::call_cdp(socket, "Page.getLayoutMetrics", object{}, action_session);
    auto metrics = co_await std::move(measuring);
    const value* viewport = nullptr;
    if (const auto* o = metrics ? metrics->if_object() : nullptr) {
      viewport = o->if_contains("cssVisualViewport");
      // The layout viewport stands in only when the visual one is absent; a visual viewport with
      // bad fields leaves the position unset.
      if (!viewport) viewport = o->if_contains("cssLayoutViewport");
    }
    if (viewport) {
      auto cw = viewport_number_field(*viewport, "clientWidth");
      auto ch = viewport_number_field(*viewport, "clientHeight");
      if (cw && ch) {
        if (auto point = viewport_point_on_desktop(binding.native_bounds, *cw, *ch, x, y)) {
          request.position_valid = true;
          request.x = point->first;
          request.y = point->second;
        }
      }
    }
  }
  // Reached whether or not a position was found, so the platform still learns the session, the
  // visibility and the kind of motion.
  auto moving = engine.platform->browser_action_cursor(std::move(request));
  co_await std::move(moving);
}

// Accepts either name of the visual viewport, but unlike the cursor path never the layout
// viewport, which can cover a different area when the page is zoomed.
BrowserResult<ScreenshotClip> screenshot_clip(const value& metrics) {
  const value* viewport = nullptr;
  if (const auto* o = metrics.if_object()) {
    viewport = o->if_contains("cssVisualViewport");
    if (!viewport) viewport = o->if_contains("visualViewport");
  }
  if (!viewport) return std::unexpected(prefixed_error(kMetricsMalformed, "missing visual viewport metrics"));
  double fields[4];
  const std::string_view names[] = {"pageX", "pageY", "clientWidth", "clientHeight"};
  // The names are in the member order of the clip built below, so reordering one without the other
  // would swap offsets and sizes. The first bad field is the one reported.
  for (int i = 0; i < 4; ++i) {
    auto field = viewport_number_field(*viewport, names[i]);
    if (!field) return std::unexpected(field.error());
    fields[i] = *field;
  }
  const ScreenshotClip clip{fields[0], fields[1], fields[2], fields[3]};
  if (clip.page_x < 0 || clip.page_y < 0) {
    return std::unexpected(prefixed_error(kMetricsMalformed, "visual viewport page offsets must be non-negative"));
  }
  // A zero width or height is refused here, before it could reach the capture command or make the
  // scale zero.
  if (clip.width <= 0 || clip.height <= 0) {
    return std::unexpected(prefixed_error(kMetricsMalformed, "visual viewport dimensions must be positive"));
  }
  return clip;
}

BrowserResult<TabScreenshot> read_screenshot_reply(const value& reply, double css_width, double css_height) {
  const auto* o = reply.if_object();
  const value* data = o ? o->if_contains("data") : nullptr;
  if (!data || !data->is_string()) return std::unexpected(prefixed_error(kScreenshotMalformed, "missing base64 PNG payload"));
  // Checked before decoding, so an oversized payload costs no decode. The decoded check below is
  // still needed: 33554432 base64 characters can hold about 25 million bytes, well above the
  // 16777216 allowed.
  if (data->get_string().size() > kScreenshotEncodedLimit) {
    return std::unexpected(screenshot_oversized_error("encoded payload exceeds the browser screenshot limit"));
  }
  auto decoded = velmoran::text::base64_decode_checked(data->get_string());
  if (!decoded) return std::unexpected(prefixed_error(kScreenshotMalformed, "base64 decode failed: " + decoded.error()));
  if (decoded->size() > kScreenshotDecodedLimit) {
    return std::unexpected(screenshot_oversized_error("decoded PNG is " + std::to_string(decoded->size()) +
                                                      " bytes; limit is " + std::to_string(kScreenshotDecodedLimit)));
  }
  auto size = png_dimensions_or_error(velmoran::picture::png_dimensions(*decoded));
  if (!size) return std::unexpected(size.error());
  // Both dimensions become divisors below, so zero must not get past this point.
  if (size->first == 0 || size->second == 0) {
    return std::unexpected(prefixed_error(kScreenshotMalformed, "PNG dimensions must be non-zero"));
  }
  TabScreenshot shot;
  shot.png = std::move(*decoded);
  shot.width = size->first;
  shot.height = size->second;
  shot.css_width = css_width;
  shot.css_height = css_height;
  // CSS units per image pixel: an 800 wide viewport captured as 1600 pixels gives 0.5, so image
  // column 400 is CSS x 200.
  shot.css_per_pixel_x = css_width / shot.width;
  shot.css_per_pixel_y = css_height / shot.height;
  return shot;
}

asio::awaitable<BrowserResult<TabScreenshot>> capture_tab_screenshot(BrowserEngine& engine, std::string session_key,
                                                                    std::string target_id, std::string tab_id,
                                                                    std::optional<PermissionMode> mode) {
  auto opening = open_tab_page(engine, session_key, target_id, tab_id, mode);
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(opened.error());
  // This reference and the session pointer below refer into the opened tab, which stays in the
  // coroutine frame across the awaits.
  const auto& socket = opened->socket;
  const auto* page = &opened->session_id;
  auto measuring = cdp::call_cdp(socket, "Page.getLayoutMetrics", object{}, *page);
  auto metrics = co_await std::move(measuring);
  if (!metrics) co_return std::unexpected(prefixed_error("Page.getLayoutMetrics failed", metrics.error().message));
  auto clip = screenshot_clip(*metrics);
  if (!clip) co_return std::unexpected(clip.error());
  // Unpacks by position, so it depends on the clip's members staying in the order offset x, offset
  // y, width, height.
  const auto [page_x, page_y, width, height] = *clip;
  // The clip is in page coordinates, so a page scrolled by 500 asks for y 500 and not 0.
  auto capturing = cdp::call_cdp(
      socket, "Page.captureScreenshot",
      object{{"format", "png"},
             {"fromSurface", true},
             {"captureBeyondViewport", false},
             {"clip", object{{"x", page_x}, {"y", page_y}, {"width", width}, {"height", height}, {"scale", 1.0}}}},
      *page);
  auto captured = co_await std::move(capturing);
  if (!captured) co_return std::unexpected(prefixed_error("Page.captureScreenshot failed", captured.error().message));
  // The clip's own size is passed on, so the ratios describe the area that was requested and not a
  // later state of the viewport.
  co_return read_screenshot_reply(*captured, width, height);
}

}  // namespace quv::browser

/*
 * Decides whether an element can be acted on at a point, and builds the results that element
 * actions answer with. The central path takes a snapshot row's element and recorded point, rules
 * out a minimized window, then tests the point against the window and the monitors, scrolling the
 * element into view when needed. It ends in either a point to use or a finished refusal. Window,
 * element and monitor state is read live through the desktop port, and nothing is kept between
 * calls. Scrolling can wait about two seconds, so callers need a thread that may block.
 */
#include "driver/input/element_checks.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>

#include "base/time.hpp"
#include "driver/desktop/windows.hpp"

namespace quv::input {

using boost::json::object;

// The code stands both at the top level and inside refusal. The message goes into the structured
// part and the text is what the caller reads; they differ when the text carries a prefix, as for a
// minimized window.
ToolResult element_refusal(std::string_view code, std::string message, std::string text) {
  ToolResult r = engine::tool_error_result(std::move(text));
  r.structured = object{{"status", "refused"},
                        {"code", code},
                        {"effect", "refused"},
                        {"refusal", object{{"code", code}, {"message", message}}}};
  return r;
}

// Visibility is asked only of a window that still exists. Being minimized is not tested here.
bool window_gone_or_hidden(desktop::DesktopPort& port, WindowId window) {
  return !port.window_exists(window) || !port.is_visible(window);
}

// Nothing returned means the action may go on. The object is built here and not by element_refusal
// because it also carries the pid and the window id.
std::optional<ToolResult> refuse_gone_window(desktop::DesktopPort& port, WindowId window, std::uint64_t index,
                                             std::uint32_t pid) {
  if (port.window_exists(window)) return std::nullopt;
  std::string message = fmt::format(
      "The window 0x{:x} of element [{}] is gone: it was closed or its app ended, so nothing was sent. List the "
      "app's windows with list_windows, then read the window you mean again.",
      window, index);
  ToolResult r = engine::tool_error_result(message);
  r.structured = object{{"status", "refused"},
                        {"code", "window_target_not_found"},
                        {"effect", "refused"},
                        {"pid", pid},
                        {"window_id", window},
                        {"refusal", object{{"code", "window_target_not_found"}, {"message", std::move(message)}}}};
  return r;
}

std::optional<ToolResult> refuse_minimized_target(desktop::DesktopPort& port, std::optional<WindowId> window,
                                                  std::uint64_t index, desktop::Point point, std::string_view verb) {
  if (!window || !port.is_minimized(*window)) return std::nullopt;
  return minimized_target_refusal(port.words(), *window, index, point, verb);
}

// Takes the words and not the port, so it checks nothing itself: the caller must already know that
// the window is minimized.
ToolResult minimized_target_refusal(const desktop::DesktopWords& words, WindowId window, std::uint64_t index,
                                    desktop::Point point, std::string_view verb) {
  std::string message = fmt::format(
      "Element [{}] resolves to ({},{}), which is {} rather than a location on any display \u2014 window 0x{:x} is "
      "minimized, so {} would {}. Call bring_to_front with this window_id to restore it, then re-snapshot with "
      "get_window_state before retrying.",
      index, point.x, point.y, words.minimized_point, window, verb, words.minimized_effect);
  std::string text = "refused (window_minimized): " + message;
  return element_refusal("window_minimized", std::move(message), std::move(text));
}

namespace {

// The right and bottom edges are outside: for a rectangle from 0 to 100, 99 is in and 100 is not.
// The monitor test in ensure_element_actionable uses the same rule.
bool inside(const desktop::Rect& r, desktop::Point p) {
  return p.x >= r.left && p.x < r.right && p.y >= r.top && p.y < r.bottom;
}

// The element's centre as read now, when it lies inside the window (any
// centre when the window's rectangle is not known) and the element is not
// reported off-screen.
std::optional<desktop::Point> visible_centre(desktop::DesktopPort& port, desktop::TreeReader& reader,
                                             const desktop::ElementRef& element,
                                             const std::optional<desktop::Rect>& window) {
  auto node = reader.read(element);
  if (!node || !node->props.rect) return std::nullopt;
  const auto& r = *node->props.rect;
  const desktop::Point at{(r.left + r.right) / 2, (r.top + r.bottom) / 2};
  // Only an answer of true from the toolkit rejects the element; any other answer leaves the
  // centre usable.
  if ((window && !inside(*window, at)) || port.element_offscreen(element) == true) return std::nullopt;
  return at;
}

// The element's centre once the toolkit has scrolled it into view, or as
// it reads now when it cannot be scrolled, or none. The toolkit scrolls on
// its own loop: a short wait for the place, asking again about every half
// second, since a toolkit still settling a view it just showed may drop the
// first request (a GTK tree does).
std::optional<desktop::Point> scrolled_into_view(desktop::DesktopPort& port, const desktop::ElementRef& element,
                                                 const std::optional<desktop::Rect>& window) {
  if (!element) return std::nullopt;
  // When the toolkit cannot scroll the element, waiting would gain nothing, so its place is read
  // just once.
  if (!port.scroll_element_into_view(element)) {
    auto reader = port.open_tree_reader();
    return reader ? visible_centre(port, **reader, element, window) : std::nullopt;
  }
  std::optional<desktop::Point> centre;
  // Polls every 20 ms for up to 2 seconds; every 25th poll asks again, and 25 * 20 ms is the half
  // second. Polling stops at the first centre found, so after a timeout centre is still empty and
  // the poll's own result is not needed. A reader that fails to open costs only that one poll.
  velmoran::time::poll_until(
      [&, polls = 0]() mutable {
        if (++polls % 25 == 0) (void)port.scroll_element_into_view(element);
        auto reader = port.open_tree_reader();
        if (reader) centre = visible_centre(port, **reader, element, window);
        return centre.has_value();
      },
      std::chrono::milliseconds(2000), std::chrono::milliseconds(20));
  return centre;
}

}  // namespace

// With no window rectangle to compare against, any centre is accepted unless the element is
// reported off-screen.
std::optional<desktop::Point> scrolled_element_point(desktop::DesktopPort& port, const desktop::ElementRef& element) {
  return scrolled_into_view(port, element, std::nullopt);
}

CheckedElement checked_element(const snapshots::SnapshotRow& row) {
  return {row.element, row.kind == snapshots::RowKind::legacy, row.read_while_minimized};
}

// The returned point can differ from placed, so callers must act on the returned one. In a window
// spanning 0 to 600 vertically, a point at y 700 makes the element scroll; if its centre then
// reads 580, that is the point returned.
std::variant<desktop::Point, ToolResult> ensure_element_actionable(desktop::DesktopPort& port,
                                                                   std::optional<WindowId> window,
                                                                   std::uint64_t index,
                                                                   std::optional<desktop::Point> placed,
                                                                   std::string_view verb,
                                                                   const CheckedElement& element) {
  desktop::Point point = placed.value_or(desktop::Point{});
  if (auto refused = refuse_minimized_target(port, window, index, point, verb)) return std::move(*refused);
  auto not_actionable = [&] {
    const std::string where = placed ? fmt::format("resolves to ({},{})", point.x, point.y) : "is not on screen";
    std::string message = fmt::format(
        "Element [{}] {} but is not visibly actionable \u2014 tried {} but it is "
        "still off-screen, so {} would land on whatever covers that point. Make the window taller or scroll the "
        "region into view, then retry.",
        index, where, port.words().scroll_into_view, verb);
    std::string text = message;
    return element_refusal("element_not_visible", std::move(message), std::move(text));
  };
  bool scrolled = false;
  // A legacy row has no view to be scrolled into.
  const auto scroll_in = [&](const std::optional<desktop::Rect>& rect) {
    if (element.legacy) return false;
    auto fresh = scrolled_into_view(port, element.element, rect);
    if (fresh) point = *fresh;
    scrolled = true;
    return fresh.has_value();
  };
  std::optional<desktop::Rect> rect;
  if (window) {
    if (auto r = port.window_rect(*window)) rect = *r;
    if (rect && (!placed || !inside(*rect, point)) && !scroll_in(rect)) return not_actionable();
  } else if (!placed) {
    return not_actionable();
  }
  // The virtual desktop: the box around every monitor.
  const auto monitors = port.monitors();
  // An empty monitor list skips the test instead of refusing every point.
  if (!monitors.empty()) {
    // The extremes let the first monitor set all four edges. Monitors spanning -1280 to 0 and 0 to
    // 1920 give a box from -1280 to 1920, so x = -200 passes and x = 1920 is refused. The 64-bit
    // type keeps the width and height subtractions from overflowing.
    std::int64_t left = std::numeric_limits<std::int64_t>::max(), top = left;
    std::int64_t right = std::numeric_limits<std::int64_t>::min(), bottom = right;
    for (const auto& m : monitors) {
      left = std::min<std::int64_t>(left, m.left);
      top = std::min<std::int64_t>(top, m.top);
      right = std::max<std::int64_t>(right, m.right);
      bottom = std::max<std::int64_t>(bottom, m.bottom);
    }
    if (right - left < 1 || bottom - top < 1 || point.x < left || point.y < top || point.x >= right ||
        point.y >= bottom) {
      std::string message = fmt::format(
          "Element [{}] resolves to ({},{}) inside window 0x{:x}, but that point is outside the live {} virtual "
          "desktop. The bounds may be a stale iconic position, so {} was refused before input dispatch. Restore or "
          "move the window onto a display, then re-snapshot with get_window_state before retrying.",
          index, point.x, point.y, window.value_or(0), port.words().coordinate_system, verb);
      std::string text = message;
      return element_refusal("element_not_visible", std::move(message), std::move(text));
    }
  }
  if (!element.element) return point;
  // A legacy row cannot be scrolled to get a fresh place, so one read while minimized is refused
  // outright.
  if (element.legacy) {
    if (element.read_while_minimized) return not_actionable();
    return point;
  }
  // Bounds inside the window do not make an element visible: a row scrolled
  // out of its list keeps them, and a click there lands on what covers it.
  // A row read while the window was minimized has bounds of no real place.
  if (!scrolled && (element.read_while_minimized || port.element_offscreen(element.element) == true) &&
      !scroll_in(rect)) {
    return not_actionable();
  }
  return point;
}

// Nothing returned means the window is not of this class and the input may be sent. Otherwise the
// call ends here, with a success only if a left multi-click could be invoked on the element
// itself.
std::optional<ToolResult> winui3_click_gate(DesktopServices& desktop, const desktop::ElementRef& element,
                                            std::uint64_t index, std::string_view button, WindowId window,
                                            std::uint64_t count, std::uint32_t pid) {
  auto& port = desktop.port();
  if (!desktop::winui_desktop_class_worker(port, window)) return std::nullopt;
  // An invoke that fails or is not possible counts as false and falls through to the refusal.
  if (element && button == "left" && count >= 2 &&
      desktop::repeat_invoke_worker(desktop, element, count, window).value_or(false)) {
    return engine::text_tool_result(fmt::format(
        "\u2705 Double-invoked WinUI3 element [{}] x{} via UIA (pid {}, background, no foreground swap).", index, count,
        pid));
  }
  return background_unavailable_refusal(port, window, BackgroundEventKind::mouse_click);
}

// Linux has one name for all four patterns, while elsewhere each has its own. The return after the
// switch covers a value outside the enumerators.
std::string_view pattern_actuator(desktop::Platform platform, desktop::PatternAttempt attempt) {
  const bool linux = platform == desktop::Platform::linux;
  switch (attempt) {
    case desktop::PatternAttempt::invoke: return linux ? "linux_at_spi_action" : "windows_uia_invoke";
    case desktop::PatternAttempt::toggle: return linux ? "linux_at_spi_action" : "windows_uia_toggle";
    case desktop::PatternAttempt::selection_item: return linux ? "linux_at_spi_action" : "windows_uia_selection";
    case desktop::PatternAttempt::expand_collapse: return linux ? "linux_at_spi_action" : "windows_uia_expand_collapse";
  }
  return "linux_at_spi_action";
}

std::string_view coordinate_actuator(desktop::Platform platform) {
  return platform == desktop::Platform::linux ? "linux_x_test" : "windows_targeted_injection";
}

// Here failed lists the actuators that were tried without success, in order, and actuator is the
// one that was used in the end. With failed A, B and actuator C, the attempts are A and B and the
// fallbacks run A to B, then B to C. An empty list leaves both empty.
ToolResult background_element_result(const desktop::DesktopWords& words, std::string text, std::string_view actuator,
                                     const std::vector<std::string>& failed, std::string_view path) {
  ToolResult r = engine::text_tool_result(std::move(text));
  r.structured = object{{"path", path}, {"verified", false}, {"effect", "unverifiable"}};
  engine::DeliveryTrace trace{std::string(actuator), {}, {}};
  for (std::size_t i = 0; i < failed.size(); ++i) {
    trace.attempts.push_back({fmt::format("{} provider action returned an error", words.ax), failed[i]});
    trace.fallbacks.push_back({fmt::format("Previous {} provider action failed", words.ax), failed[i],
                               i + 1 < failed.size() ? failed[i + 1] : std::string(actuator)});
  }
  r.delivery = std::move(trace);
  return r;
}

}  // namespace quv::input

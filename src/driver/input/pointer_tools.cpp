// right_click and double_click: one plan with another button, count and
// final routes.

#include <boost/json/object.hpp>
#include <fmt/format.h>

#include <limits>

#include "base/async.hpp"
#include "driver/desktop/foreground.hpp"
#include "driver/desktop/windows.hpp"
#include "driver/engine/pipeline.hpp"
#include "driver/input/click_routes.hpp"
#include "driver/input/element_checks.hpp"
#include "driver/input/readers.hpp"
#include "driver/input/tools.hpp"

namespace quv::input {

namespace {

namespace asio = boost::asio;
using boost::json::object;
using desktop::Point;
using velmoran::async::run_blocking_checked;

struct Gesture {
  std::string_view tool;     // "right_click"
  std::string_view label;    // "right-click"
  std::string_view verb;     // "right-clicking"
  std::string_view button;   // "right"
  std::uint64_t count = 1;
  bool reads_modifiers = true;
};

constexpr Gesture kRightClick{"right_click", "right-click", "right-clicking", "right", 1, true};
constexpr Gesture kDoubleClick{"double_click", "double-click", "double-clicking", "left", 2, false};

// The pid as a signed integer first, then the library's own range: a
// negative pid or one past 32 bits never reaches a window lookup.
std::expected<std::uint32_t, ToolResult> gesture_pid(const value& arguments) {
  if (!arguments.is_object() || !integer_arg(arguments)) {
    return std::unexpected(engine::tool_error_result("Missing required integer field pid."));
  }
  return pid_arg(arguments);
}

class GestureTool final : public engine::DriverTool {
 public:
  GestureTool(InputServices services, const Gesture& gesture, const engine::ToolDescriptor& descriptor)
      : s_(std::move(services)), g_(gesture), descriptor_(descriptor) {}
  [[nodiscard]] const engine::ToolDescriptor& descriptor() const override { return descriptor_; }

  asio::awaitable<ToolResult> invoke(const engine::CallScope& scope, value arguments) const override {
    auto pid = gesture_pid(arguments);
    if (!pid) co_return std::move(pid.error());
    auto resolution = snapshots::resolve_element_target(*s_.store, *pid, arguments, snapshots::session_label(scope));
    if (auto* refused = std::get_if<ToolResult>(&resolution)) co_return std::move(*refused);
    const auto* element = std::get_if<snapshots::ElementTarget>(&resolution);
    std::optional<WindowId> window = element ? std::optional<WindowId>(element->window_id)
                                             : unsigned_arg(arguments, "window_id");
    if (auto refused = co_await refuse_disabled_element(s_, g_.tool, element, *pid)) co_return std::move(*refused);
    const auto x = number_arg(arguments, "x");
    const auto y = number_arg(arguments, "y");
    const bool foreground = delivery_mode_arg(arguments) == DeliveryChoice::foreground;
    const std::string session = engine::session_name_arg(scope).value_or("");
    const auto modifiers = g_.reads_modifiers ? string_list_arg(arguments, "modifier") : std::vector<std::string>{};
    if (!modifiers.empty() && !foreground) {
      const auto& words = s_.desktop().words();
      co_return modifier_refusal(words, g_.tool, words.posted_pointer);
    }
    if (x.has_value() != y.has_value()) co_return engine::tool_error_result("Provide both x and y together, not just one.");
    if (x && element) co_return engine::tool_error_result("Provide either element_token or (x, y), not both.");
    if (!x && !element) {
      co_return engine::tool_error_result(
          fmt::format("Provide element_token or (x, y) to address the {} target.", g_.label));
    }
    if (!window) {
      auto first = co_await run_blocking_checked(s_.blocking, "window lookup", [this, p = *pid]() -> WindowId {
        auto windows = desktop::list_visible_windows(s_.desktop().port(), p);
        return windows.empty() ? 0 : windows.front().window;
      });
      if (!first || *first == 0) {
        co_return engine::tool_error_result(fmt::format("No windows found for pid {}. Provide window_id.", *pid));
      }
      window = *first;
    }
    if (element) {
      co_return co_await element_path(*element, *window, *pid, session, foreground, modifiers, scope.click_capture);
    }

    // Pixel path: screenshot pixels to native window pixels to screen.
    Point window_point;
    if (flag_arg(arguments, "from_zoom")) {
      auto zoom = snapshots::find_zoom_context(*s_.store, *pid, *window, snapshots::session_label(scope));
      if (auto* refused = std::get_if<ToolResult>(&zoom)) co_return std::move(*refused);
      const auto& z = std::get<snapshots::ZoomContext>(zoom);
      window_point = {saturate(z.origin_x + *x * z.factor), saturate(z.origin_y + *y * z.factor)};
    } else {
      auto scale = snapshots::screenshot_scale_for_action(*s_.store, *pid, *window, snapshots::pixel_caller(scope));
      if (auto* refused = std::get_if<ToolResult>(&scale)) co_return std::move(*refused);
      window_point = {saturate(*x * std::get<double>(scale)), saturate(*y * std::get<double>(scale))};
    }
    auto screen = co_await run_blocking_checked(s_.blocking, "point conversion", [this, w = *window, window_point] {
      return window_point_to_screen(s_.desktop().port(), w, window_point.x, window_point.y);
    });
    if (!screen) co_return task_error(screen.error().message);
    co_return co_await deliver(*window, *pid, session, foreground, modifiers, *screen, std::nullopt, window_point,
                               nullptr, nullptr);
  }

 private:
  asio::awaitable<ToolResult> element_path(const snapshots::ElementTarget& element, WindowId window,
                                           std::uint32_t pid, const std::string& session, bool foreground,
                                           const std::vector<std::string>& modifiers,
                                           std::shared_ptr<engine::ClickCapture> click_capture) const {
    const Point centre{element.row.screen_x, element.row.screen_y};
    const std::uint64_t index = element.row_number;
    auto checked = co_await run_blocking_checked(s_.blocking, "actionability", [this, &element, window, index, centre] {
      return ensure_element_actionable(s_.desktop().port(), window, index, snapshots::row_point(element.row), g_.verb,
                                       checked_element(element.row));
    });
    if (!checked) co_return task_error(checked.error().message);
    if (auto* refused = std::get_if<ToolResult>(&*checked)) co_return std::move(*refused);
    const Point live = std::get<Point>(*checked);
    co_return co_await deliver(window, pid, session, foreground, modifiers, live, index, std::nullopt, &element,
                               std::move(click_capture));
  }

  // The shared tail: cursor, the background pre-check, then the route.
  asio::awaitable<ToolResult> deliver(WindowId window, std::uint32_t pid, const std::string& session, bool foreground,
                                      const std::vector<std::string>& modifiers, Point point,
                                      std::optional<std::uint64_t> row, std::optional<Point> window_point,
                                      const snapshots::ElementTarget* element,
                                      std::shared_ptr<engine::ClickCapture> click_capture) const {
    s_.overlay->begin_action(session, g_.label, window);
    // An element's outline follows it to where it is now.
    const auto focus = element ? element_screen_rect(element->row, point.x - element->row.screen_x,
                                                     point.y - element->row.screen_y)
                               : std::nullopt;
    co_await s_.overlay->animate_cursor_for_action(session, point.x, point.y, focus);
    s_.overlay->click_pulse(session, point.x, point.y);
    const auto& words = s_.desktop().words();
    const std::string button(g_.button);
    if (!foreground) {
      auto gated = co_await run_blocking_checked(s_.blocking, "background pre-check", [this, window, pid, row, element] {
        return winui3_click_gate(s_.desktop(), element ? element->row.element : nullptr, row.value_or(0), g_.button,
                                 window, g_.count, pid);
      });
      if (!gated) co_return task_error(gated.error().message);
      if (*gated) co_return std::move(**gated);
    }
    if (click_capture && element && (point.x != element->row.screen_x || point.y != element->row.screen_y)) {
      co_await click_capture->record(window, pid, point.x, point.y);
    }
    const std::string target = row ? fmt::format("[{}]", *row) : fmt::format("pid {}", pid);
    if (foreground) {
      auto click = [this, window, point, modifiers] {
        auto& desktop = s_.desktop();
        const auto previous = desktop.port().foreground_window();
        auto clicked = desktop::foreground_click(desktop, window, point.x, point.y, static_cast<std::uint32_t>(g_.count),
                                                 g_.button, modifiers, desktop::ForegroundClickMode::activate_exact_target);
        desktop::give_foreground_back(desktop, previous, window);
        return clicked;
      };
      auto done = co_await run_blocking_checked(s_.blocking, "foreground click", std::move(click));
      if (!done) co_return task_error(done.error().message);
      if (!*done) co_return engine::tool_error_result(done->error().message);
      co_return text_result(fmt::format("\u2705 Sent {} via {} {} {} at screen ({},{}) (delivery_mode:foreground).",
                                        g_.label, words.input_call, row ? "on" : "to", target, point.x, point.y));
    }
    // X11 has no background coordinate input, so a Chromium window takes
    // its foreground click before the injection route would refuse it.
    auto& port = s_.desktop().port();
    const bool linux = port.platform() == desktop::Platform::linux;
    if (linux) {
      if (auto clicked = co_await chromium_foreground_click(s_, g_.button, g_.label, window, g_.count, point, pid)) {
        co_return std::move(*clicked);
      }
    }
    if (desktop::classify_background_target(s_.desktop(), window, BackgroundEventKind::mouse_click)) {
      auto injected = co_await run_blocking_checked(s_.blocking, "injection", [this, window, point] {
        return inject_click_screen(s_.desktop(), window, point, g_.count, g_.button);
      });
      if (!injected) co_return task_error(injected.error().message);
      if (!*injected) co_return background_delivery_refusal(port, window, BackgroundEventKind::mouse_click, injected->error());
      co_return text_result(fmt::format("\u2705 Injected {} to {} at screen ({},{}) (background, no foreground swap).",
                                        g_.label, target, point.x, point.y));
    }
    if (!linux) {
      if (auto clicked = co_await chromium_foreground_click(s_, g_.button, g_.label, window, g_.count, point, pid)) {
        co_return std::move(*clicked);
      }
    }
    auto posted = co_await run_blocking_checked(s_.blocking, "posted click", [this, window, point] {
      return post_mouse_click(s_.desktop(), window, point, g_.count, g_.button);
    });
    if (!posted) co_return task_error(posted.error().message);
    if (!*posted) co_return engine::tool_error_result(posted->error().message);
    if (row) {
      if (g_.count == 1) {
        co_return text_result(fmt::format("\u2705 Shown menu for [{}] (screen ({}, {})).", *row, point.x, point.y));
      }
      co_return text_result(fmt::format("\u2705 Posted {} to [{}] at screen-point ({}, {}).", g_.label, *row, point.x,
                                        point.y));
    }
    co_return text_result(fmt::format("\u2705 Posted {} to pid {} at window-pixel ({}, {}) \u2192 screen-point ({}, {}).",
                                      g_.label, pid, window_point->x, window_point->y, point.x, point.y));
  }

  InputServices s_;
  const Gesture& g_;
  const engine::ToolDescriptor& descriptor_;
};

}  // namespace

std::unique_ptr<engine::DriverTool> make_right_click_tool(InputServices services) {
  return std::make_unique<GestureTool>(std::move(services), kRightClick, right_click_descriptor());
}

std::unique_ptr<engine::DriverTool> make_double_click_tool(InputServices services) {
  return std::make_unique<GestureTool>(std::move(services), kDoubleClick, double_click_descriptor());
}

}  // namespace quv::input

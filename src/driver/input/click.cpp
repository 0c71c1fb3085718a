#include <boost/json/object.hpp>
#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <variant>

#include "base/async.hpp"
#include "driver/contract/typed_inputs.hpp"
#include "driver/desktop/ax_input.hpp"
#include "driver/desktop/capture.hpp"
#include "driver/desktop/foreground.hpp"
#include "driver/desktop/windows.hpp"
#include "base/picture/picture.hpp"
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
using engine::member;
using velmoran::async::run_blocking_checked;

// ---- capture binding ----

constexpr std::string_view kCaptureShape =
    "capture_id requires x, y, and an exact window_id; element and zoom coordinates are not capture-bound";
constexpr std::string_view kCaptureUnavailable = "capture service is unavailable";

ToolResult capture_refusal_result(std::string_view code, const std::string& text) {
  ToolResult r = engine::tool_error_result("Capture-bound click refused: " + text);
  r.structured = object{{"code", code}, {"effect", "refused"}, {"detail", text}};
  return r;
}

std::string_view lookup_code(snapshots::CaptureLookupError e) {
  using E = snapshots::CaptureLookupError;
  switch (e) {
    case E::unknown: return "capture_not_found";
    case E::expired: return "capture_expired";
    case E::stale: return "capture_generation_mismatch";
    case E::other_target: return "capture_target_mismatch";
    case E::point_outside:
    case E::mapped_point: return "capture_coordinate_invalid";
    case E::frame_changed: return "capture_frame_mismatch";
  }
  return "capture_action_refused";
}


struct NotCaptureBound {};
using Admission = std::variant<NotCaptureBound, std::pair<double, double>, ToolResult>;

// Re-captures the target, checks it against the capture and consumes the id.
asio::awaitable<Admission> admit_capture_click(const InputServices& services, const value& arguments,
                                               std::optional<std::string_view> session, snapshots::CaptureTarget target,
                                               double x, double y) {
  const value* id_value = member(arguments, "capture_id");
  if (!id_value) co_return NotCaptureBound{};
  if (!services.captures) co_return capture_refusal_result("capture_action_refused", std::string(kCaptureUnavailable));
  if (!id_value->is_string()) co_return capture_refusal_result("capture_id_invalid", "capture_id must be a string");
  auto live = co_await run_blocking_checked(services.blocking, "live capture", [&services, target]() -> velmoran::Result<std::string> {
    auto& port = services.desktop().port();
    if (target.desktop) return desktop::capture_desktop_bitblt(port);
    if (!port.window_exists(target.window_id)) return velmoran::fail("native window was replaced");
    if (port.window_pid(target.window_id) != target.pid) return velmoran::fail("native window owner changed after capture");
    auto shot = desktop::capture_window_screenshot(port, target.window_id);
    if (!shot) return std::unexpected(std::move(shot.error()));
    if (shot->occluded) return velmoran::fail(fmt::format("cannot capture occluded window 0x{:x}", target.window_id));
    return std::move(shot->png);
  });
  if (live && !*live) live = std::unexpected(std::move(live->error()));
  if (!live) co_return capture_refusal_result("capture_action_refused", live.error().message);
  auto size = velmoran::picture::png_dimensions(**live);
  if (size && (size->first == 0 || size->second == 0)) size = velmoran::fail("capture dimensions must be positive");
  if (!size) co_return capture_refusal_result("capture_action_refused", size.error().message);
  auto owner = contract::session_capture_binding(*services.captures, session);
  if (!owner) co_return capture_refusal_result("capture_action_refused", owner.error().message);
  auto id = contract::parse_capture_id(id_value->get_string());
  if (!id) co_return capture_refusal_result("capture_id_invalid", id.error().message);
  auto admitted =
      services.captures->admit_capture_point(*id, *owner, target, size->first, size->second, x, y);
  if (!admitted) {
    co_return capture_refusal_result(lookup_code(admitted.error()),
                                     std::string(snapshots::capture_reference_error_text(admitted.error())));
  }
  co_return std::pair{admitted->x, admitted->y};
}

velmoran::Result<Point> capture_pixel_point(const desktop::DesktopWords& words, double x, double y) {
  const double rx = std::round(x), ry = std::round(y);
  constexpr double lo = std::numeric_limits<std::int32_t>::min(), hi = std::numeric_limits<std::int32_t>::max();
  if (!std::isfinite(rx) || !std::isfinite(ry) || rx < lo || rx > hi || ry < lo || ry > hi) {
    return velmoran::fail(fmt::format("capture action coordinate is outside the {} pixel range", words.coordinate_system));
  }
  return Point{static_cast<std::int32_t>(rx), static_cast<std::int32_t>(ry)};
}

// An admitted point, a refusal, or none when the call is not capture-bound.
asio::awaitable<std::variant<std::monostate, Point, ToolResult>> bound_point(const InputServices& services,
                                                                               const value& arguments,
                                                                               std::optional<std::string_view> session,
                                                                               snapshots::CaptureTarget target,
                                                                               double x, double y) {
  auto admission = co_await admit_capture_click(services, arguments, session, target, x, y);
  if (std::holds_alternative<NotCaptureBound>(admission)) co_return std::monostate{};
  if (auto* refused = std::get_if<ToolResult>(&admission)) co_return std::move(*refused);
  const auto [ax, ay] = std::get<std::pair<double, double>>(admission);
  auto point = capture_pixel_point(services.desktop().words(), ax, ay);
  if (!point) co_return capture_refusal_result("capture_action_refused", point.error().message);
  co_return *point;
}

// ---- the tool ----

class ClickTool final : public engine::DriverTool {
 public:
  explicit ClickTool(InputServices services) : s_(std::move(services)) {}
  [[nodiscard]] const engine::ToolDescriptor& descriptor() const override { return click_descriptor(); }
  asio::awaitable<ToolResult> invoke(const engine::CallScope& scope, value arguments) const override {
    const std::string session = engine::session_name_arg(scope).value_or("");
    const auto given = [&](std::string_view key) {
      const value* v = member(arguments, key);
      return v && !v->is_null();
    };
    const value* x = member(arguments, "x");
    const value* y = member(arguments, "y");
    if (x && x->is_number() && y && y->is_number() && !given("pid") && !given("window_id")) {
      if (!contract::is_legacy_desktop_point_call(arguments)) {
        ToolResult r = engine::tool_error_result(
            "click: x,y given with no pid/window_id requires scope=\"desktop\"; use get_desktop_state to pick "
            "coordinates, or pass a pid/window_id.");
        r.structured = object{{"code", "desktop_coordinate_scope_required"}, {"suggestion", "pass scope=desktop"}};
        co_return r;
      }
      co_return co_await desktop_click(scope, arguments, session);
    }
    co_return co_await window_click(scope, arguments, session);
  }

 private:
  asio::awaitable<ToolResult> desktop_click(const engine::CallScope& scope, const value& arguments, const std::string& session) const {
    auto input = parse_legacy_click(arguments);
    if (!input) co_return std::move(input.error());
    const std::uint32_t count = input->count.value_or(1);
    if (count == 0) {
      ToolResult r = engine::tool_error_result("click.count must be at least 1.");
      r.structured = object{{"code", "invalid_arguments"}};
      co_return r;
    }
    const std::string_view button = !input->button                                   ? "left"
                                    : *input->button == contract::MouseButton::right  ? "right"
                                    : *input->button == contract::MouseButton::middle ? "middle"
                                                                                      : "left";
    const auto modifiers = string_list_arg(arguments, "modifier");
    Point point{saturate(input->x), saturate(input->y)};
    auto bound = co_await bound_point(s_, arguments, scope.session_id(), snapshots::CaptureTarget::whole_desktop(), input->x, input->y);
    if (auto* refused = std::get_if<ToolResult>(&bound)) co_return std::move(*refused);
    if (auto* admitted = std::get_if<Point>(&bound)) point = *admitted;

    auto hit = co_await run_blocking_checked(s_.blocking, "window lookup", [this, point]() -> std::optional<WindowId> {
      auto& port = s_.desktop().port();
      auto w = port.window_at(point.x, point.y);
      if (!w) return std::nullopt;
      return port.root_window(*w);
    });
    if (!hit) co_return task_error(hit.error().message);
    if (!*hit) co_return engine::tool_error_result(fmt::format("No window under screen point ({},{}).", point.x, point.y));
    const WindowId window = **hit;
    co_await s_.overlay->animate_cursor_for_action(session, point.x, point.y, std::nullopt);
    s_.overlay->click_pulse(session, point.x, point.y);

    struct Clicked {
      velmoran::Result<void> done;
      bool gone = false;
    };
    auto click = [this, window, point, count, button = std::string(button), modifiers] {
      auto& desktop = s_.desktop();
      Clicked out{desktop::foreground_click(desktop, window, point.x, point.y, count, button, modifiers,
                                            desktop::ForegroundClickMode::activate_exact_target_keep_cursor)};
      out.gone = window_gone_or_hidden(desktop.port(), window);
      return out;
    };
    auto clicked = co_await run_blocking_checked(s_.blocking, "desktop click", std::move(click));
    if (!clicked) co_return task_error(clicked.error().message);
    if (!clicked->done) co_return engine::tool_error_result(clicked->done.error().message);
    co_return pixel_success(
        fmt::format("\u2705 Sent {} via {} at screen ({},{}) on {} (desktop scope).{}", action_word(count),
                    s_.desktop().words().input_call, point.x, point.y,
                    desktop::window_text(s_.desktop().words(), window), clicked->gone ? " The window closed or hid." : ""),
        "pixel");
  }

  static ToolResult pixel_success(std::string text, std::string_view path) {
    ToolResult r = text_result(std::move(text));
    r.structured = object{{"path", path}, {"verified", false}, {"effect", "unverifiable"}};
    return r;
  }

  asio::awaitable<ToolResult> window_click(const engine::CallScope& scope, const value& arguments,
                                           const std::string& session) const {
    auto pid = pid_arg(arguments);
    if (!pid) co_return std::move(pid.error());
    auto resolution = snapshots::resolve_element_target(*s_.store, *pid, arguments, snapshots::session_label(scope));
    if (auto* refused = std::get_if<ToolResult>(&resolution)) co_return std::move(*refused);
    const auto* element = std::get_if<snapshots::ElementTarget>(&resolution);
    const auto window_id = unsigned_arg(arguments, "window_id");

    ClickCall call;
    call.click_capture = scope.click_capture;
    call.pid = *pid;
    call.session = session;
    call.x = number_arg(arguments, "x");
    call.y = number_arg(arguments, "y");
    call.button = string_arg_or(arguments, "button", "left");
    call.count = unsigned_arg_or(arguments, "count", 1);
    call.modifiers = string_list_arg(arguments, "modifier");
    call.foreground = delivery_mode_arg(arguments) == DeliveryChoice::foreground;
    call.expand = string_arg(arguments, "action") == "expand";
    const bool known_button = call.button == "left" || call.button == "right" || call.button == "middle";
    // A background click on an element the read saw enabled asks again
    // first thing in its one hand-off rather than in a hand-off of its own;
    // only when nothing else refuses first, so a disabled element is told
    // before any other refusal.
    call.enabled_unasked = read_as_enabled(element) && !call.foreground && !call.expand && known_button &&
                           call.modifiers.empty() && !member(arguments, "capture_id");
    if (!call.enabled_unasked) {
      if (auto refused = co_await refuse_disabled_element(s_, "click", element, *pid)) co_return std::move(*refused);
    }
    if (!known_button) {
      co_return engine::tool_error_result(fmt::format(
          "click: unknown button \"{}\" \u2014 expected one of left, right, middle.", call.button));
    }
    if (!call.modifiers.empty() && !call.foreground) {
      const auto& words = s_.desktop().words();
      co_return modifier_refusal(words, "click", fmt::format("{} and {}", words.ax, words.posted_pointer));
    }

    if (element) {
      call.window = element->window_id;
    } else if (window_id) {
      call.window = *window_id;
    } else {
      auto first = co_await run_blocking_checked(s_.blocking, "window lookup", [this, p = *pid]() -> WindowId {
        auto windows = desktop::list_windows_of_process(s_.desktop().port(), p);
        return windows.empty() ? 0 : windows.front().window;
      });
      call.window = first.value_or(0);
      if (call.window == 0) {
        co_return engine::tool_error_result(fmt::format("No windows found for pid {}. Provide window_id.", *pid));
      }
    }

    std::optional<Point> admitted;
    if (member(arguments, "capture_id")) {
      if (element || !call.x || !call.y || !window_id || flag_arg(arguments, "from_zoom")) {
        co_return capture_refusal_result("capture_action_refused", std::string(kCaptureShape));
      }
      auto bound = co_await bound_point(s_, arguments, scope.session_id(), snapshots::CaptureTarget::window(*pid, call.window), *call.x,
                                        *call.y);
      if (auto* refused = std::get_if<ToolResult>(&bound)) co_return std::move(*refused);
      if (auto* p = std::get_if<Point>(&bound)) admitted = *p;
    }

    if (element) co_return co_await element_click(s_, call, *element);
    if (call.x && call.y) {
      Point window_point;
      if (admitted) {
        window_point = *admitted;
      } else if (flag_arg(arguments, "_native_coordinates") && !flag_arg(arguments, "from_zoom")) {
        // A caller inside the driver that already holds window pixels.
        window_point = {saturate(*call.x), saturate(*call.y)};
      } else {
        auto mapped = snapshots::image_mapping(*s_.store, *pid, call.window, snapshots::pixel_caller(scope),
                                               flag_arg(arguments, "from_zoom"));
        if (auto* refused = std::get_if<ToolResult>(&mapped)) co_return std::move(*refused);
        const auto& m = std::get<snapshots::ImageMapping>(mapped);
        window_point = {saturate(m.origin_x + *call.x * m.factor), saturate(m.origin_y + *call.y * m.factor)};
      }
      co_return co_await pixel_click(s_, call, window_point);
    }
    co_return engine::tool_error_result("Provide element_token or (x, y) to address the click target.");
  }

  InputServices s_;
};

}  // namespace

std::unique_ptr<engine::DriverTool> make_click_tool(InputServices services) {
  return std::make_unique<ClickTool>(std::move(services));
}

}  // namespace quv::input

// scroll: an element's scrolled area through the accessibility layer, the
// wheel at a point of the target window in the foreground, or the wheel at
// a desktop point; posted scroll messages where the platform has them.

#include <boost/json/object.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "base/async.hpp"
#include "driver/contract/typed_inputs.hpp"
#include "driver/desktop/ax_input.hpp"
#include "driver/desktop/foreground.hpp"
#include "driver/desktop/pointer.hpp"
#include "driver/desktop/windows.hpp"
#include "driver/input/key_prep.hpp"
#include "driver/input/tools.hpp"

namespace quv::input {

namespace {

namespace asio = boost::asio;
using boost::json::object;
using engine::member;
using velmoran::async::run_blocking_checked;

// Used when `amount` is absent or unreadable, on the desktop path as well as the window path.
constexpr std::uint64_t kDefaultTicks = 3;
// The cap also keeps the later narrowing harmless: the largest wheel count is 50 ticks times 3 for
// a page, 150, far inside 32 signed bits.
constexpr std::uint64_t kMaxTicks = 50;
// How long an application takes to bring its window forward after an
// accessibility action, when it does.
constexpr auto kActivationSettle = std::chrono::milliseconds(50);

// Turns the typed direction of a desktop call back into the word that direction_sign and
// horizontal take, so both paths share those helpers. The return after the switch is reached just
// for a value outside the four enumerators. The view points at a literal and so outlives every
// suspension of the caller.
std::string_view direction_word(contract::ScrollDirection d) {
  switch (d) {
    case contract::ScrollDirection::up: return "up";
    case contract::ScrollDirection::down: return "down";
    case contract::ScrollDirection::left: return "left";
    case contract::ScrollDirection::right: return "right";
  }
  return "down";
}

// +1 for up and right, -1 for down, left and any other word.
std::int32_t direction_sign(std::string_view direction) { return direction == "up" || direction == "right" ? 1 : -1; }
// Any other word counts as vertical. Together with direction_sign an unknown word would thus read
// as "down", which is why window_scroll asks known_direction before it turns the wheel.
bool horizontal(std::string_view direction) { return direction == "left" || direction == "right"; }
// Exactly one of the four words, in lower case.
bool known_direction(std::string_view direction) {
  return direction == "up" || direction == "down" || horizontal(direction);
}

// 0 is one tick, more than 50 is 50; anything but a non-negative integer 3.
std::uint64_t amount_arg(const value& arguments) {
  const auto amount = unsigned_arg(arguments, "amount");
  if (!amount) return kDefaultTicks;
  return std::clamp<std::uint64_t>(*amount, 1, kMaxTicks);
}

// Present and not null, whatever the type. A `pid` of "abc" therefore counts as given and leads to
// the window path with its pid error, while a null `pid` next to x,y still leaves the call a
// desktop one.
bool given(const value& arguments, std::string_view key) {
  const value* v = member(arguments, key);
  return v && !v->is_null();
}

// Routes a scroll call: x,y without pid or window_id go to desktop_scroll, everything else to
// window_scroll. Blocking desktop work is handed to the blocking executor and awaited. Those
// lambdas reach the services through `this`, so the tool has to outlive its running calls.
class ScrollTool final : public engine::DriverTool {
 public:
  explicit ScrollTool(InputServices services) : s_(std::move(services)) {}
  [[nodiscard]] const engine::ToolDescriptor& descriptor() const override { return scroll_descriptor(); }

  // The arguments are taken by value and live in this coroutine's frame; the two private
  // coroutines take them by reference and are awaited here, so the reference holds across their
  // suspensions.
  asio::awaitable<ToolResult> invoke(const engine::CallScope& scope, value arguments) const override {
    const auto point = pixel_form(arguments);
    if (point && !given(arguments, "pid") && !given(arguments, "window_id")) {
      // Bare coordinates are not taken as desktop coordinates on their own, since they could just
      // as well have been read from a window's picture. The call has to say so, and the structured
      // code lets a caller tell this refusal from others.
      if (!contract::is_legacy_desktop_point_call(arguments)) {
        ToolResult r = engine::tool_error_result(
            "scroll: x,y given with no pid/window_id requires scope=\"desktop\"; use get_desktop_state to pick "
            "coordinates, or pass a pid/window_id.");
        r.structured = object{{"code", "desktop_coordinate_scope_required"}, {"suggestion", "pass scope=desktop"}};
        co_return r;
      }
      co_return co_await desktop_scroll(arguments);
    }
    co_return co_await window_scroll(scope, arguments, point);
  }

 private:
  asio::awaitable<ToolResult> desktop_scroll(const value& arguments) const {
    auto input = contract::parse_scroll_args(arguments);
    if (!input) co_return refusal_of(std::move(input.error()));
    const std::string_view direction = direction_word(input->direction);
    const std::int32_t x = saturate(input->x), y = saturate(input->y);
    // Clamped while still 64 bits wide and narrowed afterwards; the other way round an amount of
    // 2^32 would wrap to 0. So 0 gives 1 tick, 80 gives 50, and no amount gives 3.
    const auto ticks = static_cast<std::int32_t>(std::clamp<std::uint64_t>(input->amount.value_or(kDefaultTicks), 1, kMaxTicks));
    // The sign carries the direction and `h` the axis: down by 3 is t = -3, h = false; right by 5
    // is t = 5, h = true. The count itself stays positive for the answer's text.
    auto wheel = [this, x, y, t = ticks * direction_sign(direction), h = horizontal(direction)] {
      return desktop::wheel_at(s_.desktop(), x, y, t, h);
    };
    auto turned = co_await run_blocking_checked(s_.blocking, "wheel", std::move(wheel));
    // Two layers of failure: the outer one means the hand-off itself failed, the inner one is the
    // error the wheel call returned.
    if (!turned) co_return engine::tool_error_result("Task error: " + turned.error().message);
    if (!*turned) co_return engine::tool_error_result(turned->error().message);
    co_return text_result(fmt::format("\u2705 Scrolled {} via {} wheel ({} tick(s)) at screen ({},{}) (desktop scope).",
                                      direction, s_.desktop().words().input_call, ticks, x, y));
  }

  asio::awaitable<ToolResult> window_scroll(const engine::CallScope& scope, const value& arguments,
                                            std::optional<std::pair<double, double>> point) const {
    // Any string passes here. The word is checked further down, just before the wheel, because an
    // element scroll gets to judge the word first.
    const auto direction_value = string_arg(arguments, "direction");
    if (!direction_value) co_return engine::tool_error_result("Missing required string field direction.");
    const std::string direction = *direction_value;
    const std::uint64_t amount = amount_arg(arguments);
    // A pid that is no integer gets this tool's own wording. pid_arg then judges the range: -1
    // passes here and fails there as missing, 2^32 passes here and fails there as out of range.
    if (!integer_arg(arguments)) co_return engine::tool_error_result("Missing required integer field pid.");
    auto pid = pid_arg(arguments);
    if (!pid) co_return std::move(pid.error());
    const bool foreground = delivery_mode_arg(arguments) == DeliveryChoice::foreground;
    const bool page = string_arg_or(arguments, "by", "line") == "page";
    auto resolution = snapshots::resolve_element_target(*s_.store, *pid, arguments, snapshots::session_label(scope));
    if (auto* refused = std::get_if<ToolResult>(&resolution)) co_return std::move(*refused);
    // Points into `resolution`, which must stay in this frame as long as the element is used. Null
    // means the call named no element.
    const auto* element = std::get_if<snapshots::ElementTarget>(&resolution);
    // The element's own window wins over a `window_id` argument, and that wins over the first
    // visible window of the process. In the lookup 0 stands for "no window", so a failed hand-off
    // and an empty list end in the same answer.
    WindowId window = 0;
    if (element) {
      window = element->window_id;
    } else if (auto w = unsigned_arg(arguments, "window_id")) {
      window = *w;
    } else {
      auto first = co_await run_blocking_checked(s_.blocking, "window lookup", [this, p = *pid]() -> WindowId {
        auto windows = desktop::list_visible_windows(s_.desktop().port(), p);
        return windows.empty() ? 0 : windows.front().window;
      });
      if (!first || *first == 0) co_return no_windows_result(*pid);
      window = *first;
    }
    auto& port = s_.desktop().port();
    const auto& words = s_.desktop().words();
    // Asked before the element is tried, so in the background a Chromium window is refused even
    // when the call names an element. If the check itself fails, the call goes on.
    if (!foreground) {
      auto chromium = co_await run_blocking_checked(s_.blocking, "window kind",
                                                    [&port, window] { return desktop::is_chromium_target_window(port, window); });
      if (chromium.value_or(false)) co_return background_unavailable_refusal(port, window, BackgroundEventKind::mouse_scroll);
    }
    // An element the accessibility layer cannot scroll (a row of the legacy
    // walk, a word that is no direction) goes the way a call without one goes.
    if (element) {
      if (co_await element_scroll(*element, window, direction, amount, foreground)) {
        ToolResult r = text_result(fmt::format("Scrolled {} {} ticks via {} (delivery_mode:background).", direction,
                                               amount, words.ax));
        // `verified` is false because nothing reads the scroll position back.
        r.structured = object{{"path", words.ax_route},
                              {"verified", false},
                              {"delivery_mode", "background"}};
        co_return r;
      }
    }
    // Without a scrolled element each background path ends here in a refusal or an error; no
    // message is posted and no wheel is turned. Code below this block runs for foreground calls
    // alone.
    if (!foreground) {
      if (point) co_return background_unavailable_refusal(port, window, BackgroundEventKind::mouse_scroll);
      auto drops = co_await run_blocking_checked(s_.blocking, "background check", [this, window] {
        return desktop::classify_background_target(s_.desktop(), window, BackgroundEventKind::mouse_scroll);
      });
      if (drops.value_or(false)) co_return background_unavailable_refusal(port, window, BackgroundEventKind::mouse_scroll);
      co_return engine::tool_error_result("posted scroll messages are not available on this desktop");
    }
    if (!known_direction(direction)) {
      co_return engine::tool_error_result(
          fmt::format("scroll: unknown direction \"{}\" \u2014 expected up, down, left, right.", direction));
    }
    // A page counts as three wheel ticks: `by` "page" with amount 2 turns 6.
    const auto ticks = static_cast<std::int32_t>((page ? 3 : 1) * amount);
    // Rejects one coordinate without the other, a null counting as missing, and also a pair that
    // is present but that pixel_form did not read. With neither given the wheel goes to the
    // window's centre.
    if (given(arguments, "x") != given(arguments, "y") || (given(arguments, "x") && !point)) {
      co_return engine::tool_error_result("scroll requires x and y together.");
    }
    desktop::Point at;
    if (point) {
      // Two conversions: the store turns the caller's pixels into a point of the window, or
      // refuses, and the window's place then turns that into a screen point.
      auto scaled = snapshots::scroll_point_from_pixels(*s_.store, *pid, window, snapshots::pixel_caller(scope),
                                                        point->first, point->second);
      if (auto* refused = std::get_if<ToolResult>(&scaled)) co_return std::move(*refused);
      auto to_screen = [this, window, local = std::get<std::pair<std::int32_t, std::int32_t>>(scaled)] {
        return window_point_to_screen(s_.desktop().port(), window, local.first, local.second);
      };
      auto screen = co_await run_blocking_checked(s_.blocking, "window point", std::move(to_screen));
      if (!screen) co_return task_error(screen.error().message);
      at = *screen;
    } else {
      // The centre comes from the bounds in the visible window list: a window at (100,50) of 800
      // by 600 gives (500,350). A window missing from that list has no bounds to aim at and ends
      // in the error below.
      auto centre = co_await run_blocking_checked(
          s_.blocking, "window centre", [this, p = *pid, window]() -> std::optional<desktop::Point> {
            for (const auto& w : desktop::list_visible_windows(s_.desktop().port(), p)) {
              if (w.window != window) continue;
              return desktop::Point{w.bounds.x + w.bounds.width / 2, w.bounds.y + w.bounds.height / 2};
            }
            return std::nullopt;
          });
      if (!centre || !*centre) {
        co_return engine::tool_error_result(fmt::format(
            "scroll: could not resolve on-screen bounds for window 0x{:x} (pid {}) to target the wheel. The window may "
            "be minimized or off-screen \u2014 call bring_to_front first.",
            window, *pid));
      }
      at = **centre;
    }
    auto wheel = [this, window, at, t = direction_sign(direction) * ticks, h = horizontal(direction)] {
      return desktop::foreground_scroll(s_.desktop(), window, at.x, at.y, t, h);
    };
    auto turned = co_await run_blocking_checked(s_.blocking, "wheel", std::move(wheel));
    if (!turned) co_return task_error(turned.error().message);
    if (!*turned) co_return engine::tool_error_result(turned->error().message);
    co_return text_result(
        fmt::format("\u2705 Scrolled {} via {} wheel ({} tick(s)) at screen ({},{}) (delivery_mode:foreground).",
                    direction, words.input_call, ticks, at.x, at.y));
  }

  // The element scrolled through the accessibility layer; whether it was.
  // An action there may bring the target's window to the front: in the
  // background the front goes back to the window that had it.
  asio::awaitable<bool> element_scroll(const snapshots::ElementTarget& element, WindowId window,
                                       const std::string& direction, std::uint64_t amount, bool foreground) const {
    // `amount` comes from amount_arg and is at most 50, so narrowing it to 32 bits loses nothing.
    desktop::UiaScrollRequest request{
        element.row_number, desktop::CachedElement{element.row.kind == snapshots::RowKind::legacy, element.row.element},
        direction, static_cast<std::uint32_t>(amount)};
    struct Scrolled {
      bool done = false;
      std::optional<WindowId> front;  // in front before the scroll
    };
    auto scroll = [this, request = std::move(request), foreground] {
      Scrolled out;
      // Read before the scroll, in the same hand-off; afterwards the earlier front window could no
      // longer be learnt. It stays unset for a foreground call, which has nothing to give back.
      if (!foreground) out.front = s_.desktop().port().foreground_window();
      out.done = desktop::uia_scroll_worker(s_.desktop(), request).has_value();
      return out;
    };
    auto scrolled = co_await run_blocking_checked(s_.blocking, "element scroll", std::move(scroll));
    // The reason for a failure is dropped on purpose of the fallback: false tells window_scroll to
    // go on as if no element had been named.
    if (!scrolled || !scrolled->done) co_return false;
    if (foreground || !scrolled->front) co_return true;
    // Checking at once could find the old window still in front and miss the target coming forward
    // a moment later.
    co_await velmoran::async::sleep(s_.desktop().clock(), kActivationSettle);
    auto give_back = [this, previous = *scrolled->front, window] {
      auto& desktop = s_.desktop();
      auto& port = desktop.port();
      const auto now = port.foreground_window();
      // The front is given back just when the target's own root window took it. With A in front
      // before and B scrolled: A in front now needs nothing, B or another window under B's root
      // goes back to A, and a third window C is left alone, since something else brought it
      // forward.
      if (!now || *now == previous || port.root_window(*now) != port.root_window(window)) return false;
      desktop::give_foreground_back(desktop, previous, window);
      return true;
    };
    (void)co_await run_blocking_checked(s_.blocking, "foreground restore", std::move(give_back));
    // The scroll has happened, so the outcome of the restore does not change the answer. Returning
    // false here would make a foreground caller scroll a second time with the wheel.
    co_return true;
  }

  InputServices s_;
};

}  // namespace

std::unique_ptr<engine::DriverTool> make_scroll_tool(InputServices services) {
  return std::make_unique<ScrollTool>(std::move(services));
}

}  // namespace quv::input

#pragma once

// The steps the input tools share around a delivery: the structured
// refusals (a surface that drops background input, a coordinate actuator
// that failed, a disabled element), window pixels to screen, the hit-test
// invoke at a point, the agent-cursor and recording hand-offs, and the
// foreground given back after a real-input click.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "driver/desktop/mouse.hpp"
#include "driver/desktop/services.hpp"
#include "driver/engine/results.hpp"
#include "driver/snapshots/captures.hpp"
#include "driver/snapshots/resolve.hpp"

namespace quv::input {

using desktop::BackgroundEventKind;
using desktop::DesktopServices;
using desktop::WindowId;
using engine::ToolResult;

// The overlay hand-offs of an action. The default does nothing: no agent
// cursor is drawn.
class ActionOverlay {
 public:
  virtual ~ActionOverlay() = default;
  virtual void begin_action(std::string_view /*session*/, std::string_view /*label*/, WindowId /*window*/) {}
  // Moves the session's agent cursor to the screen point and returns once
  // it is there; an empty name moves nothing.
  virtual boost::asio::awaitable<void> animate_cursor_for_action(std::string /*name*/, double /*x*/, double /*y*/,
                                                                 std::optional<desktop::ScreenRect> /*focus*/);
  // Where the named agent cursor was last put, when both coordinates are known.
  virtual std::optional<std::pair<double, double>> recorded_position(std::string_view /*name*/) {
    return std::nullopt;
  }
  virtual void click_pulse(std::string_view /*name*/, double /*x*/, double /*y*/) {}
  // Whether the session's agent cursor is shown; the drag trail moves it
  // only then, with the button drawn pressed.
  virtual bool cursor_enabled(std::string_view /*name*/) { return false; }
  virtual void set_pressed(std::string_view /*name*/, bool /*pressed*/) {}
  virtual void snap_to(std::string_view /*name*/, double /*x*/, double /*y*/, double /*heading_radians*/) {}
};

// What the input tools are built from.
struct InputServices {
  std::shared_ptr<snapshots::SnapshotStore> store;
  std::shared_ptr<snapshots::RetainedCaptureRegistry> captures;  // none: capture-bound clicks are refused
  std::function<DesktopServices&()> desktop;                     // connected on first use
  boost::asio::any_io_executor blocking;
  std::shared_ptr<ActionOverlay> overlay = std::make_shared<ActionOverlay>();
};

// An error whose structured content is the detail object with `effect`
// ("refused" unless it has one), `code`, `suggestion` and `escalation`.
ToolResult refusal_result(std::string text, std::string_view code, std::string_view reason,
                          boost::json::value detail);
// The target's surface drops background input of this kind.
ToolResult background_unavailable_refusal(desktop::DesktopPort& port, WindowId window, BackgroundEventKind kind);
// A coordinate actuator failed in the background: the message classified
// as occluded, blocked by privilege, or unavailable.
ToolResult classify_background_failure(desktop::DesktopPort& port, std::optional<WindowId> window,
                                       BackgroundEventKind kind, std::string_view message, std::string_view effect);
ToolResult background_delivery_refusal(desktop::DesktopPort& port, std::optional<WindowId> window,
                                       BackgroundEventKind kind, const velmoran::Error& failure);

// Window-local screenshot pixels (from the top-left corner of the window's
// frame; the compositor's visible frame where it has one) to screen pixels.
desktop::Point window_point_to_screen(desktop::DesktopPort& port, WindowId window, std::int32_t x, std::int32_t y);

// Truncated toward zero and clamped to 32 bits; NaN is 0.
std::int32_t saturate(double v);

// The refusal of an action on an element that reports itself disabled.
ToolResult disabled_element_result(std::string_view label, std::uint32_t pid);
// The element's enabled state as read (`enabled`) says it is disabled:
// that refusal; its application did not answer the question: the
// unanswered result, nothing sent; otherwise nothing (a state unreadable
// for another reason lets the action go ahead).
std::optional<ToolResult> enabled_state_refusal(desktop::DesktopPort& port, std::string_view label,
                                                const desktop::ElementRef& element, std::optional<bool> enabled,
                                                std::uint32_t pid, WindowId window);
// The same with the state read now. Blocks.
std::optional<ToolResult> disabled_element_refusal(desktop::DesktopPort& port, std::string_view label,
                                                   const desktop::ElementRef& element, std::uint32_t pid,
                                                   WindowId window);
// The answer to an action whose application did not answer its
// accessibility calls in time (stopped or busy): nothing was sent, or
// `sent` ("The value was sent") may still appear in the target.
ToolResult unanswered_app_result(const desktop::DesktopWords& words, std::string_view label, std::uint32_t pid,
                                 WindowId window, std::optional<std::string_view> sent);
// The read that made the target saw it enabled: an action may ask again
// inside its own hand-off instead of in one before it.
bool read_as_enabled(const snapshots::ElementTarget* target);
// The same as its own hand-off.
boost::asio::awaitable<std::optional<ToolResult>> refuse_disabled_element(const InputServices& services,
                                                                          std::string_view label,
                                                                          const snapshots::ElementTarget* target,
                                                                          std::uint32_t pid);

// The smallest actionable element of the window under the screen point,
// invoked through its accessibility action.
enum class HitTestInvokeStatus : std::uint8_t { invoked, missed, busy, timeout, unavailable };
std::string_view hit_test_status_word(HitTestInvokeStatus status);
HitTestInvokeStatus hit_test_invoke_worker(DesktopServices& desktop, WindowId window, std::int32_t x, std::int32_t y);

// "Task error: <what>".
ToolResult task_error(std::string_view what);

}  // namespace quv::input

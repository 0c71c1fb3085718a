/*
 * Turns the outcome of a delivery attempt into the structured results the input tools return, and
 * holds the checks and conversions made before one. A background failure runs from
 * background_delivery_refusal through classify_background_failure to refusal_result, which adds
 * the advice to retry in the foreground. The disabled checks run from refuse_disabled_element on
 * the blocking executor down to enabled_state_refusal, where an empty optional means the action
 * may go ahead. hit_test_invoke_worker makes its accessibility calls under a deadline. Nothing
 * here keeps state between calls; the functions work on the port and services passed in.
 */
#include "driver/input/delivery.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/async.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "driver/desktop/ax_input.hpp"
#include "driver/desktop/bounded_call.hpp"
#include "driver/desktop/keyboard.hpp"
#include "driver/desktop/windows.hpp"

namespace quv::input {

using boost::json::object;
using boost::json::value;

namespace {

constexpr std::string_view kSuggestion = "Retry this action with delivery_mode:\"foreground\".";

// No window, a zero handle, a failed read and an empty name all give the same placeholder, so the
// refusal texts and `target_class` are never blank.
std::string window_class_name(desktop::DesktopPort& port, std::optional<WindowId> window) {
  if (!window || *window == 0) return "<unknown>";
  auto name = port.class_name(*window);
  return name && !name->empty() ? *name : "<unknown>";
}

}  // namespace

boost::asio::awaitable<void> ActionOverlay::animate_cursor_for_action(std::string, double, double,
                                                                      std::optional<desktop::ScreenRect>) {
  co_return;
}

ToolResult refusal_result(std::string text, std::string_view code, std::string_view reason, value detail) {
  // A detail that is not an object is replaced by an empty one. An `effect` already present
  // survives, which is how classify_background_failure reports "unverifiable"; `code`,
  // `suggestion` and `escalation` are written afterwards and replace entries of the same name.
  object o = detail.is_object() ? std::move(detail.as_object()) : object{};
  if (!o.contains("effect")) o["effect"] = "refused";
  o["code"] = code;
  o["suggestion"] = kSuggestion;
  o["escalation"] = object{{"recommended", "foreground"}, {"reason", reason}};
  ToolResult r = engine::tool_error_result(std::move(text));
  r.structured = std::move(o);
  return r;
}

ToolResult background_unavailable_refusal(desktop::DesktopPort& port, WindowId window, BackgroundEventKind kind) {
  const std::string cls = window_class_name(port, window);
  const auto word = desktop::event_kind_word(kind);
  return refusal_result(
      fmt::format("Background delivery is not available for target window class '{}' on this event kind ({}). Retry "
                  "this action with delivery_mode:\"foreground\"; Quv Driver will activate the target for the action "
                  "and restore the previous foreground afterward.",
                  cls, word),
      "background_unavailable",
      "background input is dropped by this surface; retry this action with delivery_mode:\"foreground\".",
      object{{"target_class", cls}, {"event_kind", word}});
}

ToolResult classify_background_failure(desktop::DesktopPort& port, std::optional<WindowId> window,
                                       BackgroundEventKind kind, std::string_view message, std::string_view effect) {
  const std::string cls = window_class_name(port, window);
  // The class of failure is read out of the message text, so the actuators' wording matters here:
  // rewording "occluded" or "uipi" changes the code. "Blocked by UIPI" becomes "blocked by uipi"
  // and gives background_uipi_blocked. "occluded" is tested first and wins when both words occur.
  // The message goes into `cause` with its own capitals.
  const std::string lower = velmoran::text::ascii_lower(message);
  const std::string_view code = lower.find("occluded") != std::string::npos ? "background_occluded"
                                : lower.find("uipi") != std::string::npos ||
                                        lower.find("higher-integrity") != std::string::npos
                                    ? "background_uipi_blocked"
                                    : "background_unavailable";
  const auto word = desktop::event_kind_word(kind);
  return refusal_result(
      fmt::format("Background delivery is not available for target window class '{}' on this event kind ({}): {}. "
                  "Retry this action with delivery_mode:\"foreground\"; Quv Driver will activate the target for the "
                  "action and restore the previous foreground afterward.",
                  cls, word, message),
      code,
      "background input could not be delivered by the coordinate actuator; retry this action with "
      "delivery_mode:\"foreground\".",
      object{{"target_class", cls}, {"event_kind", word}, {"cause", message}, {"effect", effect}});
}

ToolResult background_delivery_refusal(desktop::DesktopPort& port, std::optional<WindowId> window,
                                       BackgroundEventKind kind, const velmoran::Error& failure) {
  // An interrupted stroke may already have acted.
  const bool interrupted = failure.message.find("interrupted") != std::string::npos;
  // "unverifiable" keeps the caller from reading the refusal as proof that the target was left
  // untouched.
  return classify_background_failure(port, window, kind, failure.message, interrupted ? "unverifiable" : "refused");
}

desktop::Point window_point_to_screen(desktop::DesktopPort& port, WindowId window, std::int32_t x, std::int32_t y) {
  const auto rect = port.window_rect(window);
  // With no usable rectangle there is no origin to add, so the point comes back unchanged.
  if (!rect || rect->right <= rect->left || rect->bottom <= rect->top) return {x, y};
  std::int64_t ox = rect->left;
  std::int64_t oy = rect->top;
  if (const auto frame = port.extended_frame_bounds(window)) {
    // The frame is taken in by one pixel on each side, in 64 bits so that extreme edges cannot
    // overflow. A window rect of (100,100)-(900,700) with a frame of (107,100)-(893,693) gives
    // left 108, top 101, width 784 and height 591; the local point (10,20) then lands on
    // (118,121).
    const std::int64_t left = std::int64_t{frame->left} + 1;
    const std::int64_t top = std::int64_t{frame->top} + 1;
    const std::int64_t width = std::int64_t{frame->right} - frame->left - 2;
    const std::int64_t height = std::int64_t{frame->bottom} - frame->top - 2;
    const std::int64_t rw = std::int64_t{rect->right} - rect->left;
    const std::int64_t rh = std::int64_t{rect->bottom} - rect->top;
    // The frame's origin is used only when the reduced frame is not empty and lies wholly inside
    // the window rect. In the example 8 + 784 = 792 fits in 800 and 1 + 591 = 592 fits in 600.
    // Otherwise the window rect's corner stays the origin.
    if (width > 0 && height > 0 && left >= rect->left && top >= rect->top && left - rect->left + width <= rw &&
        top - rect->top + height <= rh) {
      ox = left;
      oy = top;
    }
  }
  return {saturate(static_cast<double>(ox + x)), saturate(static_cast<double>(oy + y))};
}

std::int32_t saturate(double v) {
  // NaN has to go first: std::clamp would pass it through, and converting it to an integer is
  // undefined. Both limits are exact in a double, so after the clamp the cast is in range: -2.7
  // gives -2 and 3e9 gives 2147483647.
  if (std::isnan(v)) return 0;
  constexpr double lo = std::numeric_limits<std::int32_t>::min();
  constexpr double hi = std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(std::clamp(std::trunc(v), lo, hi));
}

std::optional<ToolResult> enabled_state_refusal(desktop::DesktopPort& port, std::string_view label,
                                                const desktop::ElementRef& element, std::optional<bool> enabled,
                                                std::uint32_t pid, WindowId window) {
  // Only a missing state leads to this question; a state that was read, true or false, is taken as
  // it is. The empty last argument selects the "nothing was sent" wording.
  if (!enabled && port.element_unanswered(element)) {
    return unanswered_app_result(port.words(), label, pid, window, std::nullopt);
  }
  if (!enabled || *enabled) return std::nullopt;
  return disabled_element_result(label, pid);
}

std::optional<ToolResult> disabled_element_refusal(desktop::DesktopPort& port, std::string_view label,
                                                   const desktop::ElementRef& element, std::uint32_t pid,
                                                   WindowId window) {
  if (!element) return std::nullopt;
  return enabled_state_refusal(port, label, element, port.element_enabled(element), pid, window);
}

ToolResult unanswered_app_result(const desktop::DesktopWords& words, std::string_view label, std::uint32_t pid,
                                 WindowId window, std::optional<std::string_view> sent) {
  // The lead ends without punctuation because the two endings continue it differently, one with a
  // full stop and one with a comma.
  const std::string lead = fmt::format("{}: the app (pid {}) did not answer its {} calls in time (it may be stopped or "
                                       "busy)",
                                       label, pid, words.ax);
  ToolResult r = engine::tool_error_result(
      sent ? fmt::format("{}. {}", lead, desktop::may_still_appear(*sent))
           : fmt::format("{}, so nothing was sent. Read the window once it answers, then repeat the action.", lead));
  // `effect` follows the same choice as the text: "none" lets the caller repeat the action, while
  // "unverifiable" means the input may already have arrived.
  r.structured = object{{"code", "ax_timeout"},
                        {"effect", sent ? "unverifiable" : "none"},
                        {"pid", pid},
                        {"window_id", window}};
  return r;
}

ToolResult disabled_element_result(std::string_view label, std::uint32_t pid) {
  ToolResult r = engine::tool_error_result(
      fmt::format("refusing {}: the target reports IsEnabled=false, so the app would ignore it. Nothing was sent. "
                  "Snapshot again and act once the element reports enabled",
                  label));
  // Built without refusal_result, so it carries no `suggestion` or `escalation`: the advice is a
  // new snapshot, not foreground delivery.
  r.structured = object{{"code", "element_disabled"}, {"effect", "refused"}, {"pid", pid}, {"action", label}};
  return r;
}

bool read_as_enabled(const snapshots::ElementTarget* target) {
  // A state that was not read counts as not enabled, like a missing target or element, so false
  // means "not known to be enabled" rather than "disabled".
  return target && target->row.element && target->row.element->enabled_as_read.value_or(false);
}

boost::asio::awaitable<std::optional<ToolResult>> refuse_disabled_element(const InputServices& services,
                                                                          std::string_view label,
                                                                          const snapshots::ElementTarget* target,
                                                                          std::uint32_t pid) {
  // A legacy row's object has no enabled state to ask.
  if (!target || !target->row.element || target->row.kind == snapshots::RowKind::legacy) co_return std::nullopt;
  // The element reference, pid and window are copied into the closure, so it does not reach
  // through `target` from the blocking thread. `services` is held by reference and `label` is a
  // view: both must stay alive until the await below finishes.
  auto read = [&services, label, element = target->row.element, pid, window = target->window_id] {
    return disabled_element_refusal(services.desktop().port(), label, element, pid, window);
  };
  auto refused = co_await velmoran::async::run_blocking_checked(services.blocking, "enabled state", std::move(read));
  // A hand-off that brought back no result is treated like an unreadable state: the action goes
  // ahead.
  if (!refused) co_return std::nullopt;
  co_return std::move(*refused);
}

std::string_view hit_test_status_word(HitTestInvokeStatus status) {
  switch (status) {
    case HitTestInvokeStatus::invoked: return "invoked";
    case HitTestInvokeStatus::missed: return "missed";
    case HitTestInvokeStatus::busy: return "busy";
    case HitTestInvokeStatus::timeout: return "timeout";
    case HitTestInvokeStatus::unavailable: return "unavailable";
  }
  // Reached only for a value outside the enumerators, which a cast could produce.
  return "unavailable";
}

HitTestInvokeStatus hit_test_invoke_worker(DesktopServices& desktop, WindowId window, std::int32_t x, std::int32_t y) {
  // The thread may outlive this call when the provider hangs: it holds its
  // own copy of the services.
  auto work = [services = desktop, window, x, y](const desktop::FlightToken& token) mutable {
    const auto hit = desktop::element_at_point(services, window, x, y);
    if (!hit.element) {
      // The reasons for having no element are kept apart, with the timeout first: only a search
      // that neither timed out nor was unreadable counts as a plain miss.
      if (hit.timed_out) return HitTestInvokeStatus::timeout;
      if (hit.unreadable) return HitTestInvokeStatus::unavailable;
      velmoran::log::write(velmoran::log::Level::debug, "click",
                           fmt::format("no Invoke/ExpandCollapse descendant of 0x{:x} contains screen ({},{}) "
                                       "(scanned {} elems)",
                                       window, x, y, hit.scanned));
      return HitTestInvokeStatus::missed;
    }
    auto& port = services.port();
    // Asked again: what expands (a menu item with a submenu, a tree item)
    // is expanded rather than invoked.
    const auto offered = port.click_patterns(hit.element->object);
    if (!offered) return HitTestInvokeStatus::missed;
    // The caller that gave up on this run was told no input was sent: a
    // late hit is not acted on.
    if (token.abandoned) {
      velmoran::log::write(velmoran::log::Level::debug, "click",
                           fmt::format("{} hit-test invoke cancelled before activation", services.words().ax));
      return HitTestInvokeStatus::timeout;
    }
    // When both bits are offered, ExpandCollapse wins; Invoke is used only without it.
    const auto pattern = (*offered & desktop::kExpandCollapse) ? desktop::kExpandCollapse : desktop::kInvoke;
    auto done = desktop::do_pattern_held(port, desktop::activation_held_root(port, window), hit.element->object,
                                         pattern);
    if (done) return HitTestInvokeStatus::invoked;
    if (pattern == desktop::kInvoke) {
      velmoran::log::write(velmoran::log::Level::debug, services.words().enum_target,
                           fmt::format("{} (windowed) at ({},{}) failed: {}", services.words().ax_steps[0], x, y,
                                       done.error().message));
    }
    return HitTestInvokeStatus::missed;
  };
  // The work runs against a deadline, and `outcome` tells whether it finished. `work` is moved in,
  // so everything it needs has to be in its captures.
  auto run = desktop::run_bounded_uia_call<HitTestInvokeStatus>(
      desktop.words(), desktop.clock(), desktop.uia_provider_gate(),
      {"window hit-test invoke", "an unknown-effect error without another input attempt", desktop::kProviderCallDeadline},
      std::move(work));
  switch (run.outcome) {
    // `value` is read only for a completed run. Both the worker's own timeout and the expired
    // deadline reach the caller as `timeout`, while a thread that could not start or ended empty
    // falls through to `unavailable`.
    case desktop::BoundedOutcome::completed: return *run.value;
    case desktop::BoundedOutcome::skipped: return HitTestInvokeStatus::busy;
    case desktop::BoundedOutcome::timed_out: return HitTestInvokeStatus::timeout;
    case desktop::BoundedOutcome::ended_without_result:
    case desktop::BoundedOutcome::spawn_failed: break;
  }
  return HitTestInvokeStatus::unavailable;
}

ToolResult task_error(std::string_view what) { return engine::tool_error_result(fmt::format("Task error: {}", what)); }

}  // namespace quv::input

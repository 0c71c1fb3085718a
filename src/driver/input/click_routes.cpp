#include "driver/input/click_routes.hpp"

#include <boost/json/object.hpp>
#include <fmt/format.h>

#include <algorithm>

#include "base/async.hpp"
#include "driver/desktop/ax_input.hpp"
#include "driver/desktop/element_click.hpp"
#include "driver/desktop/foreground.hpp"
#include "driver/desktop/windows.hpp"
#include "driver/input/element_checks.hpp"
#include "driver/input/readers.hpp"

namespace quv::input {

namespace {

namespace asio = boost::asio;
using boost::json::object;
using boost::json::value;
using desktop::Point;
using velmoran::async::run_blocking_checked;

std::string shortest(std::int32_t v) { return fmt::format("{}", static_cast<double>(v)); }

ToolResult success(std::string text, std::string_view path) {
  ToolResult r = text_result(std::move(text));
  r.structured = object{{"path", path}, {"verified", false}, {"effect", "unverifiable"}};
  return r;
}

value hit_test_detail(std::string_view status) {
  object o;
  o["uia_status"] = status;
  o["path"] = "ax";
  o["verified"] = false;
  o["effect"] = "unverifiable";
  return o;
}

// A foreground click that failed; one refused before any input, and one
// whose window went away once it was sent, say so in their structured side.
ToolResult foreground_failure(const velmoran::Error& error, std::uint32_t pid, WindowId window) {
  ToolResult r = engine::tool_error_result(error.message);
  if (error.message.starts_with("foreground_unavailable:")) {
    r.structured = object{{"code", "foreground_unavailable"}, {"effect", "refused"}, {"pid", pid}, {"window_id", window}};
  } else if (error.message.starts_with(desktop::kWindowClosedAfterInput)) {
    r.structured =
        object{{"code", "window_target_not_found"}, {"effect", "unverifiable"}, {"pid", pid}, {"window_id", window}};
  }
  return r;
}

bool single_left_or_middle(const ClickCall& call) { return call.count == 1 && call.button != "right"; }
bool multi_or_not_left(const ClickCall& call) { return call.count >= 2 || call.button != "left"; }

// Real input with the target activated, then the front given back.
asio::awaitable<velmoran::Result<void>> foreground(
    const InputServices& s, WindowId window, Point point, std::uint64_t count, std::string button,
    std::vector<std::string> modifiers,
    desktop::ForegroundClickMode mode = desktop::ForegroundClickMode::activate_exact_target) {
  auto click = [&s, window, point, count, button, modifiers, mode]() -> velmoran::Result<void> {
    auto& desktop = s.desktop();
    const auto previous = desktop.port().foreground_window();
    auto clicked = desktop::foreground_click(desktop, window, point.x, point.y, static_cast<std::uint32_t>(count),
                                             button, modifiers, mode);
    desktop::give_foreground_back(desktop, previous, window);
    return clicked;
  };
  auto done = co_await run_blocking_checked(s.blocking, "foreground click", std::move(click));
  if (!done) co_return velmoran::fail("Task error: " + done.error().message);
  co_return std::move(*done);
}

}  // namespace

std::string action_word(std::uint64_t count) {
  if (count == 3) return "triple-click";
  if (count == 2) return "double-click";
  return "click";
}

ToolResult modifier_refusal(const desktop::DesktopWords& words, std::string_view tool, std::string_view carriers) {
  ToolResult r = engine::tool_error_result(
      fmt::format("{} modifiers require delivery_mode:\"foreground\" on {}; {} cannot carry live modifier-key state",
                  tool, words.os_name, carriers));
  r.structured = object{{"code", "background_unavailable"},
                        {"effect", "refused"},
                        {"escalation", object{{"recommended", "foreground"},
                                              {"reason", fmt::format("{} modifier clicks require {} so the target "
                                                                     "observes live modifier state",
                                                                     words.os_name, words.input_call)}}}};
  return r;
}

velmoran::Result<void> inject_click_screen(DesktopServices& desktop, WindowId window, Point, std::uint64_t,
                                           std::string_view) {
  return velmoran::fail(fmt::format("synthetic pen injection is not available for {} on this desktop",
                                    desktop::window_text(desktop.words(), window)));
}

velmoran::Result<void> post_mouse_click(DesktopServices& desktop, WindowId window, Point, std::uint64_t,
                                        std::string_view) {
  return desktop::background_click(desktop, window);
}

asio::awaitable<std::optional<ToolResult>> chromium_foreground_click(const InputServices& s, std::string_view button,
                                                                     std::string_view label, WindowId window,
                                                                     std::uint64_t count, Point point,
                                                                     std::uint32_t pid) {
  auto chromium = co_await run_blocking_checked(
      s.blocking, "chromium test", [&s, window] { return desktop::is_chromium_target_window(s.desktop().port(), window); });
  if (!chromium || !*chromium) co_return std::nullopt;
  const std::string pressed(button);
  const std::vector<std::string> no_modifiers;
  // Raised, not activated: the click lands even where the window manager
  // will not hand the page the focus.
  auto done = co_await foreground(s, window, point, count, pressed, no_modifiers,
                                  desktop::ForegroundClickMode::raise_without_activation);
  if (!done) co_return foreground_failure(done.error(), pid, window);
  co_return text_result(fmt::format("\u2705 Sent {} via {} to pid {} at screen ({},{}) (Chromium target).", label,
                                    s.desktop().words().input_call, pid, point.x, point.y));
}

std::optional<desktop::ScreenRect> element_screen_rect(const snapshots::SnapshotRow& row, std::int32_t dx,
                                                       std::int32_t dy) {
  if (!row.point_valid || row.left >= row.right || row.top >= row.bottom) return std::nullopt;
  return desktop::ScreenRect{dx + row.left, dy + row.top, row.right - row.left, row.bottom - row.top};
}

// A row of the legacy accessibility walk has no patterns to call: it is
// clicked with real input at its point, or at its dropdown half.
asio::awaitable<ToolResult> legacy_element_click(const InputServices& s, const ClickCall& call,
                                                 const snapshots::ElementTarget& target) {
  const auto& row = target.row;
  const std::uint64_t index = target.row_number;
  Point point{row.screen_x, row.screen_y};
  if (call.expand) {
    constexpr std::int32_t kDropdownRoles[] = {56, 57, 58, 62};
    if (!row.legacy_role || std::ranges::find(kDropdownRoles, *row.legacy_role) == std::end(kDropdownRoles)) {
      co_return engine::tool_error_result(fmt::format(
          "action:\"expand\" requested for MSAA element [{}] but its role ({}) is not a dropdown button. Use "
          "action:\"invoke\" or omit the action arg.",
          index, row.legacy_role ? fmt::format("Some({})", *row.legacy_role) : std::string("None")));
    }
    if (!row.point_valid) {
      co_return engine::tool_error_result(fmt::format(
          "MSAA element [{}] has no cached rect \u2014 cannot dispatch action:\"expand\". Re-run get_window_state "
          "to refresh the cache.",
          index));
    }
    point = {row.right - 4, (row.top + row.bottom) / 2};
  }
  if (row.read_while_minimized) {
    auto checked = co_await run_blocking_checked(s.blocking, "actionability", [&s, &call, &row, index, point] {
      return ensure_element_actionable(s.desktop().port(), call.window, index, point, "clicking", checked_element(row));
    });
    if (!checked) co_return task_error(checked.error().message);
    if (auto* refused = std::get_if<ToolResult>(&*checked)) co_return std::move(*refused);
  }
  s.overlay->begin_action(call.session, "click", call.window);
  co_await s.overlay->animate_cursor_for_action(call.session, point.x, point.y, element_screen_rect(row, 0, 0));
  s.overlay->click_pulse(call.session, point.x, point.y);
  auto done = co_await foreground(s, call.window, point, call.count, call.button, call.modifiers,
                                  call.foreground ? desktop::ForegroundClickMode::activate_exact_target
                                                  : desktop::ForegroundClickMode::raise_without_activation);
  if (!done) co_return foreground_failure(done.error(), call.pid, call.window);
  co_return success(fmt::format("\u2705 Performed {} click on MSAA [{}] {} half at ({},{}).",
                                s.desktop().words().input_call, index, call.expand ? "dropdown" : "press", point.x,
                                point.y),
                    "msaa");
}

// A background click on an element, on a blocking worker: a result (a
// refusal, or what a pattern or a posted Chromium click did), or the point
// for coordinate delivery with the actuators that failed before it.
struct BackgroundElementOutcome {
  std::optional<ToolResult> result;
  std::optional<Point> deliver;
  bool inject = false;  // else posted messages
  std::vector<std::string> failed;
};

BackgroundElementOutcome background_element_worker(const InputServices& s, const ClickCall& call,
                                                   const snapshots::ElementTarget& target) {
  const Point centre{target.row.screen_x, target.row.screen_y};
  const std::uint64_t index = target.row_number;
  const WindowId window = call.window;
  auto& desktop = s.desktop();
  auto& port = desktop.port();
  // The element's state and the window's are both read live, in one go
  // when the element's is still to be asked.
  bool minimized = false;
  if (call.enabled_unasked) {
    const auto [enabled, hidden] = port.element_enabled_in_window(target.row.element, window);
    if (auto refused = enabled_state_refusal(port, "click", target.row.element, enabled, call.pid, window)) {
      return {std::move(*refused)};
    }
    minimized = hidden;
  } else {
    minimized = port.is_minimized(window);
  }
  if (minimized) return {minimized_target_refusal(desktop.words(), window, index, centre, "clicking")};
  if (multi_or_not_left(call)) {
    if (auto gated = winui3_click_gate(desktop, target.row.element, index, call.button, window, call.count, call.pid)) {
      return {std::move(*gated)};
    }
  }
  const bool chromium = desktop::is_chromium_element_window(port, window, target.row.element);
  if (chromium && call.count == 1 && call.button == "left") {
    if (target.row.read_while_minimized) {
      std::string message = fmt::format(
          "Element [{}] resolves to ({},{}), which was read while window 0x{:x} was minimized. Re-snapshot with "
          "get_window_state before retrying.",
          index, centre.x, centre.y, window);
      std::string text = message;
      return {element_refusal("element_not_visible", std::move(message), std::move(text))};
    }
    if (auto posted = post_mouse_click(desktop, window, centre, 1, "left"); !posted) {
      return {engine::tool_error_result(posted.error().message)};
    }
    return {background_element_result(desktop.words(),
        fmt::format("\u2705 Posted click on Chromium element [{}] at screen ({},{}) (background, no foreground swap).",
                    index, centre.x, centre.y),
        "windows_post_message", {}, "post_message")};
  }
  if (chromium) {
    auto checked = ensure_element_actionable(port, window, index, snapshots::row_point(target.row), "clicking",
                                             checked_element(target.row));
    if (auto* refused = std::get_if<ToolResult>(&checked)) return {std::move(*refused)};
    return {std::nullopt, std::get<Point>(checked), true, {}};
  }
  // The window only matters to the cascade for holding off an island's
  // input; it is known not to be Chromium, which its own test would ask again.
  const std::optional<WindowId> held =
      desktop::is_winui_island_window(port, window) ? std::optional<WindowId>(window) : std::nullopt;
  const desktop::ElementClickRequest request{target.row.element, held, index,
                                             target.row.point_valid ? std::optional(centre) : std::nullopt,
                                             single_left_or_middle(call), false, false};
  const auto clicked = desktop::click_element_by_uia_pattern(desktop, request, nullptr);
  std::vector<std::string> failed;
  for (const auto attempt : clicked.attempts) failed.emplace_back(pattern_actuator(port.platform(), attempt));
  if (clicked.kind == desktop::ElementClickOutcome::Kind::performed) {
    const std::string delivered = failed.back();
    failed.pop_back();
    return {background_element_result(desktop.words(), clicked.message, delivered, failed, "ax")};
  }
  // No route is left for an element whose window went away.
  if (auto gone = refuse_gone_window(port, window, index, call.pid)) return {std::move(*gone)};
  if (desktop::classify_background_target(desktop, window, desktop::BackgroundEventKind::mouse_click)) {
    auto checked = ensure_element_actionable(port, window, index, snapshots::row_point(target.row), "clicking",
                                             checked_element(target.row));
    if (auto* refused = std::get_if<ToolResult>(&checked)) return {std::move(*refused)};
    return {std::nullopt, std::get<Point>(checked), true, std::move(failed)};
  }
  // Posted at the centre as read, unless that was no real place.
  if (target.row.read_while_minimized) {
    auto checked = ensure_element_actionable(port, window, index, snapshots::row_point(target.row), "clicking",
                                             checked_element(target.row));
    if (auto* refused = std::get_if<ToolResult>(&checked)) return {std::move(*refused)};
    return {std::nullopt, std::get<Point>(checked), false, std::move(failed)};
  }
  return {std::nullopt, centre, false, std::move(failed)};
}

asio::awaitable<ToolResult> element_click(const InputServices& s, const ClickCall& call,
                                          const snapshots::ElementTarget& target) {
  if (target.row.kind == snapshots::RowKind::legacy) co_return co_await legacy_element_click(s, call, target);
  const Point centre{target.row.screen_x, target.row.screen_y};
  const std::uint64_t index = target.row_number;
  const WindowId window = call.window;
  s.overlay->begin_action(call.session, "click", window);
  // An element with no place on screen has no point for the cursor to go to.
  if (target.row.point_valid) {
    co_await s.overlay->animate_cursor_for_action(call.session, centre.x, centre.y,
                                                  element_screen_rect(target.row, 0, 0));
    s.overlay->click_pulse(call.session, centre.x, centre.y);
  }

  if (call.expand) {
    auto expand = [&s, element = target.row.element, index, window] {
      return desktop::uia_expand_worker(s.desktop(), element, index, window);
    };
    auto done = co_await run_blocking_checked(s.blocking, "expand", std::move(expand));
    if (!done) co_return task_error(done.error().message);
    if (!*done) co_return engine::tool_error_result(done->error().message);
    const auto& words = s.desktop().words();
    co_return success(fmt::format("\u2705 Expanded {} element [{}] via {}.", words.ax, index, words.expand_call),
                      "uia_expand_collapse");
  }

  if (call.foreground) {
    auto checked = co_await run_blocking_checked(s.blocking, "actionability", [&s, &call, &target, window, index]
                                                 -> std::variant<Point, ToolResult> {
      auto& port = s.desktop().port();
      if (auto gone = refuse_gone_window(port, window, index, call.pid)) return std::move(*gone);
      // Held keys make the toolkit act on where the element is now.
      auto placed = snapshots::row_point(target.row);
      if (!call.modifiers.empty()) {
        if (auto fresh = scrolled_element_point(port, target.row.element)) placed = fresh;
      }
      return ensure_element_actionable(port, window, index, placed, "a foreground click",
                                       checked_element(target.row));
    });
    if (!checked) co_return task_error(checked.error().message);
    if (auto* refused = std::get_if<ToolResult>(&*checked)) co_return std::move(*refused);
    const Point point = std::get<Point>(*checked);
    if (point != centre && call.click_capture) co_await call.click_capture->record(window, call.pid, point.x, point.y);
    auto done = co_await foreground(s, window, point, call.count, call.button, call.modifiers);
    if (!done) co_return foreground_failure(done.error(), call.pid, window);
    co_return success(fmt::format("\u2705 Performed {} click on [{}] at screen ({},{}) (delivery_mode:foreground).",
                                  s.desktop().words().input_call, index, point.x, point.y),
                      "pixel");
  }

  auto outcome = co_await run_blocking_checked(s.blocking, "background element click", [&s, &call, &target] {
    return background_element_worker(s, call, target);
  });
  if (!outcome) co_return task_error(outcome.error().message);
  if (outcome->result) co_return std::move(*outcome->result);
  const Point point = *outcome->deliver;
  if (point != centre && call.click_capture) co_await call.click_capture->record(window, call.pid, point.x, point.y);
  const bool inject = outcome->inject;
  auto delivered = co_await run_blocking_checked(s.blocking, "coordinate delivery", [&s, &call, window, point, inject] {
    return inject ? inject_click_screen(s.desktop(), window, point, call.count, call.button)
                  : post_mouse_click(s.desktop(), window, point, call.count, call.button);
  });
  if (!delivered) co_return task_error(delivered.error().message);
  auto& port = s.desktop().port();
  if (!*delivered) {
    if (inject) co_return background_delivery_refusal(port, window, BackgroundEventKind::mouse_click, delivered->error());
    co_return engine::tool_error_result(delivered->error().message);
  }
  if (inject) {
    co_return background_element_result(s.desktop().words(),
        fmt::format("\u2705 Injected click on [{}] (screen ({},{}), background, no foreground swap).", index, point.x,
                    point.y),
        coordinate_actuator(port.platform()), outcome->failed, "pixel");
  }
  co_return background_element_result(s.desktop().words(), fmt::format("\u2705 Performed {} on [{}] (screen ({},{})).",
                                                  call.button == "right" ? "ShowMenu" : "PostMessage click", index,
                                                  point.x, point.y),
                                      "windows_post_message", outcome->failed, "post_message");
}

asio::awaitable<ToolResult> pixel_click(const InputServices& s, const ClickCall& call, Point window_point) {
  const WindowId window = call.window;
  auto screen = co_await run_blocking_checked(s.blocking, "point conversion", [&s, window, window_point] {
    return window_point_to_screen(s.desktop().port(), window, window_point.x, window_point.y);
  });
  if (!screen) co_return task_error(screen.error().message);
  const Point point = *screen;
  s.overlay->begin_action(call.session, "click", window);
  co_await s.overlay->animate_cursor_for_action(call.session, point.x, point.y, std::nullopt);
  s.overlay->click_pulse(call.session, point.x, point.y);
  const std::string word = action_word(call.count);

  if (call.foreground) {
    auto done = co_await foreground(s, window, point, call.count, call.button, call.modifiers);
    if (!done) co_return foreground_failure(done.error(), call.pid, window);
    co_return success(fmt::format("\u2705 Sent {} via {} to pid {} at ({},{}) (delivery_mode:foreground).", word,
                                  s.desktop().words().input_call, call.pid, shortest(point.x), shortest(point.y)),
                      "pixel");
  }

  struct Routed {
    std::optional<ToolResult> result;
    bool inject = false;  // else posted messages
  };
  auto routed = co_await run_blocking_checked(s.blocking, "background click", [&s, &call, window, point]() -> Routed {
    auto& desktop = s.desktop();
    auto& port = desktop.port();
    if (multi_or_not_left(call)) {
      if (auto gated = winui3_click_gate(desktop, nullptr, 0, call.button, window, call.count, call.pid)) {
        return {std::move(*gated)};
      }
    }
    const bool chromium = desktop::is_chromium_target_window(port, window);
    if (chromium) return {std::nullopt, !(call.count == 1 && call.button == "left")};
    if (single_left_or_middle(call)) {
      const auto status = hit_test_invoke_worker(desktop, window, point.x, point.y);
      if (status == HitTestInvokeStatus::invoked) {
        return {success(fmt::format("\u2705 Performed {} at ({},{}) for pid {}.", desktop.words().ax_steps[0], point.x,
                                    point.y, call.pid),
                        "ax")};
      }
      if (status != HitTestInvokeStatus::missed) {
        const auto word = hit_test_status_word(status);
        ToolResult r = refusal_result(
            fmt::format("{} pixel click {} for pid {}. No fallback input was sent. The click effect is unknown; "
                        "inspect the target state before another action. If the provider does not recover, retry this "
                        "action with delivery_mode:\"foreground\".",
                        desktop.words().ax, word, call.pid),
            "background_unavailable",
            fmt::format("the {} provider is {}; retry this action with delivery_mode:\"foreground\".",
                        desktop.words().ax, word),
            hit_test_detail(word));
        return {std::move(r)};
      }
    }
    return {std::nullopt, desktop::classify_background_target(desktop, window, BackgroundEventKind::mouse_click)};
  });
  if (!routed) co_return task_error(routed.error().message);
  if (routed->result) co_return std::move(*routed->result);
  const bool inject = routed->inject;
  auto delivered = co_await run_blocking_checked(s.blocking, "coordinate delivery", [&s, &call, window, point, inject] {
    return inject ? inject_click_screen(s.desktop(), window, point, call.count, call.button)
                  : post_mouse_click(s.desktop(), window, point, call.count, call.button);
  });
  if (!delivered) co_return task_error(delivered.error().message);
  if (!*delivered) {
    if (inject) {
      co_return background_delivery_refusal(s.desktop().port(), window, BackgroundEventKind::mouse_click,
                                            delivered->error());
    }
    co_return engine::tool_error_result(delivered->error().message);
  }
  if (inject) {
    co_return success(fmt::format("\u2705 Injected click to pid {} at ({},{}) (background, no foreground swap).",
                                  call.pid, shortest(point.x), shortest(point.y)),
                      "pixel");
  }
  const bool chromium_post = call.count == 1 && call.button == "left";
  if (chromium_post && desktop::is_chromium_target_window(s.desktop().port(), window)) {
    co_return success(fmt::format("\u2705 Posted click to Chromium pid {} at ({},{}) (background, no foreground swap).",
                                  call.pid, shortest(point.x), shortest(point.y)),
                      "post_message");
  }
  co_return success(fmt::format("\u2705 Posted {} to pid {}.", word, call.pid), "post_message");
}

}  // namespace quv::input

/*
 * Supplies the steps the keyboard tools take before and after sending keys: sorting key names,
 * finding the target window, moving the agent cursor, focusing by a click, and wording failures.
 * Desktop queries run through run_blocking_checked, which adds an outer layer of failure that each
 * caller folds into a refusal or a fallback. Steps that can stop a call hand back a ToolResult for
 * the tool to return unchanged. The cursor glide returns nothing, so a missing destination does
 * not stop the keys.
 */
#include "driver/input/key_prep.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>

#include <array>
#include <cmath>

#include "base/async.hpp"
#include "base/text.hpp"
#include "driver/desktop/windows.hpp"
#include "driver/engine/arguments.hpp"
#include "driver/engine/pipeline.hpp"
#include "driver/engine/results.hpp"
#include "driver/input/tools.hpp"

namespace quv::input {

namespace {

namespace asio = boost::asio;
using boost::json::object;
using velmoran::async::run_blocking_checked;

constexpr std::array<std::string_view, 8> kModifierNames{"ctrl", "control", "shift", "alt",
                                                         "win",  "windows", "cmd",   "command"};
constexpr auto kAfterFocusClick = std::chrono::milliseconds(120);

}  // namespace

// The name is lowered first and must then equal an entry whole, so "CTRL" matches and "ctrl " with
// a trailing space does not.
bool is_modifier_name(std::string_view name) {
  const std::string folded = velmoran::text::unicode_lower(name);
  return std::ranges::find(kModifierNames, std::string_view(folded)) != kModifierNames.end();
}

// Keeps the given order, spelling and duplicates. Together with non_modifier_keys it splits a list
// without losing a name, since both use the same test.
std::vector<std::string> modifier_keys(const std::vector<std::string>& keys) {
  std::vector<std::string> out;
  for (const auto& k : keys) {
    if (is_modifier_name(k)) out.push_back(k);
  }
  return out;
}

std::vector<std::string> non_modifier_keys(const std::vector<std::string>& keys) {
  std::vector<std::string> out;
  for (const auto& k : keys) {
    if (!is_modifier_name(k)) out.push_back(k);
  }
  return out;
}

BackgroundEventKind key_event_kind(bool has_modifiers) {
  return has_modifiers ? BackgroundEventKind::key_combo : BackgroundEventKind::keystroke;
}

// Presence alone rules it out: a `pid` member holding null still makes this a window-scope call.
bool desktop_scope(const value& arguments) {
  const auto* o = arguments.if_object();
  return o && engine::string_at(arguments, "scope") == "desktop" && !o->contains("pid") && !o->contains("window_id");
}

ToolResult refusal_of(contract::ArgumentRefusal refusal) {
  ToolResult r = engine::tool_error_result(std::move(refusal.message));
  if (refusal.details) r.structured = std::move(*refusal.details);
  return r;
}

asio::awaitable<std::expected<WindowId, ToolResult>> foreground_window(const InputServices& services) {
  auto front = co_await run_blocking_checked(services.blocking, "foreground window",
                                             [&services] { return services.desktop().port().foreground_window(); });
  // A failed task, no window and window 0 all get the same refusal, so callers receive a nonzero
  // id or an error.
  if (!front || !*front || **front == 0) {
    co_return std::unexpected(engine::refusal_result("no_foreground_window", "no foreground window is available"));
  }
  co_return **front;
}

ToolResult no_windows_result(std::int64_t pid) {
  return engine::tool_error_result(fmt::format("No windows found for pid {}. Provide window_id.", pid));
}

asio::awaitable<std::expected<WindowId, ToolResult>> first_window_of(const InputServices& services, std::int64_t pid) {
  // The range is checked before the narrowing cast below; otherwise 4294967297 would wrap to 1 and
  // find another process's window.
  if (pid < 0 || pid > std::numeric_limits<std::uint32_t>::max()) co_return std::unexpected(no_windows_result(pid));
  // Zero stands for an empty list here and is turned into the refusal below.
  auto first = co_await run_blocking_checked(services.blocking, "window lookup", [&services, pid]() -> WindowId {
    auto windows = desktop::list_windows_of_process(services.desktop().port(), static_cast<std::uint32_t>(pid));
    return windows.empty() ? 0 : windows.front().window;
  });
  if (!first || *first == 0) co_return std::unexpected(no_windows_result(pid));
  co_return *first;
}

asio::awaitable<void> glide_cursor_to_window(const InputServices& services, const engine::CallScope& scope,
                                             std::optional<desktop::Point> point, std::optional<WindowId> window) {
  const auto named = scope.named_session();
  const auto session = scope.session_id();
  // Either a named or a scope session with a non-empty id is enough; without one there is no
  // cursor to move.
  if ((!named || named->empty()) && (!session || session->empty())) co_return;
  const std::string name = engine::session_name_arg(scope).value_or("");
  using Place = std::optional<std::pair<double, double>>;
  // NaN or infinity in either coordinate drops the whole place, so the next source is tried.
  auto finite = [](Place place) -> Place {
    return place && std::isfinite(place->first) && std::isfinite(place->second) ? place : std::nullopt;
  };
  // The cursor starts from where it was last put before falling back on the window or the pointer.
  Place destination = point ? finite(std::pair<double, double>(point->x, point->y)) : std::nullopt;
  if (!destination) destination = finite(services.overlay->recorded_position(name));
  if (!destination) {
    // The blocking query is made only when neither the given point nor the recorded position
    // served.
    auto looked = co_await run_blocking_checked(services.blocking, "cursor destination", [&]() -> Place {
      auto& port = services.desktop().port();
      if (window) {
        // An empty or inverted rectangle has no usable centre. A window from 100 to 500 across and
        // 50 to 250 down gives (300, 150).
        if (auto r = port.window_rect(*window); r && r->left < r->right && r->top < r->bottom) {
          if (auto centre = finite(std::pair((r->left + r->right) * 0.5, (r->top + r->bottom) * 0.5))) return centre;
        }
      }
      if (auto at = port.pointer_position()) return finite(std::pair<double, double>(at->first, at->second));
      return std::nullopt;
    });
    if (looked) destination = *looked;
  }
  if (!destination) co_return;
  // The action is begun before the animation and only with a known window, as it is recorded
  // against that window's id.
  if (window) services.overlay->begin_action(name, "keys", *window);
  co_await services.overlay->animate_cursor_for_action(name, destination->first, destination->second, std::nullopt);
}

asio::awaitable<std::optional<ToolResult>> focus_by_pixel_click(const InputServices& services,
                                                                const engine::CallScope& scope,
                                                                const value& arguments,
                                                                const PixelClickRequest& request) {
  // Builds a fresh argument object rather than forwarding the caller's, so key names and other
  // keyboard fields do not reach the click tool.
  object click{{"pid", request.pid}};
  // JSON has no NaN or infinity, so such a coordinate is passed as null and left to the click tool
  // to judge.
  click["x"] = std::isfinite(request.x) ? value(request.x) : value(nullptr);
  click["y"] = std::isfinite(request.y) ? value(request.y) : value(nullptr);
  click["delivery_mode"] = request.foreground ? "foreground" : "background";
  // Window 0 means unset and is left out rather than sent as an id.
  if (request.window != 0) click["window_id"] = request.window;
  if (auto s = string_arg(arguments, "session")) click["session"] = *s;
  if (request.from_zoom) click["from_zoom"] = true;
  auto tool = make_click_tool(services);
  ToolResult clicked = co_await tool->invoke(scope, value(std::move(click)));
  if (clicked.error()) co_return clicked;
  // The pause runs on a timer, so the coroutine waits without holding its thread while the click
  // takes effect.
  asio::steady_timer timer(co_await asio::this_coro::executor, kAfterFocusClick);
  co_await timer.async_wait(asio::use_awaitable);
  co_return std::nullopt;
}

ToolResult delivery_error_result(const desktop::DeliveryFailure& failure) {
  ToolResult r = engine::tool_error_result(failure.message());
  if (failure.not_restored) r.structured = object{{"foreground_restored", false}};
  return r;
}

ToolResult delivery_error_result(const desktop::DeliveryFailure& failure, const desktop::DesktopWords& words,
                                 std::string_view label, std::uint32_t pid, WindowId window) {
  // An unanswered application takes precedence over the failure's own text, and this answer does
  // not carry foreground_restored.
  if (failure.unanswered) return unanswered_app_result(words, label, pid, window, std::nullopt);
  return delivery_error_result(failure);
}

// One coordinate alone, or one given as a string, counts as no pixel form rather than as an error.
// Integers are widened, so 10 becomes 10.0.
std::optional<std::pair<double, double>> pixel_form(const value& arguments) {
  const value* x = engine::member(arguments, "x");
  const value* y = engine::member(arguments, "y");
  if (!x || !y || !x->is_number() || !y->is_number()) return std::nullopt;
  return std::pair(x->to_number<double>(), y->to_number<double>());
}

}  // namespace quv::input

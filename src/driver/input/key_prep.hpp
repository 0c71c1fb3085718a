#pragma once

// What the keyboard tools (press_key, hotkey, type_text) share between
// reading their arguments and delivering: modifier names, the target
// window, the window in front, the agent cursor's glide, the pixel-focus
// click and the answer of a failed delivery.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/desktop/keyboard.hpp"
#include "driver/engine/tool.hpp"
#include "driver/input/delivery.hpp"
#include "driver/input/readers.hpp"

namespace quv::input {

// "ctrl", "control", "shift", "alt", "win", "windows", "cmd", "command" in
// any case; nothing else (no trimming).
bool is_modifier_name(std::string_view name);
std::vector<std::string> modifier_keys(const std::vector<std::string>& keys);
std::vector<std::string> non_modifier_keys(const std::vector<std::string>& keys);
BackgroundEventKind key_event_kind(bool has_modifiers);

// Desktop scope: `scope` is exactly "desktop" and the arguments have no
// `pid` and no `window_id` member at all.
bool desktop_scope(const value& arguments);
// A typed-input refusal as the tool's answer.
ToolResult refusal_of(contract::ArgumentRefusal refusal);

// The window in front, or "no foreground window is available"; runs on the
// blocking pool.
boost::asio::awaitable<std::expected<WindowId, ToolResult>> foreground_window(const InputServices& services);

// The pid's first window (the top one of its windows), or "No windows found
// for pid <pid>. Provide window_id.".
boost::asio::awaitable<std::expected<WindowId, ToolResult>> first_window_of(const InputServices& services,
                                                                            std::int64_t pid);
ToolResult no_windows_result(std::int64_t pid);

// Glides the session's agent cursor to the point, else the window's centre,
// else the pointer; nothing without a non-empty named or scope session.
boost::asio::awaitable<void> glide_cursor_to_window(const InputServices& services, const engine::CallScope& scope,
                                                    std::optional<desktop::Point> point,
                                                    std::optional<WindowId> window);

// Clicks the window pixel through the click tool to give a field focus
// before keys follow: the click's error, or nothing after a 120 ms pause.
struct PixelClickRequest {
  std::uint32_t pid = 0;
  WindowId window = 0;  // the window the keys will go to
  double x = 0;
  double y = 0;
  bool foreground = false;
  bool from_zoom = false;
};
boost::asio::awaitable<std::optional<ToolResult>> focus_by_pixel_click(const InputServices& services,
                                                                       const engine::CallScope& scope,
                                                                       const value& arguments,
                                                                       const PixelClickRequest& request);

// A failed keyboard delivery: its text, with {"foreground_restored": false}
// when the front was left where it was.
ToolResult delivery_error_result(const desktop::DeliveryFailure& failure);
// The same for the call `label` to an element of `pid`'s window, which
// answers for an application that did not answer its accessibility calls.
ToolResult delivery_error_result(const desktop::DeliveryFailure& failure, const desktop::DesktopWords& words,
                                 std::string_view label, std::uint32_t pid, WindowId window);

// Both `x` and `y` are numbers.
std::optional<std::pair<double, double>> pixel_form(const value& arguments);

}  // namespace quv::input

#pragma once

// The checks between a snapshot element and the input that reaches it: a
// minimized window, a point off the window or off every monitor, and the
// background pattern cascade with its delivery trace.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "driver/desktop/element_click.hpp"
#include "driver/input/delivery.hpp"

namespace quv::input {

// {"status":"refused","code","effect":"refused","refusal":{code,message}}
// under the text.
ToolResult element_refusal(std::string_view code, std::string message, std::string text);

// The element's centre once the toolkit has scrolled it into view, wherever
// that is; none when it cannot be scrolled so.
std::optional<desktop::Point> scrolled_element_point(desktop::DesktopPort& port, const desktop::ElementRef& element);

// The window closed, or no longer shows.
bool window_gone_or_hidden(desktop::DesktopPort& port, WindowId window);

// The element's window no longer exists (closed, or its app ended): the
// refusal, nothing sent, pointing to list_windows; else nothing. Blocks.
std::optional<ToolResult> refuse_gone_window(desktop::DesktopPort& port, WindowId window, std::uint64_t index,
                                             std::uint32_t pid);

// The window is minimized: the refusal, else nothing.
std::optional<ToolResult> refuse_minimized_target(desktop::DesktopPort& port, std::optional<WindowId> window,
                                                  std::uint64_t index, desktop::Point point, std::string_view verb);
// The refusal for a window already found minimized.
ToolResult minimized_target_refusal(const desktop::DesktopWords& words, WindowId window, std::uint64_t index,
                                    desktop::Point point, std::string_view verb);
// What the checks read of the element's snapshot row; no element: a point
// alone.
struct CheckedElement {
  desktop::ElementRef element;
  bool legacy = false;
  bool read_while_minimized = false;
};
CheckedElement checked_element(const snapshots::SnapshotRow& row);

// The point to use, or the refusal: minimized, outside the window or not
// on screen at all (none: its read gave it no place) after the toolkit was
// asked to scroll the element into view, when one is given, or outside
// every monitor. A row read while its window was minimized is taken at its
// fresh place, and a legacy one, which cannot be asked for it, is refused.
std::variant<desktop::Point, ToolResult> ensure_element_actionable(desktop::DesktopPort& port,
                                                                   std::optional<WindowId> window,
                                                                   std::uint64_t index,
                                                                   std::optional<desktop::Point> point,
                                                                   std::string_view verb,
                                                                   const CheckedElement& element = {});

// The WinUI 3 gate of background multi-clicks and right or middle clicks:
// a result, or none to go on.
std::optional<ToolResult> winui3_click_gate(DesktopServices& desktop, const desktop::ElementRef& element,
                                            std::uint64_t index, std::string_view button, WindowId window,
                                            std::uint64_t count, std::uint32_t pid);

// The actuator words of the delivery trace.
std::string_view pattern_actuator(desktop::Platform platform, desktop::PatternAttempt attempt);
std::string_view coordinate_actuator(desktop::Platform platform);

// A background success: {path, verified:false, effect:"unverifiable"} and
// the trace of the failed actuators handing over to the one that delivered.
ToolResult background_element_result(const desktop::DesktopWords& words, std::string text, std::string_view actuator,
                                     const std::vector<std::string>& failed, std::string_view path);

}  // namespace quv::input

#pragma once

// The delivery routes of the click family once the target is known: an
// element or a window pixel, in the foreground (real input, the front
// given back) or the background (accessibility actions first; coordinate
// input only where the surface takes it), and the Chromium foreground click.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/engine/services.hpp"
#include "driver/input/delivery.hpp"

namespace quv::input {

struct ClickCall {
  std::uint32_t pid = 0;
  std::string session;
  WindowId window = 0;
  std::optional<double> x;
  std::optional<double> y;
  std::string button = "left";
  std::uint64_t count = 1;
  std::vector<std::string> modifiers;
  bool foreground = false;
  bool expand = false;
  // The element's enabled state is still to be asked, first thing in the
  // background route's hand-off.
  bool enabled_unasked = false;
  // Set while the call is recorded: where a moved point's capture goes.
  std::shared_ptr<engine::ClickCapture> click_capture;
};

// "triple-click" for 3, "double-click" for 2, else "click".
std::string action_word(std::uint64_t count);

// Modifiers without delivery_mode "foreground": `tool` names the tool,
// `carriers` what cannot carry the modifier state.
ToolResult modifier_refusal(const desktop::DesktopWords& words, std::string_view tool, std::string_view carriers);

boost::asio::awaitable<ToolResult> element_click(const InputServices& services, const ClickCall& call,
                                                 const snapshots::ElementTarget& element);
// `window_point` in native window pixels.
boost::asio::awaitable<ToolResult> pixel_click(const InputServices& services, const ClickCall& call,
                                               desktop::Point window_point);

// Background coordinate input without the front: a synthetic pen tap, or
// button messages posted to the window. Neither exists on X11, whose
// clients drop input another client sends them.
velmoran::Result<void> inject_click_screen(DesktopServices& desktop, WindowId window, desktop::Point point,
                                           std::uint64_t count, std::string_view button);
velmoran::Result<void> post_mouse_click(DesktopServices& desktop, WindowId window, desktop::Point point,
                                        std::uint64_t count, std::string_view button);

// A background click on a Chromium window, delivered with real input and
// the front given back; none when the window is no Chromium window.
boost::asio::awaitable<std::optional<ToolResult>> chromium_foreground_click(const InputServices& services,
                                                                            std::string_view button,
                                                                            std::string_view label, WindowId window,
                                                                            std::uint64_t count, desktop::Point point,
                                                                            std::uint32_t pid);

// The element's frame as read, moved by (dx, dy): where the agent cursor
// outlines it; none for a row read without a frame or with an empty one.
std::optional<desktop::ScreenRect> element_screen_rect(const snapshots::SnapshotRow& row, std::int32_t dx,
                                                       std::int32_t dy);

}  // namespace quv::input

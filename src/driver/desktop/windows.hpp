#pragma once

// The desktop's top-level windows: the listing in stacking order, a
// window's frame and bounds, and the classification the input and capture
// routes branch on (a Chromium-family browser, a modern-app frame).

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "driver/desktop/port.hpp"

namespace quv::desktop {

struct TopLevelWindow {
  std::string title;  // never blank, kept untrimmed
  WindowId window = 0;
  std::uint32_t pid = 0;  // 0 when unreadable
  ScreenRect bounds;
  bool is_on_screen = false;
  bool is_minimized = false;
};

// One window as the listings describe it, in the listing's record: none
// unless it exists, is visible, has an owner pid other than 0 and a title
// that is not blank.
using VisibleWindow = TopLevelWindow;
std::optional<VisibleWindow> visible_window_summary(DesktopPort& port, WindowId window);
// The visible top-level windows with a title that is not blank, top of the
// stacking order first; a window whose owner cannot be read has pid 0.
std::vector<TopLevelWindow> list_top_level_windows(DesktopPort& port);
// The listing's windows of one process; none for pid 0.
std::vector<TopLevelWindow> list_windows_of_process(DesktopPort& port, std::uint32_t pid);
// The visible frame, else the window rectangle, else all zero.
ScreenRect window_frame_bounds(DesktopPort& port, WindowId window);

// The listed windows that are on screen: minimized windows, windows on
// another desktop, windows whose desktop cannot be read and windows without
// an owner pid are left out; with a pid only that process's.
std::vector<TopLevelWindow> list_visible_windows(DesktopPort& port, std::optional<std::uint32_t> pid = std::nullopt);

// A window's rectangle (width and height at least 1) and its compositor
// frame when there is one apart from it.
struct WindowBounds {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::optional<Rect> frame_bounds;
};
// Fails with the system's error or "window has invalid bounds".
Result<WindowBounds> window_bounds(DesktopPort& port, WindowId window);

// A Chromium-family browser window.
bool is_chromium_target_window(DesktopPort& port, WindowId window);
// The same for the window an element was read in: what the read found
// when it kept that, else asked now.
bool is_chromium_element_window(DesktopPort& port, WindowId window, const ElementRef& element);
// Windows' class-name test of a Chromium render window.
bool is_chromium_class(std::string_view class_name);
// A modern-app frame, WinUI window or XAML content island (never on X11).
bool is_winui_island_window(DesktopPort& port, WindowId window);
// A WinUI 3 desktop window, by its class alone.
bool winui_desktop_class_worker(DesktopPort& port, WindowId window);
// The root of `window` held off around a pattern call when `window` is an
// island or a Chromium window, which would otherwise take the call as a
// reason to come to the front; none for other windows.
std::optional<WindowId> activation_held_root(DesktopPort& port, WindowId window);
// `call()`, with `held` (when given) disabled for exactly the call and then
// set back to the state it had.
template <class Call>
auto with_root_held(DesktopPort& port, std::optional<WindowId> held, Call&& call) {
  // Set back also when the call unwinds: a root left disabled takes no input.
  struct Restore {
    DesktopPort& port;
    std::optional<WindowId> held;
    std::optional<bool> was_enabled;
    ~Restore() {
      if (was_enabled && *was_enabled) port.set_window_enabled(*held, true);
    }
  } restore{port, held, held ? port.set_window_enabled(*held, false) : std::nullopt};
  return std::forward<Call>(call)();
}
// `pattern` on `element`, with `held` held off as with_root_held does.
Result<void> do_pattern_held(DesktopPort& port, std::optional<WindowId> held, const ElementRef& element,
                             Pattern pattern);
// The lower-cased file name of the window's process image.
std::optional<std::string> window_process_image_name(DesktopPort& port, WindowId window);

}  // namespace quv::desktop

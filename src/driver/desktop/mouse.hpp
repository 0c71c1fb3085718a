#pragma once

// Mouse delivery: foreground clicks, drags and wheel turns with real
// pointer input (optional held modifier keys), the background
// classification of a target, and the frame part under a point. Every
// routine blocks; the click, scroll and drag tools run them on a blocking
// worker thread. Buttons and keys pressed are released on every path.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/desktop/keyboard.hpp"

namespace quv::desktop {

// The kinds of background input, named as the refusals name them.
enum class BackgroundEventKind : std::uint8_t { mouse_click, mouse_move, mouse_scroll, keystroke, key_combo, text_input };
std::string_view event_kind_word(BackgroundEventKind kind);

// Whether the target's surface drops background input of `kind` that is
// posted to it rather than sent as real input. On X11 every client drops
// synthetic (sent) events, so only accessibility actions work in the
// background there.
bool classify_background_target(DesktopServices& desktop, WindowId window, BackgroundEventKind kind);
// The refusal of a background route the target drops.
Error background_unavailable(DesktopServices& desktop, WindowId window, BackgroundEventKind kind);

// The posted (background) routes of keys, clicks and drags: refused with
// background_unavailable wherever the target drops posted input, which on
// X11 is every target. A key name is checked first.
Result<void> deliver_keys_background(DesktopServices& desktop, WindowId window, std::string_view key,
                                     const std::vector<std::string>& modifiers);
Result<void> background_click(DesktopServices& desktop, WindowId window);
Result<void> background_drag(DesktopServices& desktop, WindowId window);

// "left", "middle" or "right"; anything else is the left button.
std::uint8_t button_number(std::string_view button);

enum class ForegroundClickMode : std::uint8_t {
  raise_without_activation = 0,
  activate_exact_target = 1,
  activate_exact_target_keep_cursor = 2,
};

// What the error of an input begins with when the target window went away
// after the input was sent.
inline constexpr std::string_view kWindowClosedAfterInput = "window_closed_after_input:";

// Clicks `count` times (0 counts as 1) at the screen point.
Result<void> foreground_click(DesktopServices& desktop, WindowId window, std::int32_t x, std::int32_t y,
                              std::uint32_t count, std::string_view button, const std::vector<std::string>& modifiers,
                              ForegroundClickMode mode);

// Turns the wheel at the screen point, which must show the target: `ticks`
// notches as wheel_at turns them, the pointer put back after.
Result<void> foreground_scroll(DesktopServices& desktop, WindowId window, std::int32_t x, std::int32_t y,
                               std::int32_t ticks, bool horizontal);

// Step i of n from `from` to `to`, rounded half away from zero; step n is `to`.
Point drag_point(Point from, Point to, std::uint32_t i, std::uint32_t n);

// Presses the button at `from`, moves in `steps` steps spread over
// `duration_ms` to `to` and releases it. `exact`: the target is brought to
// the front and must hold the start point; otherwise it is raised without
// activation.
Result<void> foreground_drag(DesktopServices& desktop, WindowId window, Point from, Point to,
                             std::uint32_t duration_ms, std::uint32_t steps, std::string_view button,
                             const std::vector<std::string>& modifiers, bool exact);

// "caption / title bar", "resize border", or none: the part of the
// window's frame under the screen point.
std::optional<std::string> window_frame_part(DesktopServices& desktop, WindowId window, std::int32_t x,
                                             std::int32_t y);

}  // namespace quv::desktop

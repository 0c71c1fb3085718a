/*
 * Delivers clicks, wheel turns and drags to a window through real pointer input, and refuses input
 * meant for a window in the background. A foreground call first makes sure the target is in front
 * or shows at the point, then attaches an input path through ForegroundHold, sends its events and
 * checks how many were inserted. Clicks and drags also remember the previous front window and the
 * pointer position, and restore them as their mode allows before reporting a failure. The
 * background entry points check their arguments and then return an error that explains why nothing
 * was sent.
 */
#include "driver/desktop/mouse.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/time.hpp"
#include "driver/desktop/foreground.hpp"
#include "driver/desktop/pointer.hpp"

namespace quv::desktop {

using namespace std::chrono_literals;
using velmoran::fail;

namespace {

constexpr auto kModifierSettle = 5ms;
constexpr auto kBetweenClicks = 80ms;
constexpr auto kExactSettle = 120ms;
constexpr auto kQuickSettle = 40ms;
constexpr auto kCoveredWait = 150ms;
constexpr auto kClosingWait = 500ms;
// Polling step for the waits on a covered point and on a closing window.
constexpr auto kCoveredPoll = 15ms;
constexpr auto kForegroundWait = 500ms;

// Both lists are empty when no name is a known modifier, and callers then skip the modifier steps.
struct Modifiers {
  std::vector<InputEvent> downs;
  std::vector<InputEvent> ups;
};

// Unknown names are dropped silently. Releases run in reverse: ctrl, shift go down and shift, ctrl
// come up, so the keys nest.
Modifiers modifier_key_events(const std::vector<std::string>& names) {
  Modifiers out;
  for (const auto& name : names) {
    if (auto key = modifier_virtual_key(name)) out.downs.push_back(InputEvent::key(key->keysym, key->virtual_key, true));
  }
  for (auto it = out.downs.rbegin(); it != out.downs.rend(); ++it) {
    out.ups.push_back(InputEvent::key(it->keysym, it->virtual_key, false));
  }
  return out;
}

void pause(DesktopServices& desktop, std::chrono::milliseconds delay) {
  if (delay.count() > 0) velmoran::time::wait_blocking(desktop.clock(), delay);
}

// Asks for the front and waits until the target holds it.
bool activate(DesktopServices& desktop, WindowId window) {
  auto& port = desktop.port();
  // The request's own result is not consulted; the poll below decides whether the target really
  // got the front.
  if (port.foreground_window() != window) port.request_foreground(window);
  return poll_desktop(desktop, kForegroundWait, [&] { return port.foreground_window() == window; });
}

// Whether the point shows the target (or a window it owns).
bool point_reaches(DesktopServices& desktop, ForegroundHold& hold, std::int32_t x, std::int32_t y) {
  return hold.accepted(desktop.port().window_at(x, y));
}

// The window manager restacks in its own time: input sent before the raise
// shows lands on whatever still covers the point.
bool raise_until_point_shows(DesktopServices& desktop, ForegroundHold& hold, WindowId window, std::int32_t x,
                             std::int32_t y) {
  // As with activation, success is judged by what the point shows within the wait, not by the
  // raise call.
  desktop.port().raise_window(window);
  return poll_desktop(desktop, kForegroundWait, [&] { return point_reaches(desktop, hold, x, y); }, kCoveredPoll);
}

// Looks up the window at the point again, so the message names what covers it now. The text
// promises that no mouse input was sent, so use it only ahead of the first event.
Error covered(DesktopServices& desktop, ForegroundHold& hold, std::string_view point, WindowId window, std::int32_t x,
              std::int32_t y) {
  return Error(fmt::format(
      "foreground_unavailable: the {} ({},{}) is covered by {}, not target {}; no mouse input was sent", point, x, y,
      hold.window(desktop.port().window_at(x, y)), hold.window(window)));
}

}  // namespace

std::string_view event_kind_word(BackgroundEventKind kind) {
  switch (kind) {
    case BackgroundEventKind::mouse_click: return "mouse_click";
    case BackgroundEventKind::mouse_move: return "mouse_move";
    case BackgroundEventKind::mouse_scroll: return "mouse_scroll";
    case BackgroundEventKind::keystroke: return "keystroke";
    case BackgroundEventKind::key_combo: return "key_combo";
    case BackgroundEventKind::text_input: return "text_input";
  }
  // Reached for a value outside the enumeration; the switch handles each named kind.
  return "mouse_click";
}

bool classify_background_target(DesktopServices& desktop, WindowId /*window*/, BackgroundEventKind /*kind*/) {
  // X11 clients ignore input events another client sends them (the
  // send_event flag marks them): GTK, Qt and xterm all drop them.
  return desktop.port().platform() == Platform::linux;
}

Error background_unavailable(DesktopServices& desktop, WindowId window, BackgroundEventKind kind) {
  return Error(fmt::format(
      "background_unavailable: {} drops {} input posted to it in the background (X11 clients ignore events sent by "
      "another client), so nothing was sent. Use delivery_mode:\"foreground\", or an accessibility action where the "
      "element offers one.",
      window_text(desktop.words(), window), event_kind_word(kind)));
}

namespace {

// Each branch is an error: a zero window first, then the platform's reason, then a general
// refusal.
Result<void> posted(DesktopServices& desktop, WindowId window, BackgroundEventKind kind) {
  if (window == 0) return fail("invalid target hwnd");
  if (classify_background_target(desktop, window, kind)) {
    return std::unexpected(background_unavailable(desktop, window, kind));
  }
  return fail("posted input is not available on this desktop");
}

}  // namespace

Result<void> deliver_keys_background(DesktopServices& desktop, WindowId window, std::string_view key,
                                     const std::vector<std::string>& modifiers) {
  // A bad key name is reported ahead of the background refusal, so the caller learns of the
  // mistake first.
  if (auto resolved = resolve_key_name(key); !resolved) return std::unexpected(std::move(resolved.error()));
  // A list holding just unknown modifier names still counts as a plain keystroke.
  const bool combo = std::ranges::any_of(modifiers, [](const std::string& m) { return modifier_virtual_key(m).has_value(); });
  return posted(desktop, window, combo ? BackgroundEventKind::key_combo : BackgroundEventKind::keystroke);
}

Result<void> background_click(DesktopServices& desktop, WindowId window) {
  return posted(desktop, window, BackgroundEventKind::mouse_click);
}

// A drag has no event kind of its own and is reported as mouse_move.
Result<void> background_drag(DesktopServices& desktop, WindowId window) {
  return posted(desktop, window, BackgroundEventKind::mouse_move);
}

// X11 button numbers. An unrecognised name falls back to the left button, 1.
std::uint8_t button_number(std::string_view button) {
  if (button == "middle") return 2;
  if (button == "right") return 3;
  return 1;
}

// Activation or raising comes first, then the input, then pointer and stacking are put back, and
// only then is `failed` turned into an error. Returning early from the input part would skip
// modifier releases and the restore.
Result<void> foreground_click(DesktopServices& desktop, WindowId window, std::int32_t x, std::int32_t y,
                              std::uint32_t count, std::string_view button, const std::vector<std::string>& modifiers,
                              ForegroundClickMode mode) {
  if (window == 0) return fail("invalid target hwnd");
  auto& port = desktop.port();
  const auto& words = desktop.words();
  // Off its window the click would land on whatever lies there (the root, another
  // application): refused before the target is activated.
  if (auto rect = port.window_rect(window);
      rect && !(x >= rect->left && x < rect->right && y >= rect->top && y < rect->bottom)) {
    // Right and bottom edges are exclusive: a window from 100 to 300 takes x = 100 to 299. If the
    // rectangle can't be read, this check is skipped and the later ones decide.
    return fail(fmt::format("foreground_unavailable: the click point ({},{}) lies outside target {}; no mouse input "
                            "was sent. Pick a point inside the window from its latest screenshot.",
                            x, y, window_text(words, window)));
  }
  ForegroundHold hold(desktop, window, "mouse click");
  hold.remember_previous();
  // Read before any event is sent, as the click itself moves the pointer.
  const auto cursor = port.pointer_position();
  const bool exact = mode != ForegroundClickMode::raise_without_activation;
  if (exact) {
    if (!activate(desktop, window)) {
      return fail(fmt::format(
          "foreground_unavailable: {} did not activate exact target {} (actual foreground {}); no mouse input was sent",
          words.foreground_owner, hold.window(window), hold.window(port.foreground_window())));
    }
    // The window may close between getting the front and the first event, so its existence is
    // checked once more.
    if (!port.window_exists(window)) {
      return fail(fmt::format("foreground_unavailable: exact target {} disappeared before mouse input could be sent",
                              hold.window(window)));
    }
  } else if (!raise_until_point_shows(desktop, hold, window, x, y)) {
    // The raise may have changed the stacking although the point never showed the target, so the
    // earlier front window is raised again.
    if (hold.previous() && *hold.previous() != window) port.raise_window(*hold.previous());
    return std::unexpected(covered(desktop, hold, "click point", window, x, y));
  }
  auto input = hold.attach_target();
  if (!input) return std::unexpected(std::move(input.error().error));
  InputAttachment& send = **input;

  const std::uint8_t b = button_number(button);
  const auto mods = modifier_key_events(modifiers);
  bool failed = false;
  const InputEvent at = InputEvent::move(x, y);
  send.send(std::span(&at, 1));
  if (!mods.downs.empty()) {
    // A short insert skips the clicks, but the releases below still run for the keys that did go
    // down.
    failed = send.send(mods.downs) < mods.downs.size();
    pause(desktop, kModifierSettle);
  }
  // A count of 0 is taken as one click.
  const std::uint32_t clicks = std::max<std::uint32_t>(count, 1);
  for (std::uint32_t i = 0; i < clicks && !failed; ++i) {
    // Each click repeats the move, so a pointer that drifted during the pause is brought back to
    // the point.
    const std::array click{InputEvent::move(x, y), InputEvent::press(b, true), InputEvent::press(b, false)};
    failed = send.send(click) < click.size();
    // Pauses fall between clicks: three clicks have two of them.
    if (i + 1 < clicks && !failed) pause(desktop, kBetweenClicks);
  }
  // The whole release list is sent a second time to avoid leaving a key held. The call is still
  // reported as failed, even if the second attempt goes through.
  if (!mods.ups.empty() && send.send(mods.ups) < mods.ups.size()) {
    send.send(mods.ups);
    failed = true;
  }
  hold.release_input();
  // Exact activation with cursor return waits 120 ms, the other two modes 40 ms, before the
  // pointer or the stacking is touched.
  pause(desktop, mode == ForegroundClickMode::activate_exact_target ? kExactSettle : kQuickSettle);

  // The input path was released above, so it is attached again for this one move. If that fails,
  // the pointer quietly stays where it is.
  auto put_cursor_back = [&] {
    if (!cursor) return;
    if (auto again = hold.attach_target()) {
      const InputEvent back = InputEvent::move(cursor->first, cursor->second);
      (*again)->send(std::span(&back, 1));
      hold.release_input();
    }
  };
  switch (mode) {
    case ForegroundClickMode::raise_without_activation:
      if (hold.previous() && *hold.previous() != window) port.raise_window(*hold.previous());
      put_cursor_back();
      break;
    case ForegroundClickMode::activate_exact_target:
      // Only when nobody moved the pointer since the click.
      if (auto now = port.pointer_position(); now && std::abs(now->first - x) <= 2 && std::abs(now->second - y) <= 2) {
        // After a click at (200,150), a pointer at (202,149) is still taken as untouched and goes
        // back; at (203,150) it is left alone.
        put_cursor_back();
      }
      break;
    case ForegroundClickMode::activate_exact_target_keep_cursor: break;
  }
  if (failed) {
    return fail(fmt::format("{} inserted fewer modifier or mouse events than expected for the foreground click.",
                            words.input_call));
  }
  // A raise without activation never asked for the front, so these checks apply to the exact
  // modes.
  if (exact) {
    const auto front = port.foreground_window();
    // The click may have been what closes it (a Quit button, the app's last
    // window): a window on its way out is given a moment to go.
    if (!hold.accepted(front) &&
        poll_desktop(desktop, kClosingWait, [&] { return !port.window_exists(window); }, kCoveredPoll)) {
      // Kept apart from the error below because the click did arrive: repeating it on this window
      // would be pointless.
      return fail(fmt::format("{} {} went away after the click, which was sent: the app closed the window or ended. "
                              "List the app's windows with list_windows before acting on it again.",
                              kWindowClosedAfterInput, hold.window(window)));
    }
    // Tests the same reading of the front window as above, not a new one taken after the closing
    // wait.
    if (!hold.accepted(front)) {
      return fail(fmt::format(
          "foreground_unavailable: exact target {} or a verified same-process post-action window was not foreground "
          "after the click (actual foreground {})",
          hold.window(window), hold.window(front)));
    }
  }
  return {};
}

// Neither activates nor raises the target. It waits up to 150 ms for the point to show it and
// otherwise refuses.
Result<void> foreground_scroll(DesktopServices& desktop, WindowId window, std::int32_t x, std::int32_t y,
                               std::int32_t ticks, bool horizontal) {
  if (window == 0) return fail("invalid target hwnd");
  ForegroundHold hold(desktop, window, "mouse scroll");
  // The wheel goes to the window under the pointer: it must be the target.
  if (!poll_desktop(desktop, kCoveredWait, [&] { return point_reaches(desktop, hold, x, y); }, kCoveredPoll)) {
    return std::unexpected(covered(desktop, hold, "scroll point", window, x, y));
  }
  auto input = hold.attach_target();
  if (!input) return std::unexpected(std::move(input.error().error));
  return turn_wheel(desktop, **input, x, y, ticks, horizontal);
}

// Point i of n on the straight line, with i counted from 1. For i = n it returns `to` itself, so
// the drag ends on the exact pixel. From 0 to 10 in 4 steps the axis gives 3, 5, 8, 10, because
// halves round away from zero.
Point drag_point(Point from, Point to, std::uint32_t i, std::uint32_t n) {
  if (n == 0 || i >= n) return to;
  auto axis = [&](std::int32_t a, std::int32_t b) {
    // The span times i, then divided: i / n first is inexact and turns an
    // exact half such as -31.5 into -31.4999 and the wrong pixel.
    const double v = static_cast<double>(a) + std::round((static_cast<double>(b) - a) * i / n);
    if (std::isnan(v)) return std::int32_t{0};
    return static_cast<std::int32_t>(
        std::clamp(v, double{std::numeric_limits<std::int32_t>::min()}, double{std::numeric_limits<std::int32_t>::max()}));
  };
  return {axis(from.x, to.x), axis(from.y, to.y)};
}

Result<void> foreground_drag(DesktopServices& desktop, WindowId window, Point from, Point to,
                             std::uint32_t duration_ms, std::uint32_t steps, std::string_view button,
                             const std::vector<std::string>& modifiers, bool exact) {
  if (window == 0) return fail("invalid target hwnd");
  auto& port = desktop.port();
  const auto& words = desktop.words();
  const std::uint32_t n = std::max<std::uint32_t>(steps, 1);
  // Whole milliseconds per step: 500 ms over 3 steps waits 166 each, 498 in total. With fewer than
  // 2 steps the duration is ignored.
  const auto delay = std::chrono::milliseconds(steps >= 2 ? duration_ms / n : 0);
  ForegroundHold hold(desktop, window, "mouse drag");
  hold.remember_previous();
  const auto cursor = port.pointer_position();
  if (exact) {
    if (!activate(desktop, window)) {
      return fail(fmt::format(
          "foreground_unavailable: {} did not activate exact target {} (actual foreground {}); no mouse input was sent",
          words.foreground_owner, hold.window(window), hold.window(port.foreground_window())));
    }
    // Activation alone does not prove that the start point shows the target, and the button press
    // would go to whatever covers it.
    if (!poll_desktop(desktop, kCoveredWait, [&] { return point_reaches(desktop, hold, from.x, from.y); },
                      kCoveredPoll)) {
      return std::unexpected(covered(desktop, hold, "drag start", window, from.x, from.y));
    }
  } else if (hold.previous() == window) {
    // Already the front window, so it is raised without waiting for the point to show it.
    port.raise_window(window);
  } else {
    // Screen points may lie on any window, so the drag goes ahead whether
    // or not the raise has shown by then.
    raise_until_point_shows(desktop, hold, window, from.x, from.y);
  }
  auto input = hold.attach_target();
  if (!input) return std::unexpected(std::move(input.error().error));
  InputAttachment& send = **input;
  const auto mods = modifier_key_events(modifiers);
  const std::uint8_t b = button_number(button);

  // Uses the input path that is still attached, so it must run before `release_input`. The
  // previous window is raised again even when the pointer is left in place.
  auto drag_restore_guard = [&](bool cursor_back) {
    if (!exact && hold.previous() && *hold.previous() != window) port.raise_window(*hold.previous());
    if (cursor_back && cursor) {
      const InputEvent back = InputEvent::move(cursor->first, cursor->second);
      send.send(std::span(&back, 1));
    }
  };
  // True if either of two attempts inserts the full list; with no modifiers there is nothing to
  // send.
  auto release_modifiers = [&] {
    return mods.ups.empty() || send.send(mods.ups) == mods.ups.size() || send.send(mods.ups) == mods.ups.size();
  };

  if (!mods.downs.empty()) {
    const std::size_t inserted = send.send(mods.downs);
    if (inserted < mods.downs.size()) {
      // Some of the keys may have gone down, so all of them are released before the error is
      // returned.
      release_modifiers();
      drag_restore_guard(true);
      return fail(fmt::format("{} inserted {}/{} modifier key presses; no mouse input was sent", words.input_call,
                              inserted, mods.downs.size()));
    }
    pause(desktop, kModifierSettle);
  }
  const std::array prelude{InputEvent::move(from.x, from.y), InputEvent::press(b, true)};
  if (const std::size_t inserted = send.send(prelude); inserted < prelude.size()) {
    release_modifiers();
    drag_restore_guard(true);
    return fail(fmt::format("{} drag-prelude inserted {}/2 events", words.input_call, inserted));
  }
  // The last point known to have been inserted; the stuck-button message reports it.
  Point last = from;
  bool moves_short = false;
  for (std::uint32_t i = 1; i <= n; ++i) {
    const Point p = drag_point(from, to, i, n);
    const InputEvent move = InputEvent::move(p.x, p.y);
    if (send.send(std::span(&move, 1)) < 1) {
      // Leaves the loop instead of returning, because the button is down and has to be released
      // below.
      moves_short = true;
      break;
    }
    last = p;
    pause(desktop, delay);
  }
  const InputEvent up = InputEvent::press(b, false);
  const bool released = send.send(std::span(&up, 1)) == 1 || send.send(std::span(&up, 1)) == 1;
  pause(desktop, kQuickSettle);
  const bool modifiers_released = release_modifiers();
  // With the button possibly still down, moving the pointer back would drag on to the old
  // position, so it stays.
  drag_restore_guard(released);
  // Dropping the input path releases whatever is still held.
  hold.release_input();
  // The gravest outcome is reported first: a held button, then held modifiers, then missing moves.
  if (!released) {
    return fail(fmt::format(
        "{} did not insert the drag's button release after a retry; the button may still be held at screen ({},{}), "
        "so the cursor was left there.",
        words.input_call, last.x, last.y));
  }
  if (!modifiers_released) {
    return fail(fmt::format(
        "{} did not insert the drag's modifier key releases after a retry; modifier keys may still be held.",
        words.input_call));
  }
  if (moves_short) {
    return fail(fmt::format("{} inserted fewer drag moves than expected; the button was released.", words.input_call));
  }
  return {};
}

// Names the frame part under a screen point, or gives nullopt if the point is outside the window,
// inside the client area, or the geometry can't be read.
std::optional<std::string> window_frame_part(DesktopServices& desktop, WindowId window, std::int32_t x,
                                             std::int32_t y) {
  auto& port = desktop.port();
  const auto outer = port.window_rect(window);
  const auto frame = port.frame_extents(window);
  if (!outer || !frame) return std::nullopt;
  // An outer rectangle (100,100,500,400) with extents left 4, right 4, top 30, bottom 4 gives the
  // client area (104,130,496,396).
  const Rect client{outer->left + frame->left, outer->top + frame->top, outer->right - frame->right,
                    outer->bottom - frame->bottom};
  const bool in_outer = x >= outer->left && x < outer->right && y >= outer->top && y < outer->bottom;
  const bool in_client = x >= client.left && x < client.right && y >= client.top && y < client.bottom;
  if (!in_outer || in_client) return std::nullopt;
  // The top band holds the title bar below a border as wide as the sides.
  const std::int32_t border = std::max(frame->left, frame->right);
  // In that example the border is 4: (200,110) is title bar, while (200,102) and (102,110) are
  // resize border.
  const bool title = y < client.top && y >= outer->top + border && x >= outer->left + border &&
                     x < outer->right - border;
  return title ? "caption / title bar" : "resize border";
}

}  // namespace quv::desktop
